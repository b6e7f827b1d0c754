// The tar reader against archives made by GNU tar in each of its formats
// (checked field by field against python's tarfile), and against crafted
// headers: base-256 numbers, checksums, long names, truncation, damage.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"
#include "support/cpio_craft.h"
#include "support/harness.h"
#include "support/tar_craft.h"

using namespace ravlo_test;

namespace {

// One entry in the form in which the library's listing and python's are compared. Equality covers
// every field, so a field added here must be filled in both list_archive and list_with_python.
struct Member {
    std::string name, type, link, uname, gname;
    int64_t size = 0, mode = 0, uid = 0, gid = 0, mtime = 0;
    std::string data;
    bool operator==(const Member &) const = default;
};

// Used by the test framework when a comparison fails. Data appears as its length only, so two
// members that differ just in content print alike. The switch back to decimal matters because
// std::oct would otherwise stick for the ids.
std::ostream &operator<<(std::ostream &os, const Member &m)
{
    return os << m.name << " " << m.type << " size=" << m.size << " mode=" << std::oct << m.mode
              << std::dec << " " << m.uid << "/" << m.gid << " " << m.uname << "/" << m.gname
              << " mtime=" << m.mtime << " link=" << m.link << " data=" << m.data.size();
}

// Makes directory names comparable, since one side may keep the trailing slash and the other drop
// it: "dir/" becomes "dir", while "/" alone is kept.
std::string strip_slash(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The letters are those the python script prints. The hard link is asked for first, because it is
// a property beside the file type and would otherwise be hidden by it.
std::string type_of(struct ravlo_entry *e)
{
    if (ravlo_entry_hardlink(e) != nullptr)
        return "h";
    switch (ravlo_entry_filetype(e)) {
    case RAVLO_IFREG: return "-";
    case RAVLO_IFDIR: return "d";
    case RAVLO_IFLNK: return "l";
    case RAVLO_IFIFO: return "p";
    case RAVLO_IFCHR: return "c";
    case RAVLO_IFBLK: return "b";
    default: return "?";
    }
}

// Constructing a std::string from a null pointer is undefined, so absent names and links become
// empty strings, which is also what python prints for them.
const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// Reads an archive with the library, data included.
struct Listing {
    std::vector<Member> members;
    // Stays RAVLO_OK when the archive ends normally; RAVLO_EOF is never stored here.
    int final_status = RAVLO_OK;
    std::string error;
    std::string format;
};

// Reads entries and their data until the end or the first failure, and keeps what was listed up to
// there. The caller opens the handle beforehand and finishes it afterwards.
Listing list_archive(struct ravlo *a)
{
    Listing out;
    struct ravlo_entry *e;
    for (;;) {
        int r = ravlo_read_next_header(a, &e);
        if (r == RAVLO_EOF)
            break;
        // An entry that comes with a warning is still listed. Everything else ends the listing,
        // RAVLO_RETRY included, so the tests that read on after damage call the library directly.
        if (r != RAVLO_OK && r != RAVLO_WARN) {
            out.final_status = r;
            out.error = ravlo_error_string(a);
            break;
        }
        Member m;
        m.name = strip_slash(or_empty(ravlo_entry_pathname(e)));
        m.type = type_of(e);
        m.size = ravlo_entry_size(e);
        // Drops the file type bits, as the python script does; the type is compared on its own.
        m.mode = ravlo_entry_mode(e) & 07777;
        m.uid = ravlo_entry_uid(e);
        m.gid = ravlo_entry_gid(e);
        m.mtime = ravlo_entry_mtime(e);
        m.uname = or_empty(ravlo_entry_uname(e));
        m.gname = or_empty(ravlo_entry_gname(e));
        m.link = ravlo_entry_hardlink(e) != nullptr ? ravlo_entry_hardlink(e)
                                                    : or_empty(ravlo_entry_symlink(e));
        // 7000 is no multiple of the 512-byte record, so reads of longer files start and stop in
        // the middle of records.
        char buf[7000];
        ssize_t n;
        while ((n = ravlo_read_data(a, buf, sizeof buf)) > 0)
            m.data.append(buf, static_cast<size_t>(n));
        // The member is kept with the data read so far, so an archive cut inside its first
        // member's data still lists one member along with the error.
        if (n < 0) {
            out.final_status = static_cast<int>(n);
            out.error = ravlo_error_string(a);
            out.members.push_back(m);
            break;
        }
        out.members.push_back(m);
    }
    out.format = or_empty(ravlo_format_name(a));
    return out;
}

// A file that cannot be opened gives RAVLO_FATAL with an empty error text, and no members.
Listing list_file(const std::string &path, size_t block = 10240)
{
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    Listing l;
    if (ravlo_read_open_filename(a, path.c_str(), block) == RAVLO_OK)
        l = list_archive(a);
    else
        l.final_status = RAVLO_FATAL;
    ravlo_read_finish(a);
    return l;
}

Listing list_bytes(const std::string &bytes, size_t block = 0)
{
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    ravlo_read_open_memory2(a, bytes.data(), bytes.size(), block);
    Listing l = list_archive(a);
    ravlo_read_finish(a);
    return l;
}

// The same fields as python's tarfile sees them; data of regular files
// comes from the tree the archive was made of.
std::vector<Member> list_with_python(const std::string &archive, const std::string &root)
{
    // Prints one line per member with ten tab-separated fields, in the order in which they are
    // unpacked below. The time is cut to whole seconds because tarfile can report fractions.
    std::string script = R"(
import sys, tarfile
t = tarfile.open(sys.argv[1])
for m in t:
    k = '-' if m.isreg() else 'h' if m.islnk() else 'l' if m.issym() else 'd' if m.isdir() \
        else 'p' if m.isfifo() else 'c' if m.ischr() else 'b' if m.isblk() else '?'
    print('\t'.join([m.name, k, str(m.size), str(m.mode & 0o7777), str(m.uid), str(m.gid),
                     str(int(m.mtime)), m.linkname, m.uname, m.gname]))
)";
    // The script is passed as an argument of its own, without a shell, so its quotes need no
    // escaping.
    RunResult r = run({"python3", "-c", script, archive});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Member> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string cell;
        std::istringstream ls(line);
        while (std::getline(ls, cell, '\t'))
            f.push_back(cell);
        // getline yields no cell after a final tab, so a member with an empty group name gives
        // nine cells. Padding to ten keeps f[9] within bounds and leaves the missing field empty.
        f.resize(10);
        Member m;
        m.name = strip_slash(f[0]);
        m.type = f[1];
        m.size = std::stoll(f[2]);
        m.mode = std::stoll(f[3]);
        m.uid = std::stoll(f[4]);
        m.gid = std::stoll(f[5]);
        m.mtime = std::stoll(f[6]);
        m.link = f[7];
        m.uname = f[8];
        m.gname = f[9];
        // Hard links keep empty data here, as the library is expected to deliver none for them in
        // these archives.
        if (m.type == "-")
            m.data = read_file(root + "/" + m.name);
        out.push_back(m);
    }
    return out;
}

