// The ustar and pax writers: header fields and their limits checked on the
// bytes, extended-header records, and archives read back by GNU tar and
// Python's tarfile.
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlo_tar_layout.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"
#include "support/memory_sink.h"
#include "write/ravlo_write_private.h"

using namespace ravlo_test;
using namespace ravlo_tar;

namespace {

// Plain values for one archive entry, turned into a library entry by make_entry. The defaults
// describe an ordinary file, so a test names just the fields it is about. The tests fill it with
// designated initializers, which C++ requires in declaration order, so moving a field here breaks
// the initializers below that name it together with one it has passed.
struct Spec {
    std::string path{};
    unsigned type = RAVLO_IFREG;
    mode_t perm = 0644;
    int64_t size = -1; // -1: the length of data
    std::string data{};
    std::string symlink{}, hardlink{};
    uid_t uid = 1000;
    gid_t gid = 100;
    std::string uname = "user", gname = "staff";
    int64_t mtime = 1234567890;
    long mtime_nsec = 0;
    unsigned rdevmajor = 0, rdevminor = 0;
    std::vector<std::pair<std::string, std::string>> xattrs{};
};

// Builds the library entry that a Spec describes; the caller owns it and must free it. Empty link
// and owner strings are not set at all, so an empty uname means an entry without an owner name.
// The link count is 1, which is why the interchange format later shows a ZORMIK.nlink record of
// "1".
struct ravlo_entry *make_entry(const Spec &s)
{
    struct ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_copy_pathname(e, s.path.c_str());
    ravlo_entry_set_filetype(e, s.type);
    ravlo_entry_set_perm(e, s.perm);
    // A size of zero or more is taken as given, so a test can declare more bytes than it will
    // write, such as 1000 with no data in Spec. Below zero the length of data is used.
    ravlo_entry_set_size(e, s.size >= 0 ? s.size : static_cast<int64_t>(s.data.size()));
    if (!s.symlink.empty())
        ravlo_entry_copy_symlink(e, s.symlink.c_str());
    if (!s.hardlink.empty())
        ravlo_entry_copy_hardlink(e, s.hardlink.c_str());
    ravlo_entry_set_uid(e, s.uid);
    ravlo_entry_set_gid(e, s.gid);
    if (!s.uname.empty())
        ravlo_entry_copy_uname(e, s.uname.c_str());
    if (!s.gname.empty())
        ravlo_entry_copy_gname(e, s.gname.c_str());
    ravlo_entry_set_mtime(e, static_cast<time_t>(s.mtime), s.mtime_nsec);
    // Device numbers are set for device types alone; values in a Spec of another type have no
    // effect.
    if (s.type == RAVLO_IFCHR || s.type == RAVLO_IFBLK) {
        ravlo_entry_set_rdevmajor(e, s.rdevmajor);
        ravlo_entry_set_rdevminor(e, s.rdevminor);
    }
    ravlo_entry_set_nlink(e, 1);
    // Values go in with their length, so bytes such as NUL inside an attribute value survive. The
    // order of the list is kept here, and expect_same relies on it when it compares the whole
    // vectors.
    for (const auto &[name, value] : s.xattrs)
        ravlo_entry_xattr_add_entry(e, name.c_str(), value.data(), value.size());
    return e;
}

// What write_archive saw while writing, next to the bytes themselves. results and sizes_after run
// parallel to the list of specs, one element for each, also for entries that were refused.
struct Written {
    std::string bytes;
    std::vector<int> results; // header results, one per entry
    std::vector<int64_t> sizes_after; // the caller's entry size after the header
    std::string last_error;
};

// Writes the entries with no blocking, so the bytes are exactly what the
// format writer produced.
Written write_archive(int (*setter)(struct ravlo *), const std::vector<Spec> &specs)
{
    Written w;
    MemorySink sink;
    struct ravlo *a = ravlo_write_new();
    EXPECT_EQ(setter(a), RAVLO_OK);
    // A block size of 0 keeps the output free of padding, so tests can use exact offsets and
    // sizes: one file of 3 bytes gives 512 for the header, 512 for the padded data and 1024 for
    // the end of the archive. With default blocking a small archive would be 10240 bytes.
    ravlo_write_set_bytes_per_block(a, 0);
    EXPECT_EQ(sink.open(a), RAVLO_OK);
    for (const Spec &s : specs) {
        struct ravlo_entry *e = make_entry(s);
        int r = ravlo_write_header(a, e);
        w.results.push_back(r);
        // Later problems overwrite earlier ones, so with several entries this is the message of
        // the last one that was not RAVLO_OK. It is read before the next call on the archive can
        // replace it.
        if (r != RAVLO_OK)
            w.last_error = ravlo_error_string(a);
        // The entry is looked at after the header call because the writer changes the caller's
        // size to what it will store, for example 0 for a directory.
        w.sizes_after.push_back(ravlo_entry_size(e));
        // Data is offered even when the header was refused, and the result is ignored. Tests of
        // refused entries depend on this: they then check that none of the data reached the
        // output.
        if (!s.data.empty())
            ravlo_write_data(a, s.data.data(), s.data.size());
        ravlo_entry_free(e);
    }
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    ravlo_write_finish(a);
    // Copied only after close and finish, so the end-of-archive records are included.
    w.bytes = sink.bytes;
    return w;
}

// Fields of the header record at `record` bytes into the output.
std::string field_bytes(const std::string &h, field f, size_t record = 0)
{
    return h.substr(record + f.offset, f.width);
}
// The field up to its first NUL. A field filled to its full width has no NUL; find then gives npos
// and substr returns the whole field, as for a name of exactly 100 bytes.
std::string text_field(const std::string &h, field f, size_t record = 0)
{
    std::string s = field_bytes(h, f, record);
    return s.substr(0, s.find('\0'));
}
// stoull stops at the first character that is no octal digit, so the space after the digits does
// no harm: "001750 " gives 1000. A field without digits makes it throw, and base-256 fields cannot
// be read this way.
uint64_t octal(const std::string &h, field f) { return std::stoull(text_field(h, f), nullptr, 8); }
char type_of(const std::string &h, size_t record = 0) { return h[record + TYPEFLAG.offset]; }

// The unsigned sum, as six digits, a NUL and a space.
bool checksum_ok(const std::string &h)
{
    // Takes the raw bytes, since text_field would cut the field at its NUL and lose the space that
    // has to follow it.
    const std::string stored = field_bytes(h, CHECKSUM);
    return octal(h, CHECKSUM) == static_cast<uint64_t>(header_sums(h.data()).unsigned_sum) &&
           stored[6] == '\0' && stored[7] == ' ';
}

// The records of the extended header at the start of `archive`, by keyword.
std::map<std::string, std::string> pax_records(const std::string &archive, std::string *raw = nullptr)
{
    std::map<std::string, std::string> records;
    // Works only when the archive begins with an extended header, so calling it also checks that
    // one was written. The body starts one record after that header and is as long as its size
    // field says, without the padding.
    EXPECT_EQ(type_of(archive), 'x');
    size_t size = octal(archive, SIZE);
    std::string body = archive.substr(RECORD, size);
    if (raw != nullptr)
        *raw = body;
    size_t pos = 0;
    while (pos < body.size()) {
        // Each record is "length keyword=value\n", and the length counts its own digits, the space
        // and the newline. For "13 uname=abc\n" the space is at 2 and the length is 13, so the
        // text has 13 - 2 - 2 = 9 characters, "uname=abc", and the newline is at index 12.
        size_t space = body.find(' ', pos);
        size_t length = std::stoul(body.substr(pos, space - pos));
        std::string record = body.substr(space + 1, length - (space - pos) - 2);
        EXPECT_EQ(body[pos + length - 1], '\n');
        // The first "=" ends the keyword, so a value may contain more of them but a keyword may
        // not. A keyword that occurs twice keeps its later value in the map.
        size_t eq = record.find('=');
        records[record.substr(0, eq)] = record.substr(eq + 1);
        pos += length;
    }
    return records;
}

// Joins count copies of element, each followed by a slash: 2 and "a" give "a/a/". Callers append
// the last element directly, without a slash of their own.
std::string repeat_dirs(size_t count, const std::string &element)
{
    std::string p;
    for (size_t i = 0; i < count; ++i)
        p += element + "/";
    return p;
}

// ---- ustar headers ------------------------------------------------------

TEST(Ustar, TemplateAndChecksum)
{
    Written w = write_archive(ravlo_write_set_format_ustar,
                              {{.path = "hello.txt", .perm = 0640, .data = "hi\n"}});
    ASSERT_EQ(w.results[0], RAVLO_OK);
    // One header, three bytes of data padded to a full record, and two zero records that end the
    // archive.
    ASSERT_EQ(w.bytes.size(), 512u + 512u + 1024u);
    const std::string h = w.bytes.substr(0, 512);
    EXPECT_EQ(text_field(h, NAME), "hello.txt");
    // Numeric fields of eight bytes hold six octal digits, a space and a NUL: uid 1000 is 001750
    // and gid 100 is 000144. The length 8 is passed because a std::string made from the bare
    // literal would stop before the NUL.
    EXPECT_EQ(field_bytes(h, MODE), std::string("000640 \0", 8));
    EXPECT_EQ(field_bytes(h, UID), std::string("001750 \0", 8));
    EXPECT_EQ(field_bytes(h, GID), std::string("000144 \0", 8));
    // The twelve-byte fields hold eleven octal digits and a space, with no NUL; 11145401322 is the
    // default time 1234567890.
    EXPECT_EQ(field_bytes(h, SIZE), "00000000003 ");
    EXPECT_EQ(field_bytes(h, MTIME), "11145401322 ");
    EXPECT_EQ(type_of(h), '0');
    // Magic and version are compared as one field of eight bytes. The literal is in two pieces
    // because "\000" would be read as a single octal escape instead of a NUL and two zeros.
    EXPECT_EQ(field_bytes(h, GNU_MAGIC_FIELD), std::string("ustar\0"
                                                           "00",
                                                           8));
    EXPECT_EQ(text_field(h, UNAME), "user");
    EXPECT_EQ(text_field(h, GNAME), "staff");
    EXPECT_EQ(field_bytes(h, DEVMAJOR), std::string("000000 \0", 8));
    EXPECT_TRUE(checksum_ok(h));
    EXPECT_EQ(w.bytes.substr(512, 3), "hi\n");
    // 515 is the header plus the three data bytes; from there on, both the padding and the end
    // records must be zero.
    EXPECT_EQ(w.bytes.find_first_not_of('\0', 515), std::string::npos);
}

// One path and what ustar makes of it. The two field strings matter only when result is RAVLO_OK,
// since the test returns early for a refused path.
struct NameCase {
    const char *name;
    std::string path;
    unsigned type;
    int result;
    std::string name_field, prefix_field;
};

class UstarNames : public testing::TestWithParam<NameCase> {};

// Checks how a path is divided between the name and prefix fields, or that it is refused with
// nothing but the 1024 bytes of the archive's end in the output.
TEST_P(UstarNames, SplitOrRefuse)
{
    const NameCase &c = GetParam();
    Written w = write_archive(ravlo_write_set_format_ustar, {{.path = c.path, .type = c.type}});
    ASSERT_EQ(w.results[0], c.result) << w.last_error;
    if (c.result != RAVLO_OK) {
        EXPECT_EQ(w.last_error, "Pathname too long");
        EXPECT_EQ(w.bytes.size(), 1024u) << "a refused header is not written";
        return;
    }
    // Only as many bytes as expected are compared, because a name of 100 bytes fills the field and
    // has no terminator. For shorter names the next check makes sure that a NUL follows, so that a
    // longer name with the same beginning is not accepted. The name field is at offset 0, so its
    // size is also an index into the output.
    EXPECT_EQ(field_bytes(w.bytes, NAME).substr(0, c.name_field.size()), c.name_field);
    if (c.name_field.size() < 100) {
        EXPECT_EQ(w.bytes[c.name_field.size()], '\0');
    }
    EXPECT_EQ(text_field(w.bytes, PREFIX), c.prefix_field);
}

const std::string hundred(100, 'n');
// 50 + 1 + 50 = 101 bytes, one more than the name field holds. The slash at the split is stored in
// neither field; a reader puts it back between prefix and name.
const std::string path101 = std::string(50, 'p') + "/" + std::string(50, 'n');
// 155 + 1 + 100 = 256 bytes, which fills both prefix and name and is the longest path that ustar
// can hold.
const std::string longest = std::string(155, 'p') + "/" + std::string(100, 'n');

// The refused paths fail for different reasons. Over256 would need a prefix of 156 bytes,
// NoSlash200 has no place to split, and in OnlySlashEndsIt the one slash is that added to the
// directory's name, so splitting there would leave the name empty.
INSTANTIATE_TEST_SUITE_P(
    Paths, UstarNames,
    testing::Values(
        NameCase{"Exactly100", hundred, RAVLO_IFREG, RAVLO_OK, hundred, ""},
        NameCase{"Split101", path101, RAVLO_IFREG, RAVLO_OK, std::string(50, 'n'),
                 std::string(50, 'p')},
        NameCase{"Longest256", longest, RAVLO_IFREG, RAVLO_OK, std::string(100, 'n'),
                 std::string(155, 'p')},
        NameCase{"Over256", "x" + longest, RAVLO_IFREG, RAVLO_FAILED, "", ""},
        NameCase{"NoSlash200", std::string(200, 'z'), RAVLO_IFREG, RAVLO_FAILED, "", ""},
        NameCase{"OnlySlashEndsIt", std::string(120, 'd'), RAVLO_IFDIR, RAVLO_FAILED, "", ""},
        NameCase{"DirGetsSlash", "a/b", RAVLO_IFDIR, RAVLO_OK, "a/b/", ""}),
    [](const testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

TEST(Ustar, TypesLinksAndSizes)
{
    // The sizes of 99, 5 and 1000 are given on purpose for a directory, a symbolic link and a hard
    // link: the headers must still say 0 and no data may follow. Entry "h" is a regular file by
    // type, but its hard link target decides, and it gets type '1'.
    Written w = write_archive(
        ravlo_write_set_format_ustar,
        {{.path = "d", .type = RAVLO_IFDIR, .perm = 0755, .size = 99},
         {.path = "s", .type = RAVLO_IFLNK, .size = 5, .symlink = "target"},
         {.path = "h", .type = RAVLO_IFREG, .size = 1000, .hardlink = "d/file"},
         {.path = "p", .type = RAVLO_IFIFO},
         {.path = "c", .type = RAVLO_IFCHR, .rdevmajor = 4, .rdevminor = 64},
         {.path = "b", .type = RAVLO_IFBLK, .rdevmajor = 8, .rdevminor = 1}});
    for (int r : w.results)
        EXPECT_EQ(r, RAVLO_OK);
    for (int64_t s : w.sizes_after)
        EXPECT_EQ(s, 0) << "no data is stored for these, and the caller learns it";
    // Six headers and the end of the archive, so header i starts at i * 512, which the checks
    // below rely on.
    ASSERT_EQ(w.bytes.size(), 6 * 512u + 1024u);
    const char types[] = {'5', '2', '1', '6', '3', '4'};
    for (size_t i = 0; i < 6; ++i) {
        std::string h = w.bytes.substr(i * 512, 512);
        EXPECT_EQ(type_of(h), types[i]) << i;
        EXPECT_EQ(field_bytes(h, SIZE), "00000000000 ") << i;
        EXPECT_TRUE(checksum_ok(h)) << i;
    }
    EXPECT_EQ(text_field(w.bytes, NAME), "d/");
    EXPECT_EQ(text_field(w.bytes, LINKNAME, RECORD), "target");
    EXPECT_EQ(text_field(w.bytes, LINKNAME, 2 * RECORD), "d/file");
    // Major and minor are joined and compared as sixteen bytes. Minor 64 is octal 100, and in the
    // next check major 8 is octal 10. The literals are split after each NUL so that the digits of
    // the next field do not become part of the escape.
    EXPECT_EQ(field_bytes(w.bytes, DEVMAJOR, 4 * RECORD) +
                  field_bytes(w.bytes, DEVMINOR, 4 * RECORD),
              std::string("000004 \0"
                          "000100 \0",
                          16));
    EXPECT_EQ(field_bytes(w.bytes, DEVMAJOR, 5 * RECORD) +
                  field_bytes(w.bytes, DEVMINOR, 5 * RECORD),
              std::string("000010 \0"
                          "000001 \0",
                          16));
}

// An entry with one value that ustar cannot hold. message is the error expected through the whole
// writer; offset, width and stored describe the field after the header builder has cut or clamped
// the value. A width of 0 marks entries whose type is refused, which have no field to look at.
struct LimitCase {
    const char *name;
    Spec spec;
    const char *message;
    size_t offset, width;
    std::string stored;
};

class UstarLimits : public testing::TestWithParam<LimitCase> {};

// Runs each case through the public writer, where the problem must fail the entry and leave just
// the zero records that end the archive.
TEST_P(UstarLimits, FailTheEntryWithTheLastProblem)
{
    const LimitCase &c = GetParam();
    Written w = write_archive(ravlo_write_set_format_ustar, {c.spec});
    EXPECT_EQ(w.results[0], RAVLO_FAILED);
    EXPECT_EQ(w.last_error, c.message);
    // The archive stays valid: the entry is left out, data and all.
    EXPECT_EQ(w.bytes, std::string(1024, '\0'));
}

// The numbers are the first ones past a field's digits. 1 << 33 is 8 to the 11th power, one above
// eleven sevens; minor 262144 is 8 to the 6th power, one above 777777. Names and links are one
// byte longer than their fields of 32 and 100 bytes. A negative time is clamped at the other end,
// to zero.
INSTANTIATE_TEST_SUITE_P(
    Fields, UstarLimits,
    testing::Values(
        LimitCase{"Size8GiB", {.path = "big", .size = INT64_C(1) << 33}, "File size out of range",
                  124, 12, "77777777777 "},
        LimitCase{"LongUname", {.path = "u", .uname = std::string(33, 'u')}, "Username too long",
                  265, 32, std::string(32, 'u')},
        LimitCase{"LongGname", {.path = "g", .gname = std::string(33, 'g')},
                  "Group name too long", 297, 32, std::string(32, 'g')},
        LimitCase{"NegativeMtime", {.path = "old", .mtime = -1}, "File modification time too large",
                  136, 12, "00000000000 "},
        LimitCase{"BigUid", {.path = "id", .uid = 2097152}, "Numeric user ID too large", 108, 8,
                  std::string("777777 \0", 8)},
        LimitCase{"BigMinor", {.path = "dev", .type = RAVLO_IFCHR, .rdevminor = 262144},
                  "Minor device number too large", 337, 8, std::string("777777 \0", 8)},
        LimitCase{"LongLink", {.path = "l", .type = RAVLO_IFLNK, .symlink = std::string(101, 't')},
                  "Link contents too long", 157, 100, std::string(100, 't')},
        LimitCase{"Socket", {.path = "sock", .type = RAVLO_IFSOCK},
                  "tar format cannot archive socket", 0, 0, ""},
        LimitCase{"NoType", {.path = "none", .type = 0},
                  "tar format cannot archive this (mode=0644)", 0, 0, ""}),
    [](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

// The header builder itself, to see what it put in the fields it refused.
TEST_P(UstarLimits, FieldHoldsTheLargestOrSmallestValue)
{
    const LimitCase &c = GetParam();
    // Cases without a field pass here with nothing checked; the test above covers their message.
    if (c.width == 0)
        return;
    struct ravlo *a = ravlo_write_new();
    struct ravlo_entry *e = make_entry(c.spec);
    char h[512];
    // Calls the builder directly, because the public writer drops a failed header and the clamped
    // field could not be seen. With a last argument of 1 an oversized value fails;
    // LargeSizesInHeaderForms passes 0, and there a size of 10 GiB is accepted in a wider form.
    EXPECT_EQ(__ravlo_write_format_header_ustar(ravlo_write_cast(a), h, e, -1, 1), RAVLO_FAILED);
    EXPECT_EQ(std::string(h + c.offset, c.width), c.stored);
    ravlo_entry_free(e);
    ravlo_write_finish(a);
}

TEST(Ustar, ShortDataIsCompletedWithZeros)
{
    MemorySink sink;
    struct ravlo *a = ravlo_write_new();
    ravlo_write_set_format_ustar(a);
    ravlo_write_set_bytes_per_block(a, 0);
    ASSERT_EQ(sink.open(a), RAVLO_OK);
    // The entry promises 1000 bytes but only 100 are written.
    struct ravlo_entry *e = make_entry({.path = "short", .size = 1000});
    ASSERT_EQ(ravlo_write_header(a, e), RAVLO_OK);
    std::string data(100, 'd');
    EXPECT_EQ(ravlo_write_data(a, data.data(), data.size()), 100);
    EXPECT_EQ(ravlo_write_finish_entry(a), RAVLO_OK);
    // Finishing the entry must bring the data to the declared 1000 bytes and then to a full
    // record, 1024 in all. This is measured before the archive is closed, so the end records are
    // not in the sum. Offset 612 is the header plus the 100 bytes written.
    EXPECT_EQ(sink.bytes.size(), 512u + 1024u);
    EXPECT_EQ(sink.bytes.find_first_not_of('\0', 612), std::string::npos);
    ravlo_entry_free(e);
    ravlo_write_finish(a);
}

TEST(Ustar, OneEmptyFileByBlockingRule)
{
    // One empty file takes 512 + 1024 = 1536 bytes. With -1 or 0 the memory sink receives that
    // padded to a whole block of 10240; with 1 the last block is rounded to single bytes and so
    // stays at 1536.
    for (auto [last, expected] : {std::pair{-1, 10240u}, std::pair{0, 10240u}, std::pair{1, 1536u}}) {
        MemorySink sink;
        struct ravlo *a = ravlo_write_new();
        ravlo_write_set_format_ustar(a);
        ravlo_write_set_bytes_in_last_block(a, last);
        ASSERT_EQ(sink.open(a), RAVLO_OK);
        struct ravlo_entry *e = make_entry({.path = "empty"});
        ASSERT_EQ(ravlo_write_header(a, e), RAVLO_OK);
        // Finish is called without close and has to write the end of the archive itself, so the
        // size can be checked only after it.
        ravlo_write_finish(a);
        EXPECT_EQ(sink.bytes.size(), expected) << last;
        ravlo_entry_free(e);
    }
}

// ---- pax headers --------------------------------------------------------

TEST(Pax, RestrictedPlainFileIsUstar)
{
    Spec plain{.path = "f.txt", .data = "abc"};
    Written ustar = write_archive(ravlo_write_set_format_ustar, {plain});
    Written pax = write_archive(ravlo_write_set_format_pax_restricted, {plain});
    // The outputs must match byte for byte: the restricted variant adds an extended header only
    // when ustar lacks room for something. The second comparison shows that lost nanoseconds do
    // not count as such a reason.
    EXPECT_EQ(pax.bytes, ustar.bytes);
    plain.mtime_nsec = 500000000; // sub-second times alone need no extension
    pax = write_archive(ravlo_write_set_format_pax_restricted, {plain});
    EXPECT_EQ(pax.bytes, ustar.bytes);
}

TEST(Pax, InterchangeAlwaysExtends)
{
    Written w = write_archive(ravlo_write_set_format_pax,
                              {{.path = "dir/f.txt", .data = "abc", .mtime_nsec = 5000}});
    ASSERT_EQ(w.results[0], RAVLO_OK);
    // The extended header has a name of its own, made by putting "PaxHeader" before the last
    // element of the entry's path.
    EXPECT_EQ(text_field(w.bytes, NAME), "dir/PaxHeader/f.txt");
    EXPECT_EQ(type_of(w.bytes), 'x');
    EXPECT_TRUE(checksum_ok(w.bytes.substr(0, 512)));
    auto r = pax_records(w.bytes);
    // 5000 ns is .000005000 of a second, and trailing zeros are dropped. There is no atime record
    // because the entry has no access time, and no path record because the name fits ustar.
    EXPECT_EQ(r["mtime"], "1234567890.000005");
    EXPECT_EQ(r.count("ZORMIK.dev"), 1u);
    EXPECT_EQ(r.count("ZORMIK.ino"), 1u);
    EXPECT_EQ(r["ZORMIK.nlink"], "1");
    EXPECT_EQ(r.count("atime"), 0u);
    EXPECT_EQ(r.count("path"), 0u);
}

// "delete" patterns leave out the matching records of a file's times,
// identity and attributes; names and sizes stay whatever the pattern, and
// an entry left with no record gets no extended header.
TEST(Pax, DeletedKeywordsAreLeftOut)
{
    // Writes one entry with the given format options and returns the output. The options are set
    // after the format and before the sink is opened.
    auto write_with = [](const char *options, int (*setter)(struct ravlo *), const Spec &spec) {
        MemorySink sink;
        struct ravlo *a = ravlo_write_new();
        EXPECT_EQ(setter(a), RAVLO_OK);
        ravlo_write_set_bytes_per_block(a, 0);
        EXPECT_EQ(ravlo_write_set_format_options(a, options), RAVLO_OK) << ravlo_error_string(a);
        EXPECT_EQ(sink.open(a), RAVLO_OK);
        struct ravlo_entry *e = make_entry(spec);
        // Both times are set so that a missing record can be put down to the options; an entry
        // without an access time would have no atime record anyway.
        ravlo_entry_set_atime(e, 5, 0);
        ravlo_entry_set_ctime(e, 6, 0);
        EXPECT_EQ(ravlo_write_header(a, e), RAVLO_OK);
        ravlo_entry_free(e);
        EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
        ravlo_write_finish(a);
        return sink.bytes;
    };
    const std::string long_name = "dir/" + std::string(120, 'f');
    // The patterns cover a plain keyword, one limited to a format by "pax:", and a glob.
    // "ZORMIK.[di]*" matches dev and ino but not nlink, so nlink must remain. The last element of
    // the path has 120 bytes, too long for ustar's name field, so its record has to stay in spite
    // of "delete=path". "MQ" is the value "1" in base64 without padding.
    auto r = pax_records(write_with("delete=atime,pax:delete=ctime,delete=ZORMIK.[di]*,"
                                    "delete=path,delete=size",
                                    ravlo_write_set_format_pax_restricted,
                                    {.path = long_name, .xattrs = {{"user.a", "1"}}}));
    EXPECT_EQ(r["path"], long_name);
    EXPECT_EQ(r["ZORMIK.nlink"], "1");
    EXPECT_EQ(r["LIBRAVLO.xattr.user.a"], "MQ");
    for (const char *gone : {"atime", "ctime", "ZORMIK.dev", "ZORMIK.ino"})
        EXPECT_EQ(r.count(gone), 0u) << gone;

    // With every record removed, the interchange format must write the plain file header first
    // instead of an empty extended header.
    std::string bytes = write_with("delete=*", ravlo_write_set_format_pax, {.path = "f"});
    EXPECT_EQ(type_of(bytes), '0');
    EXPECT_EQ(text_field(bytes, NAME), "f");

    struct ravlo *a = ravlo_write_new();
    ravlo_write_set_format_pax(a);
    // An unknown option and a negated "delete" are reported as warnings. The archive is not
    // opened, so only the options are tested.
    EXPECT_EQ(ravlo_write_set_format_options(a, "keep=atime"), RAVLO_WARN);
    EXPECT_EQ(ravlo_write_set_format_options(a, "!delete"), RAVLO_WARN);
    ravlo_write_finish(a);
}

TEST(Pax, RecordLengthsCountTheirOwnDigits)
{
    // "uname" records: 89 bytes of value make 99, 90 make 101 (never 100).
    for (auto [value_length, expected] : {std::pair{89u, std::string("99 uname=")},
                                          std::pair{90u, std::string("101 uname=")}}) {
        // Besides the value, a record has a space, "uname=" and a newline, 8 bytes, and then its
        // own digits. 89 + 8 = 97 plus two digits is 99. 90 + 8 = 98 plus two digits would be 100,
        // which takes three digits, so the length becomes 98 + 3 = 101.
        std::string uname(value_length, 'q');
        Written w = write_archive(ravlo_write_set_format_pax_restricted,
                                  {{.path = "f", .uname = uname}});
        std::string raw;
        auto r = pax_records(w.bytes, &raw);
        EXPECT_EQ(raw.substr(0, expected.size()), expected);
        EXPECT_EQ(r["uname"], uname);
        // The first newline ends the first record, so its index is the record's length less one:
        // 98 for 99 and 100 for 101.
        EXPECT_EQ(raw.find('\n'), value_length == 89 ? 98u : 100u);
    }
}

TEST(Pax, LongPathKeepsLeadingDirectoriesAndLastElement)
{
    // 25 elements of 11 bytes with their slashes and 14 more make 289 bytes, beyond the 256 that
    // ustar can split.
    std::string path = repeat_dirs(25, "dir0123456") + "file-name.txt/";
    ASSERT_GT(path.size(), 256u);
    Written w = write_archive(ravlo_write_set_format_pax_restricted,
                              {{.path = path, .type = RAVLO_IFDIR, .perm = 0755}});
    auto r = pax_records(w.bytes);
    EXPECT_EQ(r["path"], path);
    // A directory has no data, so its main header is the last record before the 1024 bytes that
    // end the archive. Counting from the end avoids having to know how long the records are.
    std::string main = w.bytes.substr(w.bytes.size() - 1024 - 512, 512);
    std::string name = text_field(main, NAME), prefix = text_field(main, PREFIX);
    // The main header holds a shortened path for readers that ignore extended headers: the prefix
    // must be an unchanged beginning of the path and use most of its 155 bytes, and the name must
    // end in the real last element, slash included.
    EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0);
    EXPECT_GE(prefix.size(), 140u);
    EXPECT_EQ(name.substr(name.size() - 14), "file-name.txt/");
    EXPECT_EQ(type_of(main), '5');
}

TEST(Pax, LongSymlinkAndIds)
{
    std::string target = std::string(150, 't');
    Written w = write_archive(
        ravlo_write_set_format_pax_restricted,
        {{.path = "l", .type = RAVLO_IFLNK, .symlink = target, .uid = 300000, .gid = 5,
          .uname = std::string(40, 'u')}});
    ASSERT_EQ(w.results[0], RAVLO_OK);
    auto r = pax_records(w.bytes);
    EXPECT_EQ(r["linkpath"], target);
    EXPECT_EQ(r["uid"], "300000");
    EXPECT_EQ(r["uname"], std::string(40, 'u'));
    // gid 5 fits its field and gets no record, while uid 300000 is past the six-digit limit of
    // 262143 and gets one.
    EXPECT_EQ(r.count("gid"), 0u);
    // The extended header's own fields stay within ustar's limits.
    EXPECT_EQ(octal(w.bytes, UID), 262143u);
    EXPECT_EQ(field_bytes(w.bytes, UNAME), std::string(32, 'u'));
    // The records of this entry fit in one 512-byte record, so the main header comes after two
    // records. Its link target of 150 bytes is replaced by a fixed name. The uid, octal 1111740,
    // uses seven digits by giving up the space before the NUL; the extended header's own uid was
    // clamped to 262143 instead.
    std::string main = w.bytes.substr(1024, 512);
    EXPECT_EQ(text_field(main, LINKNAME), "././@LongSymLink");
    EXPECT_EQ(field_bytes(main, UID), std::string("1111740\0", 8));
    EXPECT_EQ(field_bytes(main, UNAME), std::string(32, 'u'));
}

TEST(Pax, LargeSizesInHeaderForms)
{
    const int64_t ten_gib = INT64_C(10) << 30, big = INT64_C(64) << 30;
    struct ravlo *a = ravlo_write_new();
    char h[512];
    struct ravlo_entry *e = make_entry({.path = "big", .size = ten_gib});
    EXPECT_EQ(__ravlo_write_format_header_ustar(ravlo_write_cast(a), h, e, -1, 0), RAVLO_OK);
    // 10 GiB is octal 12 followed by ten zeros, twelve digits in all, so the number also takes the
    // place of the closing space.
    EXPECT_EQ(std::string(h + 124, 12), "120000000000");
    ravlo_entry_set_size(e, big);
    __ravlo_write_format_header_ustar(ravlo_write_cast(a), h, e, -1, 0);
    // 64 GiB is 8 to the 12th power and needs thirteen octal digits. The field changes to
    // base-256: a first byte of 0x80 marks the form, and the rest is the number with its highest
    // byte first, here 0x10 followed by four zero bytes.
    EXPECT_EQ(std::string(h + 124, 12),
              std::string("\x80\0\0\0\0\0\0\x10\0\0\0\0", 12));
    // A negative time takes base-256 over the whole field, as readers decode it.
    ravlo_entry_set_mtime(e, -2, 0);
    __ravlo_write_format_header_ustar(ravlo_write_cast(a), h, e, -1, 0);
    // -2 in two's complement over twelve bytes is eleven bytes of ff and one of fe; the set top
    // bit of the first byte also serves as the mark of the base-256 form.
    EXPECT_EQ(std::string(h + 136, 12), std::string(11, '\xff') + '\xfe');
    ravlo_entry_free(e);
    ravlo_write_finish(a);
}

TEST(Pax, HardLinksCarryNoSizeRecordAndNoData)
{
    for (auto setter : {ravlo_write_set_format_pax, ravlo_write_set_format_pax_restricted}) {
        // The declared 10 GiB would need a size record if the entry were a plain file. As a hard
        // link it stores no data, so a size record would make readers skip bytes that are not
        // there.
        Written w = write_archive(setter, {{.path = "h", .size = INT64_C(10) << 30,
                                            .hardlink = std::string(120, 'x')}});
        EXPECT_EQ(w.sizes_after[0], 0);
        auto r = pax_records(w.bytes);
        EXPECT_EQ(r.count("size"), 0u);
        EXPECT_EQ(r["linkpath"], std::string(120, 'x'));
        std::string main = w.bytes.substr(1024, 512);
        EXPECT_EQ(type_of(main), '1');
        EXPECT_EQ(text_field(main, LINKNAME), "././@LongHardLink");
        // The extended header and one record of keywords take 1024 bytes, the main header 512 and
        // the end of the archive 1024.
        EXPECT_EQ(w.bytes.size(), 1024u + 512u + 1024u);
    }
}

TEST(Pax, TimesOutsideUstarAndBeforeTheEpoch)
{
    Written w = write_archive(ravlo_write_set_format_pax_restricted,
                              {{.path = "t", .mtime = -1, .mtime_nsec = 500000000}});
    // -1 s plus half a second is half a second before the epoch.
    EXPECT_EQ(pax_records(w.bytes)["mtime"], "-0.5");
    w = write_archive(ravlo_write_set_format_pax_restricted, {{.path = "t", .mtime = -86400}});
    EXPECT_EQ(pax_records(w.bytes)["mtime"], "-86400");
    // 5000000000 is below the 8589934591 that eleven octal digits hold, yet the restricted format
    // still writes a record for it. Once there is a record it carries the fraction too, down to a
    // single nanosecond.
    w = write_archive(ravlo_write_set_format_pax_restricted,
                      {{.path = "t", .mtime = 5000000000, .mtime_nsec = 1}});
    EXPECT_EQ(pax_records(w.bytes)["mtime"], "5000000000.000000001");
}

TEST(Pax, XattrsAndDevices)
{
    Written w = write_archive(
        ravlo_write_set_format_pax_restricted,
        {{.path = "f", .xattrs = {{"user.a=b", std::string("\1\2\3", 3)}, {"user.é", "xy"}}}});
    auto r = pax_records(w.bytes);
    // The attribute's name becomes part of the keyword, so "=" is escaped as %3D, or the keyword
    // would end there. Bytes outside ASCII are escaped one by one: é is C3 A9. Values are base64
    // without the "=" padding, so "xy" is "eHk".
    EXPECT_EQ(r["LIBRAVLO.xattr.user.a%3Db"], "AQID");
    EXPECT_EQ(r["LIBRAVLO.xattr.user.%C3%A9"], "eHk");

    w = write_archive(ravlo_write_set_format_pax_restricted,
                      {{.path = "dev", .type = RAVLO_IFCHR, .rdevmajor = 300, .rdevminor = 1000000}});
    r = pax_records(w.bytes);
    // Major 300 fits six octal digits and needs no record; minor 1000000 is above 262143 and gets
    // one. The main header still holds it exactly, because seven digits reach 2097151.
    EXPECT_EQ(r["ZORMIK.devminor"], "1000000");
    EXPECT_EQ(r.count("ZORMIK.devmajor"), 0u);
    std::string main = w.bytes.substr(1024, 512);
    EXPECT_EQ(octal(main, DEVMAJOR), 300u);
    EXPECT_EQ(octal(main, DEVMINOR), 1000000u);
}

TEST(Pax, WholeDeviceNumberAtFullWidth)
{
    struct ravlo_entry *e = make_entry({.path = "f"});
    dev_t dev = makedev(0x12345, 0x6789a); // beyond 32 bits on Linux
    ravlo_entry_set_dev(e, dev);
    MemorySink sink;
    struct ravlo *a = ravlo_write_new();
    ravlo_write_set_format_pax(a);
    ravlo_write_set_bytes_per_block(a, 0);
    sink.open(a);
    ASSERT_EQ(ravlo_write_header(a, e), RAVLO_OK);
    ravlo_write_finish(a);
    ravlo_entry_free(e);
    // The record must be the whole number in decimal. A dev_t narrowed to 32 bits anywhere on the
    // way would give a different number here.
    EXPECT_EQ(pax_records(sink.bytes)["ZORMIK.dev"], std::to_string(static_cast<uint64_t>(dev)));
}

TEST(Pax, NegativeSizeStoresNothing)
{
    Written w = write_archive(ravlo_write_set_format_pax_restricted, {{.path = "neg", .size = -600}});
    EXPECT_EQ(w.results[0], RAVLO_OK);
    EXPECT_EQ(w.sizes_after[0], 0);
    EXPECT_EQ(w.bytes.size(), 512u + 1024u);
    EXPECT_EQ(field_bytes(w.bytes, SIZE), "00000000000 ");
}

// The headers are built on a copy: the caller's entry keeps its names and
// learns only the size that was stored and, for a directory, its slash.
TEST(Pax, CallersEntryKeepsItsFieldsAndLearnsTheStoredSize)
{
    // Six elements of 61 bytes and "dir" make 369 bytes, so the path needs a record, and the
    // owner's 40 bytes exceed the field of 32. Both give the writer cause to change names on its
    // copy, which must not show in the caller's entry.
    const std::string long_path = repeat_dirs(6, std::string(60, 'p')) + "dir";
    const std::string long_user(40, 'u');
    MemorySink sink;
    struct ravlo *a = ravlo_write_new();
    ASSERT_EQ(ravlo_write_set_format_pax_restricted(a), RAVLO_OK);
    ASSERT_EQ(sink.open(a), RAVLO_OK);
    struct ravlo_entry *e =
        make_entry({.path = long_path, .type = RAVLO_IFDIR, .size = 4096, .uname = long_user});
    EXPECT_EQ(ravlo_write_header(a, e), RAVLO_OK) << ravlo_error_string(a);
    EXPECT_EQ(std::string(ravlo_entry_pathname(e)), long_path + "/");
    EXPECT_EQ(std::string(ravlo_entry_uname(e)), long_user);
    EXPECT_EQ(ravlo_entry_size(e), 0);
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    ravlo_write_finish(a);
    ravlo_entry_free(e);

    // The archive has the directory's own name with its slash, and the
    // owner name in full; the main header holds what fits.
    std::map<std::string, std::string> records = pax_records(sink.bytes);
    EXPECT_EQ(records["path"], long_path + "/");
    EXPECT_EQ(records["uname"], long_user);
    // This archive has default blocking, so the main header cannot be found by counting from the
    // end. It follows the extended header and the records with their padding: 430 bytes of
    // records, for example, would be padded by 82, which puts it at 512 + 512 = 1024.
    const int64_t records_size = static_cast<int64_t>(octal(sink.bytes, SIZE));
    const std::string main = sink.bytes.substr(
        RECORD + static_cast<size_t>(records_size + padding_for(records_size)), RECORD);
    EXPECT_EQ(text_field(main, UNAME), long_user.substr(0, UNAME.width));
    EXPECT_EQ(type_of(main), TYPE_DIRECTORY);
    EXPECT_TRUE(checksum_ok(main));
}

// Unlike ustar, where a socket gives RAVLO_FAILED, the pax formats return a warning for it. The
// data that write_archive still offers afterwards must not appear in the output.
TEST(Pax, RefusedTypesWarnAndWriteNothing)
{
    Written w = write_archive(ravlo_write_set_format_pax_restricted,
                              {{.path = "sock", .type = RAVLO_IFSOCK, .data = "ignored"}});
    EXPECT_EQ(w.results[0], RAVLO_WARN);
    EXPECT_EQ(w.last_error, "tar format cannot archive socket");
    EXPECT_EQ(w.bytes, std::string(1024, '\0'));
}

// Runs a test in a UTF-8 locale, which the writer needs to translate names, or skips it where that
// locale is missing. The locale belongs to the whole process, so it is set back to "C" for the
// tests that follow.
class Utf8Locale : public testing::Test {
protected:
    void SetUp() override
    {
        if (setlocale(LC_ALL, "C.UTF-8") == nullptr)
            GTEST_SKIP() << "no UTF-8 locale";
    }
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_F(Utf8Locale, NonAsciiNameGoesInUtf8)
{
    Written w = write_archive(ravlo_write_set_format_pax_restricted,
                              {{.path = "caf\xc3\xa9.txt", .data = "x"}});
    ASSERT_EQ(w.results[0], RAVLO_OK);
    auto r = pax_records(w.bytes);
    EXPECT_EQ(r["path"], "caf\xc3\xa9.txt");
    // hdrcharset appears only when names could not be translated, as the next test shows. The main
    // header, after two records, has the same bytes in its name field.
    EXPECT_EQ(r.count("hdrcharset"), 0u);
    EXPECT_EQ(text_field(w.bytes, NAME, 1024), "caf\xc3\xa9.txt");
}

TEST_F(Utf8Locale, UntranslatableNameIsStoredRaw)
{
    Written w = write_archive(ravlo_write_set_format_pax_restricted,
                              {{.path = "bad\xff.txt", .data = "x"}});
    // The byte ff cannot occur in UTF-8. The entry is stored all the same, with a warning:
    // "BINARY" tells readers to take the names as plain bytes.
    EXPECT_EQ(w.results[0], RAVLO_WARN);
    EXPECT_EQ(w.last_error, "Can't translate pathname 'bad\xff.txt' to UTF-8");
    auto r = pax_records(w.bytes);
    EXPECT_EQ(r["hdrcharset"], "BINARY");
    EXPECT_EQ(r["path"], "bad\xff.txt");
}

// ---- Peer readers -------------------------------------------------------

// The archive written to a file through the file-name sink, with default
// blocking.
std::string write_file_archive(const TempDir &dir, const std::string &name,
                               int (*setter)(struct ravlo *), const std::vector<Spec> &specs,
                               bool link_resolver = false)
{
    std::string path = dir / name;
    struct ravlo *a = ravlo_write_new();
    EXPECT_EQ(setter(a), RAVLO_OK);
    EXPECT_EQ(ravlo_write_open_filename(a, path.c_str()), RAVLO_OK);
    struct ravlo_entry_linkresolver *resolver = nullptr;
    if (link_resolver) {
        resolver = ravlo_entry_linkresolver_new();
        // The strategy depends on the archive's format, so it is taken after the setter has run.
        ravlo_entry_linkresolver_set_strategy(resolver, ravlo_format(a));
    }
    // Two names of one file: "first" marks the first, "*" the second; both
    // go through the resolver as the front ends do.
    int64_t ino = 1000, first_ino = 0;
    for (const Spec &s : specs) {
        struct ravlo_entry *e = make_entry(s);
        // Each entry gets an inode number of its own on one device, so the resolver does not take
        // unrelated entries for names of one file.
        ravlo_entry_set_ino64(e, ++ino);
        ravlo_entry_set_dev(e, 77);
        // The markers are removed before writing and replaced by what links have on a real file
        // system: a link count of 2 and a shared inode number. "first" has to come before "*" in
        // the list, because the second name borrows the number remembered from the first.
        if (link_resolver && (s.hardlink == "first" || s.hardlink == "*")) {
            ravlo_entry_copy_hardlink(e, nullptr);
            ravlo_entry_set_nlink(e, 2);
            if (s.hardlink == "first")
                first_ino = ino;
            else
                ravlo_entry_set_ino64(e, first_ino);
        }
        struct ravlo_entry *spare = nullptr;
        // The resolver may turn the entry into a hard link and may hand out a second one, so
        // whatever comes back in either pointer is written.
        if (resolver != nullptr)
            ravlo_entry_linkify(resolver, &e, &spare);
        for (struct ravlo_entry *out : {e, spare}) {
            if (out == nullptr)
                continue;
            EXPECT_EQ(ravlo_write_header(a, out), RAVLO_OK) << ravlo_error_string(a);
            // Asked after the header call: a second name has become a hard link of size 0 by then,
            // and its contents must not be written again.
            if (ravlo_entry_size(out) > 0) {
                EXPECT_EQ(ravlo_write_data(a, s.data.data(), s.data.size()),
                          static_cast<ssize_t>(s.data.size()));
            }
        }
        ravlo_entry_free(e);
    }
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    ravlo_write_finish(a);
    ravlo_entry_linkresolver_free(resolver);
    return path;
}

// 12 * 17 + 31 = 235 bytes: too long for the name field but within what ustar can split, so all
// three formats can store it. The target of 130 bytes is beyond ustar's 100 and is used for the
// pax formats alone.
const std::string long_path = repeat_dirs(12, "directory-number") + "and-a-rather-long-file-name.txt";
const std::string long_target = std::string(130, 'T');

// A small tree that each of the three formats can store. The two hardlink markers are instructions
// to write_file_archive, not real targets. The tests expect the entries in this order.
std::vector<Spec> interop_entries()
{
    return {
        {.path = "d", .type = RAVLO_IFDIR, .perm = 0750, .mtime = 1000000000},
        {.path = "d/file.txt", .perm = 0640, .data = "hello\n", .hardlink = "first"},
        {.path = "d/link", .type = RAVLO_IFLNK, .perm = 0777, .symlink = "file.txt"},
        {.path = "d/hard", .data = "hello\n", .hardlink = "*"},
        {.path = "d/exec", .perm = 04755, .data = "#!/bin/sh\n", .uid = 0, .gid = 0,
         .uname = "root", .gname = "root"},
        {.path = "d/fifo", .type = RAVLO_IFIFO, .perm = 0600},
        {.path = long_path, .data = "long\n"},
    };
}

// Entries added for the two pax formats: ids above 2097151, the largest number in seven octal
// digits, times in 1969 and 2200, a fraction of a second, a link target of 130 bytes and a name
// outside ASCII.
std::vector<Spec> pax_only_entries()
{
    return {
        {.path = "p/bigids", .data = "ids\n", .uid = 3000000, .gid = 4000000,
         .uname = "", .gname = ""},
        {.path = "p/1969", .data = "old\n", .mtime = -31536000},
        {.path = "p/2200", .data = "new\n", .mtime = 7258118400},
        {.path = "p/nanos", .data = "ns\n", .mtime = 1600000000, .mtime_nsec = 123456789},
        {.path = "p/longlink", .type = RAVLO_IFLNK, .perm = 0777, .symlink = long_target},
        {.path = "p/caf\xc3\xa9", .data = "utf8\n"},
    };
}

// Lists every member as name|type|size|mode|uid|gid|mtime|link|data.
const char *python_lister = R"PY(
import sys, tarfile
with tarfile.open(sys.argv[1], encoding="utf-8") as t:
    for m in t:
        data = t.extractfile(m).read().decode() if m.isreg() else ""
        print("%s|%s|%d|%o|%d|%d|%s|%s|%r" % (m.name, m.type.decode(), m.size, m.mode,
              m.uid, m.gid, repr(m.mtime), m.linkname, data))
)PY";

// Reads the writers' files with other tools, so that an error shared by this library's writer and
// reader would still be noticed. The parameter is the function that sets the format.
class PeerReaders : public testing::TestWithParam<int (*)(struct ravlo *)> {};

TEST_P(PeerReaders, PythonTarfileSeesEveryField)
{
    if (!have_tool("python3"))
        GTEST_SKIP();
    TempDir dir;
    std::vector<Spec> specs = interop_entries();
    bool is_pax = GetParam() != ravlo_write_set_format_ustar;
    if (is_pax)
        for (const Spec &s : pax_only_entries())
            specs.push_back(s);
    // The name outside ASCII is translated through the locale while the archive is written, so the
    // locale is changed just around that step.
    if (is_pax)
        setlocale(LC_ALL, "C.UTF-8");
    std::string path = write_file_archive(dir, "a.tar", GetParam(), specs, true);
    setlocale(LC_ALL, "C");
    RunResult r = run({"python3", "-c", python_lister, path});
    ASSERT_EQ(r.status, 0) << r.err;
    // The second name must show up as type 1 with size 0 and the first name as its target, which
    // proves that the resolver linked them.
    std::string expected = "d|5|0|750|1000|100|1000000000||''\n"
                           "d/file.txt|0|6|640|1000|100|1234567890||'hello\\n'\n"
                           "d/link|2|0|777|1000|100|1234567890|file.txt|''\n"
                           "d/hard|1|0|644|1000|100|1234567890|d/file.txt|''\n"
                           "d/exec|0|10|4755|0|0|1234567890||'#!/bin/sh\\n'\n"
                           "d/fifo|6|0|600|1000|100|1234567890||''\n";
    expected += long_path + "|0|5|644|1000|100|1234567890||'long\\n'\n";
    if (is_pax) {
        bool interchange = GetParam() == ravlo_write_set_format_pax;
        expected += "p/bigids|0|4|644|3000000|4000000|1234567890||'ids\\n'\n";
        // tarfile gives a time from a pax record as a float and one from the header field as an
        // integer, so ".0" shows that a record was used. For p/nanos the restricted format keeps
        // no fraction and gives the integer, while the interchange one gives the nearest double.
        expected += "p/1969|0|4|644|1000|100|-31536000.0||'old\\n'\n";
        expected += "p/2200|0|4|644|1000|100|7258118400.0||'new\\n'\n";
        expected += std::string("p/nanos|0|3|644|1000|100|") +
                    (interchange ? "1600000000.1234567" : "1600000000") + "||'ns\\n'\n";
        expected += "p/longlink|2|0|777|1000|100|1234567890|" + long_target + "|''\n";
        expected += "p/caf\xc3\xa9|0|5|644|1000|100|1234567890||'utf8\\n'\n";
    }
    EXPECT_EQ(r.out, expected);
}

TEST_P(PeerReaders, GnuTarExtractsTheSameTree)
{
    if (!have_tool("tar"))
        GTEST_SKIP();
    TempDir dir;
    std::vector<Spec> specs = interop_entries();
    bool is_pax = GetParam() != ravlo_write_set_format_ustar;
    if (is_pax) {
        for (const Spec &s : pax_only_entries())
            specs.push_back(s);
        setlocale(LC_ALL, "C.UTF-8");
    }
    std::string path = write_file_archive(dir, "a.tar", GetParam(), specs, true);
    setlocale(LC_ALL, "C");
    std::string out = dir / "out";
    mkdir(out.c_str(), 0755);
    // -p keeps the modes whatever the umask is, and --numeric-owner takes the ids from the archive
    // instead of looking up its names on this system. tar must be able to change owners for the
    // uid and gid checks below to hold.
    RunResult r = run({"tar", "-xpf", path, "-C", out, "--numeric-owner"},
                      {.cwd = "", .input = "", .env = {"LC_ALL=C.UTF-8"}});
    ASSERT_EQ(r.status, 0) << r.err;

    struct stat st, st2;
    ASSERT_EQ(lstat((out + "/d/file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(st.st_mtime, 1234567890);
    EXPECT_EQ(read_file(out + "/d/file.txt"), "hello\n");
    ASSERT_EQ(lstat((out + "/d/hard").c_str(), &st2), 0);
    // st still describes d/file.txt here; it is reused for the next file only after the link
    // checks.
    EXPECT_EQ(st.st_ino, st2.st_ino) << "the second name is a hard link";
    EXPECT_EQ(st.st_nlink, 2u);
    // readlink adds no NUL, so the zeroed buffer ends the string. 256 bytes are ample for the
    // targets, the longest of which has 130.
    char target[256] = {};
    ASSERT_GT(readlink((out + "/d/link").c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "file.txt");
    ASSERT_EQ(lstat((out + "/d/exec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    ASSERT_EQ(lstat((out + "/d/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(read_file(out + "/" + long_path), "long\n");
    ASSERT_EQ(lstat((out + "/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    if (!is_pax)
        return;
    ASSERT_EQ(lstat((out + "/p/bigids").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 3000000u);
    EXPECT_EQ(st.st_gid, 4000000u);
    ASSERT_EQ(lstat((out + "/p/1969").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, -31536000);
    ASSERT_EQ(lstat((out + "/p/2200").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 7258118400);
    ASSERT_EQ(lstat((out + "/p/nanos").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, GetParam() == ravlo_write_set_format_pax ? 123456789 : 0);
    char long_link[256] = {};
    ASSERT_GT(readlink((out + "/p/longlink").c_str(), long_link, sizeof long_link), 0);
    EXPECT_EQ(std::string(long_link), long_target);
    EXPECT_EQ(read_file(out + "/p/caf\xc3\xa9"), "utf8\n");
}

// The names go by position in the list of values, so the two orders must be kept in step. The same
// holds for the OwnReader suite.
INSTANTIATE_TEST_SUITE_P(Formats, PeerReaders,
                         testing::Values(ravlo_write_set_format_ustar,
                                         ravlo_write_set_format_pax_restricted,
                                         ravlo_write_set_format_pax),
                         [](const testing::TestParamInfo<int (*)(struct ravlo *)> &info) {
                             return info.index == 0   ? std::string("ustar")
                                    : info.index == 1 ? std::string("restricted")
                                                      : std::string("interchange");
                         });

TEST(Blocks, PipeOutputIsWholeRecordsFileOutputEndsAfterArchive)
{
    TempDir dir;
    std::string tar_file = dir / "a.tar";
    std::string piped = dir / "piped.tar";
    for (bool to_pipe : {true, false}) {
        int fds[2] = {-1, -1};
        struct ravlo *a = ravlo_write_new();
        ravlo_write_set_format_pax_restricted(a);
        // 20 * 512 = 10240 bytes, the size to which output into a pipe is expected to be filled
        // up.
        ravlo_write_set_bytes_per_block(a, 20 * 512);
        pid_t child = -1;
        if (to_pipe) {
            ASSERT_EQ(pipe(fds), 0);
            // The child copies the pipe into a file, so the parent's 40960 bytes cannot block on a
            // full pipe. It closes its copy of the write end first, since read would otherwise not
            // report the end of the data. It leaves through _exit, so no test code or exit
            // handlers of the parent run twice.
            child = fork();
            if (child == 0) {
                close(fds[1]);
                int out = open(piped.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                char buf[8192];
                ssize_t n;
                while ((n = read(fds[0], buf, sizeof buf)) > 0)
                    if (write(out, buf, static_cast<size_t>(n)) != n)
                        _exit(1);
                _exit(0);
            }
            close(fds[0]);
            ASSERT_EQ(ravlo_write_open_fd(a, fds[1]), RAVLO_OK);
        } else {
            ASSERT_EQ(ravlo_write_open_filename(a, tar_file.c_str()), RAVLO_OK);
        }
        std::string data(30000, 'q');
        struct ravlo_entry *e = make_entry({.path = "q", .size = 30000});
        ASSERT_EQ(ravlo_write_header(a, e), RAVLO_OK);
        ASSERT_EQ(ravlo_write_data(a, data.data(), data.size()), 30000);
        EXPECT_EQ(ravlo_write_finish(a), RAVLO_OK);
        ravlo_entry_free(e);
        if (to_pipe) {
            // The writer has finished, and closing the last write end lets the child's loop end.
            // Waiting for the child ensures that piped.tar is complete before it is read.
            close(fds[1]);
            int status;
            waitpid(child, &status, 0);
        }
    }
    // 512 header + 30208 data + 1024 end = 31744 bytes of archive.
    EXPECT_EQ(read_file(piped).size(), 40960u);
    // The pipe gets 31744 bytes rounded up to four blocks of 10240, while a regular file stops
    // where the archive does.
    EXPECT_EQ(read_file(tar_file).size(), 31744u);
    RunResult r = run({"tar", "-tf", piped});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "q\n");
}

// ---- Round trips through this library's reader ---------------------------

struct ReadBack {
    std::string path, symlink, hardlink, uname, gname, data;
    unsigned type;
    mode_t perm;
    int64_t size, mtime;
    long mtime_nsec;
    uint64_t uid, gid, rdevmajor, rdevminor;
    std::vector<std::pair<std::string, std::string>> xattrs;
};

std::string text(const char *s) { return s != nullptr ? s : ""; }

// Reads an archive back into plain values that expect_same can compare. Everything is copied at
// once, because the entry belongs to the reader and is filled anew for the next header.
std::vector<ReadBack> read_back(const std::string &archive)
{
    std::vector<ReadBack> out;
    struct ravlo *r = ravlo_read_new();
    ravlo_read_support_format_tar(r);
    EXPECT_EQ(ravlo_read_open_memory2(r, archive.data(), archive.size(), 1024), RAVLO_OK);
    struct ravlo_entry *e;
    int status;
    // An entry read with a warning is kept like the others. Anything else ends the loop, and the
    // check after it makes sure that this was the regular end and not an error.
    while ((status = ravlo_read_next_header(r, &e)) == RAVLO_OK || status == RAVLO_WARN) {
        ReadBack b{};
        b.path = text(ravlo_entry_pathname(e));
        b.symlink = text(ravlo_entry_symlink(e));
        b.hardlink = text(ravlo_entry_hardlink(e));
        b.uname = text(ravlo_entry_uname(e));
        b.gname = text(ravlo_entry_gname(e));
        b.type = ravlo_entry_filetype(e);
        b.perm = ravlo_entry_mode(e) & 07777;
        b.size = ravlo_entry_size(e);
        b.mtime = ravlo_entry_mtime(e);
        b.mtime_nsec = ravlo_entry_mtime_nsec(e);
        b.uid = ravlo_entry_uid(e);
        b.gid = ravlo_entry_gid(e);
        b.rdevmajor = ravlo_entry_rdevmajor(e);
        b.rdevminor = ravlo_entry_rdevminor(e);
        // Puts the attribute iterator at the first attribute, where the loop below has to start.
        ravlo_entry_xattr_reset(e);
        const char *name;
        const void *value;
        size_t size;
        while (ravlo_entry_xattr_next(e, &name, &value, &size) == RAVLO_OK)
            b.xattrs.emplace_back(name, std::string(static_cast<const char *>(value), size));
        char buf[4096];
        ssize_t n;
        // Ends at zero or at an error; a failed read would leave the data short, and expect_same
        // would then report it.
        while ((n = ravlo_read_data(r, buf, sizeof buf)) > 0)
            b.data.append(buf, static_cast<size_t>(n));
        out.push_back(b);
    }
    EXPECT_EQ(status, RAVLO_EOF) << ravlo_error_string(r);
    ravlo_read_finish(r);
    return out;
}

// Compares what was asked for with what was read, allowing for what the formats change by design:
// the slash after a directory's name, data and sizes of entries that store none, and nanoseconds
// where the format drops them.
void expect_same(const Spec &s, const ReadBack &b, bool keeps_nanoseconds)
{
    SCOPED_TRACE(s.path.substr(0, 60));
    std::string path = s.path;
    if (s.type == RAVLO_IFDIR && path.back() != '/')
        path += '/';
    EXPECT_EQ(b.path, path);
    EXPECT_EQ(b.symlink, s.symlink);
    EXPECT_EQ(b.hardlink, s.hardlink);
    // A hard link is stored with a type of its own, so the type of the file it points to is not in
    // the archive.
    if (s.hardlink.empty()) {
        EXPECT_EQ(b.type, s.type);
    }
    EXPECT_EQ(b.perm, s.perm);
    EXPECT_EQ(b.uid, s.uid);
    EXPECT_EQ(b.gid, s.gid);
    EXPECT_EQ(b.uname, s.uname);
    EXPECT_EQ(b.gname, s.gname);
    EXPECT_EQ(b.mtime, s.mtime);
    EXPECT_EQ(b.mtime_nsec, keeps_nanoseconds ? s.mtime_nsec : 0);
    bool has_data = s.type == RAVLO_IFREG && s.hardlink.empty();
    EXPECT_EQ(b.size, has_data ? static_cast<int64_t>(s.data.size()) : 0);
    EXPECT_EQ(b.data, has_data ? s.data : "");
    if (s.type == RAVLO_IFCHR || s.type == RAVLO_IFBLK) {
        EXPECT_EQ(b.rdevmajor, s.rdevmajor);
        EXPECT_EQ(b.rdevminor, s.rdevminor);
    }
    EXPECT_EQ(b.xattrs, s.xattrs);
}

// Values at the edge of what ustar holds: 262143 is 777777 in octal, 8589934591 is eleven sevens,
// and the names and links fill their fields to the last byte. UstarLimits has the values one step
// further, which fail.
std::vector<Spec> ustar_limits()
{
    return {
        {.path = hundred, .data = "exactly 100"},
        {.path = path101, .data = "split at 50"},
        {.path = longest, .data = "the longest ustar name"},
        {.path = "dir", .type = RAVLO_IFDIR, .perm = 0755},
        {.path = "dir/sym", .type = RAVLO_IFLNK, .perm = 0777, .symlink = std::string(100, 's')},
        {.path = "dir/hard", .hardlink = hundred},
        {.path = "dir/tty", .type = RAVLO_IFCHR, .perm = 0620, .rdevmajor = 4, .rdevminor = 262143},
        {.path = "dir/max", .perm = 07777, .data = "ids", .uid = 262143, .gid = 262143,
         .uname = std::string(32, 'u'), .gname = std::string(32, 'g'), .mtime = 8589934591},
    };
}

// Starts with the ustar entries, since the pax formats must store those as well, and adds values
// beyond them. The path of "x/" and 180 letters is short enough for 256 bytes, but its only slash
// leaves a name over 100. The attributes are not in alphabetical order, so sorting them on the way
// would be noticed.
std::vector<Spec> pax_limits()
{
    std::vector<Spec> v = ustar_limits();
    std::vector<Spec> more = {
        {.path = repeat_dirs(20, "sub-directory") + "name-past-256-bytes", .data = "long"},
        {.path = "x/" + std::string(180, 'y'), .data = "unsplittable"},
        {.path = "l", .type = RAVLO_IFLNK, .perm = 0777, .symlink = std::string(300, 't')},
        {.path = "hl", .hardlink = "x/" + std::string(180, 'y')},
        {.path = "ids", .data = "i", .uid = 2097152, .gid = 4294967294u,
         .uname = std::string(40, 'U'), .gname = std::string(50, 'G')},
        {.path = "before-1970", .data = "b", .mtime = -86400 * 365},
        {.path = "after-2106", .data = "a", .mtime = 4294967296 + 1000},
        {.path = "far-future", .data = "f", .mtime = 100000000000},
        {.path = "nanos", .data = "n", .mtime = 1500000000, .mtime_nsec = 987654321},
        {.path = "bigdev", .type = RAVLO_IFBLK, .perm = 0660, .rdevmajor = 4095,
         .rdevminor = 1048575},
        {.path = "attrs", .data = "x",
         .xattrs = {{"user.b", "second"}, {"user.a=b c", std::string("\0\1\2\xff", 4)}}},
    };
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

class OwnReader : public testing::TestWithParam<int (*)(struct ravlo *)> {};

// Writes the limits and reads them with this library. Results are checked first, so that a refused
// entry is reported by path and not just as a wrong count.
TEST_P(OwnReader, EveryFieldLimitRoundTrips)
{
    bool is_ustar = GetParam() == ravlo_write_set_format_ustar;
    std::vector<Spec> specs = is_ustar ? ustar_limits() : pax_limits();
    Written w = write_archive(GetParam(), specs);
    for (size_t i = 0; i < specs.size(); ++i)
        EXPECT_EQ(w.results[i], RAVLO_OK) << specs[i].path << ": " << w.last_error;
    std::vector<ReadBack> got = read_back(w.bytes);
    // An assertion, because the loop below indexes got by the position in specs.
    ASSERT_EQ(got.size(), specs.size());
    // Sub-second times travel only in the interchange variant's records.
    bool keeps_nanoseconds = GetParam() == ravlo_write_set_format_pax;
    for (size_t i = 0; i < specs.size(); ++i)
        expect_same(specs[i], got[i], keeps_nanoseconds);
}

INSTANTIATE_TEST_SUITE_P(Formats, OwnReader,
                         testing::Values(ravlo_write_set_format_ustar,
                                         ravlo_write_set_format_pax_restricted,
                                         ravlo_write_set_format_pax),
                         [](const testing::TestParamInfo<int (*)(struct ravlo *)> &info) {
                             return info.index == 0   ? std::string("ustar")
                                    : info.index == 1 ? std::string("restricted")
                                                      : std::string("interchange");
                         });

TEST_F(Utf8Locale, NonAsciiNamesRoundTrip)
{
    // Each translated field has characters outside ASCII here: path, owner, group and link target,
    // with two-byte and three-byte forms.
    std::vector<Spec> specs = {
        {.path = "\xc3\xa9t\xc3\xa9/caf\xc3\xa9 \xe2\x82\xac.txt", .data = "utf8",
         .uname = "j\xc3\xbcrgen", .gname = "gr\xc3\xbcppe"},
        {.path = "link", .type = RAVLO_IFLNK, .perm = 0777, .symlink = "\xe6\x97\xa5\xe6\x9c\xac"},
    };
    Written w = write_archive(ravlo_write_set_format_pax_restricted, specs);
    std::vector<ReadBack> got = read_back(w.bytes);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < specs.size(); ++i)
        expect_same(specs[i], got[i], false);
}

// Keeps runs of zero bytes as holes, so an archive of many gigabytes of
// zeros costs almost no disk.
struct SparseFileSink {
    int fd = -1;
    int64_t length = 0;
    static ssize_t write_cb(struct ravlo *, void *data, const void *buffer, size_t n)
    {
        static const char zeros[65536] = {};
        auto *sink = static_cast<SparseFileSink *>(data);
        // A chunk larger than the zero array is written out without being compared, so the block
        // size chosen by the test must not exceed 65536 for holes to appear.
        bool zero = n <= sizeof zeros && memcmp(buffer, zeros, n) == 0;
        // Seeking past zeros leaves a hole but does not make the file longer. The length is
        // therefore counted here and set in close_cb; without that, the zero records at the
        // archive's end would be missing from the file.
        if (zero ? lseek(sink->fd, static_cast<off_t>(n), SEEK_CUR) < 0
                 : write(sink->fd, buffer, n) != static_cast<ssize_t>(n))
            return -1;
        sink->length += static_cast<int64_t>(n);
        return static_cast<ssize_t>(n);
    }
    // Sets the final length and leaves the descriptor open; the test closes it once the writer has
    // finished.
    static int close_cb(struct ravlo *, void *data)
    {
        auto *sink = static_cast<SparseFileSink *>(data);
        return ftruncate(sink->fd, sink->length) == 0 ? RAVLO_OK : RAVLO_FATAL;
    }
};

TEST(OwnReaderLarge, SizeBeyondEightGiB)
{
    TempDir dir;
    std::string path = dir / "big.tar";
    // Three bytes past 8 GiB, the first size that eleven octal digits cannot hold, with room for a
    // marker at the very end.
    const int64_t size = (INT64_C(8) << 30) + 3;
    SparseFileSink sink;
    sink.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(sink.fd, 0);
    struct ravlo *a = ravlo_write_new();
    ravlo_write_set_format_pax_restricted(a);
    // The block matches the sink's zero array, so full blocks of zeros are skipped as holes.
    ravlo_write_set_bytes_per_block(a, 65536);
    ravlo_write_set_bytes_in_last_block(a, 1);
    ASSERT_EQ(ravlo_write_open(a, &sink, nullptr, SparseFileSink::write_cb,
                               SparseFileSink::close_cb), RAVLO_OK);
    struct ravlo_entry *e = make_entry({.path = "big", .size = size});
    ASSERT_EQ(ravlo_write_header(a, e), RAVLO_OK);
    std::vector<char> zeros(1 << 20, '\0');
    // The last three bytes are kept back for "END". If the size were wrong on either side, the
    // marker or the header after it would not be found where it belongs.
    int64_t left = size - 3;
    while (left > 0) {
        size_t n = left < static_cast<int64_t>(zeros.size()) ? static_cast<size_t>(left) : zeros.size();
        ASSERT_EQ(ravlo_write_data(a, zeros.data(), n), static_cast<ssize_t>(n));
        left -= static_cast<int64_t>(n);
    }
    ASSERT_EQ(ravlo_write_data(a, "END", 3), 3);
    ravlo_entry_free(e);
    e = make_entry({.path = "after", .data = "still here"});
    ASSERT_EQ(ravlo_write_header(a, e), RAVLO_OK);
    ASSERT_EQ(ravlo_write_data(a, "still here", 10), 10);
    ravlo_entry_free(e);
    ASSERT_EQ(ravlo_write_finish(a), RAVLO_OK);
    close(sink.fd);

    struct ravlo *r = ravlo_read_new();
    ravlo_read_support_format_tar(r);
    ASSERT_EQ(ravlo_read_open_filename(r, path.c_str(), 10240), RAVLO_OK);
    struct ravlo_entry *got;
    ASSERT_EQ(ravlo_read_next_header(r, &got), RAVLO_OK);
    EXPECT_STREQ(ravlo_entry_pathname(got), "big");
    EXPECT_EQ(ravlo_entry_size(got), size);
    // Asking for the next header without reading the data makes the reader skip over 8 GiB, which
    // works only if it decoded the size correctly.
    ASSERT_EQ(ravlo_read_next_header(r, &got), RAVLO_OK);
    EXPECT_STREQ(ravlo_entry_pathname(got), "after");
    char buf[32] = {};
    EXPECT_EQ(ravlo_read_data(r, buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "still here");
    EXPECT_EQ(ravlo_read_next_header(r, &got), RAVLO_EOF);
    ravlo_read_finish(r);

    if (have_tool("tar")) {
        RunResult t = run({"tar", "-tvf", path});
        EXPECT_EQ(t.status, 0) << t.err;
        // The line must have the full size in decimal; 23:31 on 2009-02-13 is the default time
        // 1234567890 in UTC.
        EXPECT_NE(t.out.find(std::to_string(size) + " 2009-02-13 23:31 big\n"), std::string::npos)
            << t.out;
    }
    if (have_tool("python3")) {
        // tarfile seeks, so the last bytes are found without reading 8 GiB.
        RunResult t = run({"python3", "-c",
                           "import sys, tarfile\n"
                           "t = tarfile.open(sys.argv[1])\n"
                           "f = t.extractfile('big'); f.seek(-3, 2)\n"
                           "print(f.read().decode(), t.extractfile('after').read().decode())",
                           path});
        EXPECT_EQ(t.out, "END still here\n") << t.err;
    }
}

// The locale's decoder may accept the old five- and six-byte forms that
// UTF-8 readers refuse; such a name is stored as bytes, not as UTF-8 that no
// reader (ours included) turns back into the same name.
TEST_F(Utf8Locale, NameBeyondFourByteFormsIsStoredRawAndReadsBack)
{
    // Lead bytes f8 and fc or fd begin forms of five and six bytes. The third name has a valid é
    // before its long form, so one good character must not be enough for the name to pass as
    // UTF-8.
    for (const char *name : {"x\xfd\xb5\xb5\xb5\xb5\xb5z", "x\xf8\x88\x80\x80\x80z",
                             "caf\xc3\xa9\xfc\x84\x80\x80\x80\x80"}) {
        SCOPED_TRACE(name);
        wchar_t wide[32];
        if (mbstowcs(wide, name, 32) == static_cast<size_t>(-1))
            continue; // this C library refuses the long forms itself
        Written w = write_archive(ravlo_write_set_format_pax_restricted,
                                  {{.path = name, .data = "x"}});
        // A warning and not a failure: the entry is kept with its data, and the reader must return
        // exactly the bytes of the original name.
        EXPECT_EQ(w.results[0], RAVLO_WARN);
        auto r = pax_records(w.bytes);
        EXPECT_EQ(r["hdrcharset"], "BINARY");
        EXPECT_EQ(r["path"], name);
        std::vector<ReadBack> got = read_back(w.bytes);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].path, name);
        EXPECT_EQ(got[0].data, "x");
    }
}

} // namespace