// Runs once for each GNU tar --format name. All runs share one source tree, and each writes its
// own archive beside it.
class GnuTarFormats : public ::testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        std::string src = *dir_ / "src";
        // dir/ with the 60 + 1 + 60 characters here, a slash and the 90-character file name makes
        // a path of 216, which ustar can split between its prefix and name fields. The path
        // through the two 150-character directories is 307 long and fits only formats with long
        // name headers.
        std::string long_dir = std::string(60, 'd') + "/" + std::string(60, 'e');
        std::string long_file(90, 'f'), very_long(150, 'v');
        // With set -e any failing step fails the set-up, including chown, which needs the
        // privilege to give files away. The awk loop writes 64893 bytes, which span many records
        // and end inside one. touch -h stamps the link sym itself and not the file it points to.
        std::string cmd = "set -e; mkdir -p " + src + "/dir/" + long_dir + " " + src + "/dir/" +
                          very_long + "/" + very_long + "; cd " + src + "; " +
                          "awk 'BEGIN{for(i=0;i<3000;i++) printf \"line %d of the file\\n\", i}' "
                          "> dir/file.txt; : > empty; "
                          "printf 'short' > dir/" + long_dir + "/" + long_file + "; "
                          "printf 'deep' > dir/" + very_long + "/" + very_long + "/x; "
                          "ln -s dir/file.txt sym; ln -s " + std::string(150, 't') + " longlink; "
                          "ln dir/file.txt hard; mkfifo fifo; chmod 0751 dir; chmod 0600 empty; "
                          "chown 1234:5678 dir/file.txt; "
                          "touch -h -d @1600000000 dir/file.txt empty sym fifo hard; ";
        RunResult r = sh(cmd);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Deleting the directory object here, not at program exit, ends its life with the suite; the
    // null keeps a stale pointer from being left behind.
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir *dir_;
};
TempDir *GnuTarFormats::dir_ = nullptr;

// Takes python's listing as the truth, first checks that it covers the cases this format is meant
// to exercise, then compares the library's listing with it member by member.
TEST_P(GnuTarFormats, ListAndDataMatchTheTree)
{
    std::string format = GetParam();
    std::string archive = *dir_ / (format + ".tar");
    std::string src = *dir_ / "src";
    // v7 and ustar cannot hold every name; GNU tar leaves those out and
    // says so, which is fine here.
    sh("tar --format=" + format + " -cf " + archive + " -C " + src +
       " dir empty sym longlink hard fifo");
    std::vector<Member> want = list_with_python(archive, src);
    // Guards against an empty or nearly empty listing, with which the comparisons below would
    // prove little.
    ASSERT_GE(want.size(), 5u);
    // The archive names dir before hard, so dir/file.txt is stored as the file and hard becomes
    // the link to it; that is where type "h" comes from.
    std::map<std::string, int> types;
    size_t longest_name = 0, longest_link = 0;
    for (const Member &m : want) {
        ++types[m.type];
        longest_name = std::max(longest_name, m.name.size());
        longest_link = std::max(longest_link, m.link.size());
    }
    for (const char *t : {"-", "d", "l", "h"})
        EXPECT_GT(types[t], 0) << format << " has no entry of type " << t;
    if (format != "v7") {
        EXPECT_EQ(types["p"], 1);
    }
    // The 307-character path and the 150-character link target both exceed the 100-byte header
    // fields, so they get through only by way of long name headers.
    if (format == "gnu" || format == "oldgnu") {
        EXPECT_GT(longest_name, 300u);
        EXPECT_EQ(longest_link, 150u);
    }
    // Only the 216-character path is over 200 here, so this shows that prefix and name were
    // joined.
    if (format == "ustar") {
        EXPECT_GT(longest_name, 200u);
    }
    // 10240 stands for reading through the file; the other two go through memory. Blocks of 513
    // bytes are one longer than a record, so the record boundaries shift by one byte from block to
    // block.
    for (size_t block : {size_t{10240}, size_t{1}, size_t{513}}) {
        Listing got = block == 10240 ? list_file(archive) : list_bytes(read_file(archive), block);
        EXPECT_EQ(got.final_status, RAVLO_OK) << got.error;
        // Must stop the test on a mismatch, as the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(got.members.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(got.members[i], want[i]) << format << " block " << block;
    }
    Listing got = list_file(archive);
    // The two GNU variants share one name, and v7 is recognized as tar without being ustar.
    std::map<std::string, std::string> names = {{"ustar", "POSIX ustar format"},
                                                {"gnu", "GNU tar format"},
                                                {"oldgnu", "GNU tar format"},
                                                {"v7", "tar (non-POSIX)"}};
    EXPECT_EQ(got.format, names[format]);
}

INSTANTIATE_TEST_SUITE_P(Tar, GnuTarFormats, ::testing::Values("ustar", "gnu", "oldgnu", "v7"));

// ---- Crafted archives ----------------------------------------------------------------

TEST(TarNumbers, Base256AndOctalEdgeValues)
{
    TarHeader big("big", '0');
    big.base256(ravlo_tar::SIZE, int64_t{8} << 30); // 8 GiB: beyond 11 octal digits
    big.base256(ravlo_tar::MTIME, -1000);
    // Octal digits after blanks and a minus sign: 17 octal is 15, so the time is -15.
    TarHeader dash("dash", '0');
    dash.text(ravlo_tar::MTIME, "  -17");
    // The member with the huge size comes last, since the listing stops when its data is missing.
    std::string bytes = dash.record() + big.record();
    Listing l = list_bytes(bytes);
    ASSERT_EQ(l.members.size(), 2u);
    EXPECT_EQ(l.members[0].mtime, -15);
    // The member is present although its data failed, because list_archive keeps a member whose
    // read ends in an error.
    EXPECT_EQ(l.members[1].size, int64_t{8} << 30);
    EXPECT_EQ(l.members[1].mtime, -1000);
    // The data is not there: reading it finds the end.
    EXPECT_EQ(l.final_status, RAVLO_FATAL);
    EXPECT_EQ(l.error, "Truncated tar archive");
}

// A negative size makes no sense, and INT64_MAX cannot be rounded up to a multiple of 512 without
// overflowing 64 bits. Both must be refused at the header, before any data is asked for.
TEST(TarNumbers, ImpossibleSizesAreRefused)
{
    for (int64_t size : {int64_t{-1}, INT64_MAX}) {
        TarHeader h("neg", '0');
        h.base256(ravlo_tar::SIZE, size);
        Listing l = list_bytes(h.record() + tar_end());
        EXPECT_EQ(l.final_status, RAVLO_FATAL);
        EXPECT_EQ(l.error, "Invalid size in tar header");
    }
}

TEST(TarHeaders, ChecksumsSignedAndDamaged)
{
    // Three bytes of the name are above 127. Summed as signed chars each counts 256 less, so the
    // signed checksum is 768 below the unsigned one. The last byte is not valid UTF-8 either, and
    // the name must come back unchanged.
    std::string name = "caf\xc3\xa9-\xff";
    std::string ok = TarHeader(name, '0', 3).record(true) + tar_body("abc");
    TarHeader bad("bad", '0');
    std::string damaged = bad.record();
    damaged[0] = 'B'; // checksum no longer matches
    std::string archive = damaged + ok + tar_end();

    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_tar(a);
    // Start on the good header so the format is chosen, then meet damage.
    std::string stream = ok + damaged + ok + tar_end();
    ASSERT_EQ(ravlo_read_open_memory(a, stream.data(), stream.size()), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
    EXPECT_EQ(std::string(ravlo_entry_pathname(e)), name);
    // Also passes over the three data bytes of the first member, which were never read. The damage
    // costs one RAVLO_RETRY, after which the next call resumes at the good header.
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_RETRY);
    EXPECT_STREQ(ravlo_error_string(a), "Damaged tar archive");
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
    char buf[10];
    EXPECT_EQ(ravlo_read_data(a, buf, sizeof buf), 3);
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF);
    ravlo_read_finish(a);
}

// A damaged stretch (a broken header and the data after it, say) is passed
// over in one step: one warning, however many records it spans, and the
// member after it is read whole; even when the source hands out one byte
// at a time.
TEST(TarHeaders, OneWarningPerDamagedStretch)
{
    // Damage stands once between two members and once before the end marker, so the reader must
    // find its way back both to a header and to the end.
    std::string good = TarHeader("good", '0', 3).record() + tar_body("abc");
    std::string garbage(7 * 512, 'g');
    garbage[100] = '\0';
    std::string stream = good + garbage + good + garbage + tar_end();
    for (size_t block : {size_t{0}, size_t{1}}) {
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_format_tar(a);
        ASSERT_EQ(ravlo_read_open_memory2(a, stream.data(), stream.size(), block), RAVLO_OK);
        struct ravlo_entry *e;
        std::vector<int> results;
        int r;
        // Stops at RAVLO_FATAL as well, so a reader that gives up shows as a failed check below
        // and not as an endless loop.
        while ((r = ravlo_read_next_header(a, &e)) != RAVLO_EOF && r != RAVLO_FATAL)
            results.push_back(r);
        EXPECT_EQ(results, (std::vector<int>{RAVLO_OK, RAVLO_RETRY, RAVLO_OK, RAVLO_RETRY}));
        EXPECT_EQ(r, RAVLO_EOF);
        ravlo_read_finish(a);
    }
}

// Runs each ending through several block sizes, as the verdict must not depend on how the bytes
// arrive. Ending after a complete member without the marker is accepted; ending inside a header or
// data is not. Cutting at 514 leaves the 512-byte header and two of the five data bytes. The
// "\x01" literal is split from "BD001" because B and D are hex digits and would be read as part of
// the escape.
TEST(TarHeaders, EndsAndTruncation)
{
    std::string one = TarHeader("a", '0', 5).record() + tar_body("hello");
    struct Case {
        const char *what;
        std::string bytes;
        int status;
        const char *error;
        size_t members;
    } cases[] = {
        {"only the end marker", tar_end(), RAVLO_OK, "", 0},
        {"zeros to a whole record", std::string(10240, '\0'), RAVLO_OK, "", 0},
        // Zeros and then other data are no empty archive: here an ISO 9660
        // image whose volume descriptor is damaged.
        {"zeros, then data", std::string(32768, '\0') + "\x01" "BD001\x01", RAVLO_FATAL,
         "Unrecognized archive format", 0},
        {"a zero record, then data", std::string(520, '\0') + "data", RAVLO_FATAL,
         "Unrecognized archive format", 0},
        {"no end marker", one, RAVLO_OK, "", 1},
        {"cut inside a header", one + TarHeader("b").record().substr(0, 100), RAVLO_FATAL,
         "Truncated tar archive", 1},
        {"cut inside data", one.substr(0, 514), RAVLO_FATAL, "Truncated tar archive", 1},
    };
    for (const Case &c : cases) {
        // 17: the record reaches the reader in pieces, through the copy
        // buffer, which looking further ahead then grows.
        for (size_t block : {size_t{0}, size_t{1}, size_t{17}}) {
            Listing l = list_bytes(c.bytes, block);
            EXPECT_EQ(l.final_status, c.status) << c.what;
            EXPECT_EQ(l.error, c.error) << c.what;
            EXPECT_EQ(l.members.size(), c.members) << c.what;
        }
    }
    // An archive with no member shows no particular variant, so it goes by the plain name.
    EXPECT_EQ(list_bytes(tar_end()).format, "tar");
}

TEST(TarHeaders, ZeroRecordsWithTheTarReaderAlone)
{
    // No other bidder has grown the look-ahead before: the tar bid's own
    // look past the first record moves it (it was once judged after that,
    // through the freed buffer).
    struct Case {
        std::string bytes;
        int status;
        const char *error;
    };
    // 943 zeros are one record and 431 bytes of a second, which still counts as an empty archive.
    // In the other case the first byte that is not zero lies at offset 520, past the first record,
    // so looking at that record alone would accept it.
    const Case cases[] = {
        {std::string(943, '\0'), RAVLO_OK, ""},
        {std::string(520, '\0') + "data", RAVLO_FATAL, "Unrecognized archive format"},
    };
    for (const Case &c : cases) {
        struct ravlo *a = ravlo_read_new();
        ASSERT_EQ(ravlo_read_support_format_tar(a), RAVLO_OK);
        // 37 does not divide 512, so no record ever arrives in one piece.
        ASSERT_EQ(ravlo_read_open_memory2(a, c.bytes.data(), c.bytes.size(), 37), RAVLO_OK);
        Listing l = list_archive(a);
        ravlo_read_finish(a);
        EXPECT_EQ(l.final_status, c.status);
        EXPECT_EQ(l.error, c.error);
        EXPECT_TRUE(l.members.empty());
    }
}

TEST(TarHeaders, SkippedDataOfATruncatedArchiveIsReportedToo)
{
    TempDir dir;
    std::string path = dir / "cut.tar";
    // The header promises 100000 bytes and 20480 follow. Nothing reads them, so the shortage can
    // only come to light when the next header is asked for and the data is skipped.
    write_file(path, TarHeader("big", '0', 100000).record() + std::string(20480, 'x'));
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    ASSERT_EQ(ravlo_read_open_filename(a, path.c_str(), 10240), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_FATAL);
    // The message differs from the "Truncated tar archive" of a failed data read. Only part of the
    // text is looked for, as more may surround it.
    EXPECT_NE(std::string(ravlo_error_string(a)).find("Truncated input file"), std::string::npos)
        << ravlo_error_string(a);
    ravlo_read_finish(a);
}

TEST(TarHeaders, PrefixLinksAndTypes)
{
    TarHeader pre("file");
    pre.text(ravlo_tar::PREFIX, "usr/share");
    // The prefix already ends in a slash, so joining must not add a second one: the result is
    // usr/file.
    TarHeader pre_slash("file");
    pre_slash.text(ravlo_tar::PREFIX, "usr/");
    // A regular file type with a trailing slash in the name is how old archives mark a directory.
    TarHeader dir_as_file("dir/", '0');
    // No data follows this header. Were its 1024 bytes believed, two records would be skipped: the
    // next header, gd, and its body.
    TarHeader dir5("d5", '5', 1024); // the size of a directory means nothing
    // Unlike type 5, this directory type does carry data, which must be both readable and passed
    // over correctly.
    TarHeader gnudir("gd", 'D', 3);
    TarHeader hard("h", '1', 5);
    hard.text(ravlo_tar::LINKNAME, "a");
    std::string bytes = pre.record() + pre_slash.record() + dir_as_file.record() + dir5.record() +
                        gnudir.record() + tar_body("abc") + hard.record() +
                        TarHeader("after").record() + tar_end();
    Listing l = list_bytes(bytes, 1);
    ASSERT_EQ(l.final_status, RAVLO_OK) << l.error;
    // Seven members means that no size was wrongly followed into a later header and no body was
    // taken for one.
    ASSERT_EQ(l.members.size(), 7u);
    EXPECT_EQ(l.members[0].name, "usr/share/file");
    EXPECT_EQ(l.members[1].name, "usr/file");
    EXPECT_EQ(l.members[2].type, "d");
    EXPECT_EQ(l.members[3].type, "d");
    EXPECT_EQ(l.members[3].size, 0);
    EXPECT_EQ(l.members[4].type, "d");
    EXPECT_EQ(l.members[4].data, "abc");
    // A valid header follows right after the hard link: it has no data.
    EXPECT_EQ(l.members[5].type, "h");
    EXPECT_EQ(l.members[5].size, 0);
    EXPECT_EQ(l.members[5].link, "a");
    EXPECT_EQ(l.members[6].name, "after");
}

// The counterpart of the hard link in PrefixLinksAndTypes: there a header follows at once and the
// size is dropped, here the five bytes follow and must be delivered as data.
TEST(TarHeaders, PaxHardLinkKeepsItsData)
{
    std::string pax = pax_record("mtime", "1");
    TarHeader x("PaxHeaders/h", 'x', pax.size());
    TarHeader hard("h", '1', 5);
    hard.text(ravlo_tar::LINKNAME, "a");
    std::string bytes = x.record() + tar_body(pax) + hard.record() + tar_body("12345") + tar_end();
    Listing l = list_bytes(bytes);
    ASSERT_EQ(l.members.size(), 1u);
    EXPECT_EQ(l.members[0].data, "12345");
}

TEST(TarHeaders, LongNamesAndTooManySpecialHeaders)
{
    std::string long_name(2000, 'n');
    // The size counts the terminating zero, 2001 bytes in all, so the name spreads over four
    // records. It must not show up in the name read back.
    TarHeader L("././@LongLink", 'L', long_name.size() + 1);
    // Both special headers describe the same member: L replaces its name, K its link target, and
    // their order does not tie them to each other.
    TarHeader K("././@LongLink", 'K', 5);
    TarHeader sym("short", '2');
    sym.gnu();
    std::string bytes = L.record() + tar_body(long_name + '\0') + K.record() + tar_body("targ") +
                        sym.record() + tar_end();
    Listing l = list_bytes(bytes, 1);
    ASSERT_EQ(l.members.size(), 1u) << l.error;
    EXPECT_EQ(l.members[0].name, long_name);
    EXPECT_EQ(l.members[0].link, "targ");
    EXPECT_EQ(l.members[0].type, "l");

    // Long names in a row: the later one wins, however many there are; a
    // member behind more special headers than any writer makes is refused
    // rather than listed as what no header described.
    for (int count : {33, 1025}) {
        // Each name is the last digit of its index. With 33 headers the last index is 32, so "2"
        // must win; with 1025 the chain is refused before any member is listed.
        std::string chain;
        for (int i = 0; i < count; ++i)
            chain += TarHeader("././@LongLink", 'L', 2).record() + tar_body(std::to_string(i % 10));
        chain += TarHeader("file").record() + tar_end();
        Listing chained = list_bytes(chain);
        if (count == 33) {
            ASSERT_EQ(chained.members.size(), 1u) << chained.error;
            EXPECT_EQ(chained.members[0].name, "2");
            EXPECT_EQ(chained.final_status, RAVLO_OK) << chained.error;
        } else {
            EXPECT_TRUE(chained.members.empty());
            EXPECT_EQ(chained.final_status, RAVLO_FATAL);
            EXPECT_EQ(chained.error, "Too many special headers");
        }
    }
}

TEST(TarHeaders, SpecialHeaderLimits)
{
    // Claims 2 MiB but carries none of it. The error must name the size, which shows that the
    // limit is checked before the data is missed.
    TarHeader huge("././@LongLink", 'L', 2 * 1048576);
    Listing l = list_bytes(huge.record() + tar_end());
    EXPECT_EQ(l.final_status, RAVLO_FATAL);
    EXPECT_EQ(l.error, "Special header too large");

    // A special header with nothing after it.
    l = list_bytes(TarHeader("././@LongLink", 'L', 2).record() + tar_body("x") + tar_end());
    EXPECT_EQ(l.final_status, RAVLO_FATAL);
    EXPECT_EQ(l.error, "Damaged tar archive");
}

TEST(TarHeaders, ArchiveOfOnlyALabelOrGlobalHeaderEndsCleanly)
{
    // What GNU tar writes for "tar -c -V label" with no files, and python's
    // tarfile for an empty pax archive with global headers.
    TarHeader label("label", 'V');
    label.gnu();
    // A pax record's length counts itself: two digits, a blank, the eight characters of "comment="
    // and the newline make 12.
    std::string global = "12 comment=\n";
    struct ravlo_entry *e;
    // The temporary list lives until the loop ends, so the pointer given to the open call stays
    // valid while the archive is read.
    for (const std::string &bytes :
         {label.record() + tar_end(), TarHeader("pax_global_header", 'g', global.size()).record() +
                                          tar_body(global) + tar_end()}) {
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_format_all(a);
        ASSERT_EQ(ravlo_read_open_memory(a, bytes.data(), bytes.size()), RAVLO_OK);
        EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF);
        // The end must leave no trace of an error: the header was used up without describing a
        // member, and that is not a fault for these two types.
        EXPECT_EQ(ravlo_errno(a), 0);
        EXPECT_STREQ(ravlo_error_string(a), "(Empty error message)");
        ravlo_read_finish(a);
    }
    struct ravlo *a;

    // A long name with nothing after it still describes a missing entry.
    std::string cut = TarHeader("././@LongLink", 'L', 2).record() + tar_body("x") + tar_end();
    a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    ASSERT_EQ(ravlo_read_open_memory(a, cut.data(), cut.size()), RAVLO_OK);
    // The same end marker that closed the archives above is an error here, because a long name
    // belongs to the member after it and a label or global header does not.
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(a), "Damaged tar archive");
    ravlo_read_finish(a);
}

} // namespace
