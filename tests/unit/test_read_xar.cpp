// The xar reader and its table-of-contents parser: archives crafted by our
// script with every encoding, checksum and kind of member, read whole and
// one byte at a time; damaged and hostile archives; the XML parser's
// refusal to load or substitute entities.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"
#include "support/xar_craft.h"

using namespace ravlo_test;

namespace {

// One entry copied out in full, so it can be checked after the handle is gone. A text field the
// entry lacks stays empty.
struct Member {
    std::string name, hardlink, symlink, uname, gname, fflags;
    mode_t mode = 0;
    int64_t size = 0;
    unsigned nlink = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    time_t mtime = 0;
    int64_t ino = 0;
    dev_t dev = 0, rdevmajor = 0, rdevminor = 0;
    std::map<std::string, std::string> xattrs;
    std::string data;
    // Data blocks that held at least one byte; shows whether the data came in one piece or
    // several.
    size_t blocks = 0;
};

// The members are kept along with the failure, so a test can tell how far the reader got.
struct ReadResult {
    std::vector<Member> members;
    int status = RAVLO_OK; // the first failure, or RAVLO_EOF at a clean end
    std::string error;
    std::string format_name;
};

// Reads every member and its data; stops at the first status that is not
// OK (WARN included), keeping it and its message.
ReadResult read_xar(const std::string &bytes, size_t read_size = 0)
{
    ReadResult result;
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    // The reader works on the caller's bytes, which therefore have to outlive the handle; here
    // they do, as it is finished before the return.
    EXPECT_EQ(ravlo_read_open_memory2(a, bytes.data(), bytes.size(), read_size), RAVLO_OK);
    for (;;) {
        struct ravlo_entry *e = nullptr;
        int r = ravlo_read_next_header(a, &e);
        // Leaves before a Member is made, so an entry whose header gives a warning is not among
        // the members. That is why the damaged attribute cases expect none.
        if (r != RAVLO_OK) {
            result.status = r;
            break;
        }
        Member m;
        m.name = ravlo_entry_pathname(e);
        // A null result means the entry has no such text, and a std::string cannot be assigned
        // from null; the same goes for the four below.
        if (const char *h = ravlo_entry_hardlink(e))
            m.hardlink = h;
        if (const char *s = ravlo_entry_symlink(e))
            m.symlink = s;
        if (const char *u = ravlo_entry_uname(e))
            m.uname = u;
        if (const char *g = ravlo_entry_gname(e))
            m.gname = g;
        if (const char *f = ravlo_entry_fflags_text(e))
            m.fflags = f;
        m.mode = ravlo_entry_mode(e);
        m.size = ravlo_entry_size(e);
        m.nlink = ravlo_entry_nlink(e);
        m.uid = ravlo_entry_uid(e);
        m.gid = ravlo_entry_gid(e);
        m.mtime = ravlo_entry_mtime(e);
        m.ino = ravlo_entry_ino64(e);
        m.dev = ravlo_entry_dev(e);
        m.rdevmajor = ravlo_entry_rdevmajor(e);
        m.rdevminor = ravlo_entry_rdevminor(e);
        const char *name;
        const void *value;
        size_t size;
        // The iteration has to be rewound before the first call to next.
        ravlo_entry_xattr_reset(e);
        // Values are copied by their size, since they may hold zero bytes.
        while (ravlo_entry_xattr_next(e, &name, &value, &size) == RAVLO_OK)
            m.xattrs[name] = std::string(static_cast<const char *>(value), size);
        const void *block;
        int64_t offset;
        // r is used again here, so after the loop it tells how the data ended and no longer how
        // the header went.
        while ((r = ravlo_read_data_block(a, &block, &size, &offset)) == RAVLO_OK) {
            // Each block must start where the one before it stopped: no gap and no overlap.
            EXPECT_EQ(offset, static_cast<int64_t>(m.data.size()));
            m.data.append(static_cast<const char *>(block), size);
            // Adds 1 or 0, so empty blocks do not count.
            m.blocks += size > 0;
        }
        // Added before the status is looked at, so a member whose data fails is counted, with the
        // data that came before the failure.
        result.members.push_back(m);
        // RAVLO_EOF here is only the end of this member's data, and the loop goes on to the next
        // header.
        if (r != RAVLO_EOF) {
            result.status = r;
            break;
        }
    }
    // Error text and format name are copied before the finish, as both belong to the handle.
    if (const char *err = ravlo_error_string(a))
        result.error = err;
    if (const char *f = ravlo_format_name(a))
        result.format_name = f;
    ravlo_read_finish(a);
    return result;
}

// Gives the first member of that name, or null. The pointer goes into r.members, so it is good
// only while that result exists.
const Member *find(const ReadResult &r, const std::string &name)
{
    for (const Member &m : r.members)
        if (m.name == name)
            return &m;
    return nullptr;
}

// A count of 0 gives an empty string.
std::string repeated(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// ---- One archive with every encoding and kind of member ---------------------------

// Data beyond the 32 KiB decode buffer and beyond one look-ahead block.
const std::string LINE = "the quick brown fox jumps over the lazy dog 0123456789\n";
// Must equal the "repeat" of big-stored and gzip.txt in the description. LINE has 55 bytes, so
// each of the two holds 110000, well past 32768.
constexpr size_t LINES = 2000;

// Describes the archive as JSON for the crafting script. The links name their original by number:
// counting files from 1 in the order written, "orig" is the 11th, so a file added or removed
// before it changes the 11 in both links. The order of the files is also the order of the expected
// list in the test below.
std::string full_description(const std::string &toc_checksum)
{
    // A raw line end cannot stand inside a JSON string. LINE therefore goes in without its last
    // character, and the \n after it, which the raw literal leaves alone, is read by the script as
    // an escape.
    return R"({"toc_checksum": ")" + toc_checksum + R"(", "files": [
 {"name": "top", "type": "directory", "mode": "0750", "uid": 1000, "user": "alice",
  "gid": 100, "group": "staff", "mtime": "2010-06-01T12:30:00Z", "children": [
   {"name": "stored.txt", "data": "plain stored bytes\n", "mode": "0644"},
   {"name": "big-stored", "data": ")" + LINE.substr(0, LINE.size() - 1) + R"(\n", "repeat": 2000},
   {"name": "gzip.txt", "data": ")" + LINE.substr(0, LINE.size() - 1) + R"(\n", "repeat": 2000,
    "encoding": "gzip", "mode": "0600"},
   {"name": "bzip2.txt", "data": "bzip2 bytes\n", "encoding": "bzip2", "checksum": "md5"},
   {"name": "xz.txt", "data": "xz bytes\n", "encoding": "xz"},
   {"name": "lzma.txt", "data": "lzma bytes\n", "encoding": "lzma", "checksum": "md5"},
   {"name": "sub1", "type": "directory", "mode": "0755"},
   {"name": "sub2", "type": "directory", "mode": "0700", "children": [
     {"name": "inner", "data": "deep\n"}]},
   {"name": "orig", "data": "linked content\n", "link": "original", "inode": 77},
   {"name": "link1", "type": "hardlink", "link": 11},
   {"name": "link2", "type": "hardlink", "link": 11},
   {"name": "sym", "type": "symlink", "symlink": "stored.txt"},
   {"name": "chr", "type": "character special", "mode": "0666", "device": {"major": 1, "minor": 3}},
   {"name": "blk", "type": "block special", "mode": "0660", "device": {"major": 7, "minor": 2}},
   {"name": "fifo", "type": "fifo", "mode": "0600"},
   {"name": "attrs", "data": "with attributes\n", "ea": [
     {"id": 0, "name": "user.small", "data": "v1"},
     {"id": 1, "name": "user.zipped", "data": "0123456789abcdef", "repeat": 5000,
      "encoding": "gzip", "checksum": "md5"},
     {"id": 2, "name": "user.stored", "data": "S", "repeat": 40000}]},
   {"name": "caf\u00e9 & <co>", "name_base64": true, "data": "accent\n"},
   {"name": "flagged", "data": "f", "flags": ["UserImmutable", "SystemAppend"]},
   {"name": "nomode", "data": "n"},
   {"name": "nomodedir", "type": "directory", "user": "bob"}
 ]}]})";
}

// One run of the full archive: the checksum kind for its table of contents, and the bytes per
// read.
struct FullCase {
    const char *toc_checksum;
    size_t read_size;
};

// Needs no set-up of its own; it only carries the parameter.
class XarFullArchive : public ::testing::TestWithParam<FullCase> {};

TEST_P(XarFullArchive, EveryMemberListsWithItsDataAndChecksumsVerified)
{
    // Archives already crafted, kept by checksum kind, so cases that share one in the same process
    // run the script once: "sha1" is read both with size 0 and with size 1.
    static std::map<std::string, std::string> archives;
    // A new key gives an empty string, which marks an archive still to be crafted. Assigning
    // through the reference stores it in the map.
    std::string &bytes = archives[GetParam().toc_checksum];
    if (bytes.empty())
        bytes = craft_xar(full_description(GetParam().toc_checksum));
    ReadResult r = read_xar(bytes, GetParam().read_size);
    // Nothing below makes sense for a listing that stopped early, so this ends the test.
    ASSERT_EQ(r.status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.format_name, "xar");

    // The fields that are checked for every member; owners, links, devices and attributes are
    // checked by name further down.
    struct Expected {
        std::string name;
        mode_t mode;
        std::string data;
        unsigned nlink;
    };
    const std::string big = repeated(LINE, LINES);
    // A directory's link count is 2 plus its subdirectories, so sub2, which holds only a file, has
    // 2. The original and its two hard links each report 3, and the links carry no data. Members
    // described without a mode show the defaults: 0644 for files, 0755 for directories and 0777
    // for the symbolic link.
    const std::vector<Expected> expected = {
        {"top", RAVLO_IFDIR | 0750, "", 5}, // three subdirectories
        {"top/stored.txt", RAVLO_IFREG | 0644, "plain stored bytes\n", 1},
        {"top/big-stored", RAVLO_IFREG | 0644, big, 1},
        {"top/gzip.txt", RAVLO_IFREG | 0600, big, 1},
        {"top/bzip2.txt", RAVLO_IFREG | 0644, "bzip2 bytes\n", 1},
        {"top/xz.txt", RAVLO_IFREG | 0644, "xz bytes\n", 1},
        {"top/lzma.txt", RAVLO_IFREG | 0644, "lzma bytes\n", 1},
        {"top/sub1", RAVLO_IFDIR | 0755, "", 2},
        {"top/sub2", RAVLO_IFDIR | 0700, "", 2},
        {"top/sub2/inner", RAVLO_IFREG | 0644, "deep\n", 1},
        {"top/orig", RAVLO_IFREG | 0644, "linked content\n", 3},
        {"top/link1", RAVLO_IFREG | 0644, "", 3},
        {"top/link2", RAVLO_IFREG | 0644, "", 3},
        {"top/sym", RAVLO_IFLNK | 0777, "", 1},
        {"top/chr", RAVLO_IFCHR | 0666, "", 1},
        {"top/blk", RAVLO_IFBLK | 0660, "", 1},
        {"top/fifo", RAVLO_IFIFO | 0600, "", 1},
        {"top/attrs", RAVLO_IFREG | 0644, "with attributes\n", 1},
        {"top/caf\u00e9 & <co>", RAVLO_IFREG | 0644, "accent\n", 1},
        {"top/flagged", RAVLO_IFREG | 0644, "f", 1},
        {"top/nomode", RAVLO_IFREG | 0644, "n", 1},
        {"top/nomodedir", RAVLO_IFDIR | 0755, "", 2},
    };
    // The loop indexes both lists with the same i, so a difference in length has to stop the test
    // here.
    ASSERT_EQ(r.members.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Member &m = r.members[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(m.name, expected[i].name); // delivered in id order
        EXPECT_EQ(m.mode, expected[i].mode);
        EXPECT_EQ(m.data, expected[i].data);
        EXPECT_EQ(m.nlink, expected[i].nlink);
    }
    const Member *top = find(r, "top");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->uid, 1000u);
    EXPECT_EQ(top->uname, "alice");
    EXPECT_EQ(top->gid, 100u);
    EXPECT_EQ(top->gname, "staff");
    // 2010-06-01T12:30:00Z in seconds since 1970: midnight of that day is 1275350400, and 12 h 30
    // min add 45000.
    EXPECT_EQ(top->mtime, 1275395400);

    // A hard link names the full path of its original, though the table of contents only gives a
    // number.
    EXPECT_EQ(find(r, "top/link1")->hardlink, "top/orig");
    EXPECT_EQ(find(r, "top/link2")->hardlink, "top/orig");
    // The original itself is an ordinary member and must not point at anything.
    EXPECT_EQ(find(r, "top/orig")->hardlink, "");
    // The inode number comes from the description, not from the file's id, which is 11.
    EXPECT_EQ(find(r, "top/orig")->ino, 77);
    EXPECT_EQ(find(r, "top/sym")->symlink, "stored.txt");
    EXPECT_EQ(find(r, "top/chr")->rdevmajor, 1u);
    EXPECT_EQ(find(r, "top/chr")->rdevminor, 3u);
    EXPECT_EQ(find(r, "top/blk")->rdevmajor, 7u);
    EXPECT_EQ(find(r, "top/blk")->rdevminor, 2u);
    // The xar names UserImmutable and SystemAppend come out as the library's own flag names,
    // joined with a comma.
    EXPECT_EQ(find(r, "top/flagged")->fflags, "uimmutable,sappend");

    const Member *attrs = find(r, "top/attrs");
    ASSERT_NE(attrs, nullptr);
    // The three cover a short value, a compressed one that unpacks to 16 * 5000 = 80000 bytes, and
    // a stored one of 40000. The last two are longer than 32 KiB, so they cannot pass in one
    // decode buffer.
    std::map<std::string, std::string> xattrs = {
        {"user.small", "v1"},
        {"user.zipped", repeated("0123456789abcdef", 5000)},
        {"user.stored", std::string(40000, 'S')},
    };
    EXPECT_EQ(attrs->xattrs, xattrs);

    // Stored bytes all in the look-ahead at once come out as one block.
    if (GetParam().read_size == 0) {
        // With 1 or 7 bytes per read the number of blocks follows from the reads, so it is not
        // checked there.
        EXPECT_EQ(find(r, "top/big-stored")->blocks, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(ChecksumsAndReadSizes, XarFullArchive,
                         ::testing::Values(FullCase{"sha1", 0}, FullCase{"md5", 0},
                                           FullCase{"sha1", 1}, FullCase{"none", 7}));

// ---- Damaged and hostile archives -----------------------------------------------------

struct DamageCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores. The test also finds its archive by it.
    const char *label;
    // JSON for the crafting script; the keys that damage the archive stand beside the files or
    // inside one of them.
    std::string description;
    int status;          // the first status that is not OK
    const char *message; // the error; with a '*' at the end, how it begins
    // Counted as read_xar does: a failure in a member's data includes that member, while one
    // raised with its header, a warning too, does not.
    size_t members;      // headers read before or with the failure
};

// The result is put inside a JSON string. Its quotes therefore carry a backslash, which the raw
// literal keeps and the script's JSON parser takes away; XML passed in as `files` has to be
// written the same way.
std::string toc(const std::string &files)
{
    return R"(<?xml version=\"1.0\"?><xar><toc>)" + files + R"(</toc></xar>)";
}

// The smallest useful archive, for cases where the damage lies outside the files. It has no
// braces, so that a case can put its own keys in front.
const std::string ONE = R"("files": [{"name": "a", "data": "abc"}])";

// The status tells how far the damage reaches. A wrong checksum or unknown encoding of one member
// is RAVLO_FAILED, a bad extended attribute only RAVLO_WARN, and a broken table of contents or a
// wrong size RAVLO_FATAL. Size cases shift the declared value: "abcdef" has 6 bytes, so a
// size_delta of -2 declares 4 and the data decodes too long. The md5 text of 30 digits is the true
// sum of "abc" less its last byte, so a matching beginning must not pass.
const std::vector<DamageCase> &damage_cases()
{
    static const std::vector<DamageCase> cases = {
        DamageCase{"toc_sha1", R"({"bad_toc_checksum": true, )" + ONE + "}", RAVLO_FATAL,
                   "Sumcheck error", 0},
        DamageCase{"toc_md5", R"({"toc_checksum": "md5", "bad_toc_checksum": true, )" + ONE + "}",
                   RAVLO_FATAL, "Sumcheck error", 0},
        DamageCase{"archived_sum",
                   R"({"files": [{"name": "a", "data": "abc", "encoding": "gzip", "bad_archived": true},
                                  {"name": "b", "data": "next"}]})",
                   RAVLO_FAILED, "Sumcheck error", 1},
        DamageCase{"extracted_sum_md5",
                   R"({"files": [{"name": "a", "data": "abc", "checksum": "md5", "bad_extracted": true}]})",
                   RAVLO_FAILED, "Sumcheck error", 1},
        DamageCase{"extracted_sum_upper_case_style",
                   R"({"files": [{"name": "a", "data": "abc", "checksum": "SHA1", "bad_extracted": true}]})",
                   RAVLO_FAILED, "Sumcheck error", 1},
        DamageCase{"md5_text_of_15_bytes",
                   R"({"files": [{"name": "a", "data": "abc", "checksum": "md5",
                                  "checksum_text": "900150983cd24fb0d6963f7d28e17f"}]})",
                   RAVLO_FAILED, "Sumcheck error", 1},
        DamageCase{"attribute_sum",
                   R"({"files": [{"name": "a", "data": "abc",
                                  "ea": [{"name": "user.x", "data": "v", "bad_extracted": true},
                                         {"name": "user.y", "data": "w", "bad_archived": true}]}]})",
                   RAVLO_WARN, "Sumcheck error", 0},
        DamageCase{"attribute_too_large",
                   R"({"files": [{"name": "a", "data": "abc",
                                  "ea": [{"name": "user.x", "data": "v", "size_delta": 67108864}]}]})",
                   RAVLO_WARN, "Extended attribute user.x too large", 0},
        DamageCase{"path_too_long",
                   R"({"files": [{"name": "d", "type": "directory", "children": [{"name": ")" +
                       std::string(65536, 'n') + R"(", "data": "abc"}]}]})",
                   RAVLO_FATAL, "Pathname in xar TOC too long", 0},
        DamageCase{"toc_declared_longer", R"({"toc_length_delta": 1, )" + ONE + "}", RAVLO_FATAL,
                   "TOC uncompressed size error", 0},
        DamageCase{"toc_declared_shorter", R"({"toc_length_delta": -1, )" + ONE + "}",
                   RAVLO_FATAL, "TOC uncompressed size error", 0},
        DamageCase{"toc_beyond_ceiling", R"({"toc_length_delta": 67108864, )" + ONE + "}",
                   RAVLO_FATAL, "xar TOC too large (*", 0},
        DamageCase{"decodes_longer_than_size",
                   R"({"files": [{"name": "a", "data": "abcdef", "encoding": "xz", "size_delta": -2}]})",
                   RAVLO_FATAL, "Decompressed size error", 1},
        DamageCase{"decodes_shorter_than_size",
                   R"({"files": [{"name": "a", "data": "abcdef", "encoding": "bzip2", "size_delta": 1}]})",
                   RAVLO_FATAL, "Decompressed size error", 1},
        DamageCase{"stored_longer_than_size",
                   R"({"files": [{"name": "a", "data": "abcdef", "size_delta": -1}]})", RAVLO_FATAL,
                   "Decompressed size error", 1},
        DamageCase{"size_without_stored_bytes",
                   R"({"toc_checksum": "none", "toc_xml": ")" +
                       toc(R"(<file id=\"1\"><name>a</name><data><length>0</length><size>5</size></data></file>)") +
                       R"("})",
                   RAVLO_FATAL, "Decompressed size error", 1},
        DamageCase{"data_behind_read_position",
                   R"({"heap_reverse": true, "files": [{"name": "a", "data": "first"},
                                                       {"name": "b", "data": "second"}]})",
                   RAVLO_FAILED, "Cannot seek.", 2},
        DamageCase{"negative_offset",
                   R"({"toc_checksum": "none", "toc_xml": ")" +
                       toc(R"(<file id=\"1\"><name>a</name><data><length>3</length><offset>-5</offset><size>3</size></data></file>)") +
                       R"("})",
                   RAVLO_FATAL, "Negative length, offset or size in xar TOC", 0},
        DamageCase{"unsupported_encoding",
                   R"({"toc_checksum": "none", "toc_xml": ")" +
                       toc(R"(<file id=\"1\"><name>a</name><data><length>3</length><offset>0</offset><size>3</size><encoding style=\"application/zstd\"/></data></file>)") +
                       R"("})",
                   RAVLO_FAILED, "Unsupported xar encoding", 1},
        DamageCase{"truncated_heap",
                   R"({"truncate": 2, "files": [{"name": "a", "data": "abcdef"}]})", RAVLO_FATAL,
                   "Truncated archive file", 1},
        DamageCase{"truncated_toc", R"({"truncate": 40, )" + ONE + "}", RAVLO_FATAL,
                   "Truncated archive file", 0},
        DamageCase{"malformed_xml",
                   R"({"toc_checksum": "none", "toc_xml": "<xar><toc><file id=\"1\"></toc></xar>"})",
                   RAVLO_FATAL, "XML Parsing error: Opening and ending tag mismatch*", 0},
        DamageCase{"version_2", R"({"version": 2, )" + ONE + "}", RAVLO_FATAL,
                   "Unrecognized archive format", 0}};
    // Every call returns this same list, so positions in it can be matched with positions in the
    // list of archives.
    return cases;
}

class XarDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(XarDamage, IsReportedWithItsStatus)
{
    // All the archives are crafted in one call the first time a case runs in this process, instead
    // of once per case. They keep the order of damage_cases(), which makes the index found below
    // valid for both.
    static const std::vector<std::string> archives = [] {
        std::vector<std::string> descriptions;
        for (const DamageCase &c : damage_cases())
            descriptions.push_back(c.description);
        return craft_xars(descriptions);
    }();
    const DamageCase &c = GetParam();
    size_t index = 0;
    // Compares pointers, not text. The parameter is a copy of an entry of this same list and
    // carries the same label pointer, so the search always ends; a case from anywhere else would
    // not be found.
    while (damage_cases()[index].label != c.label)
        ++index;
    // Status, message and number of members must not depend on how the input is split into reads.
    for (size_t read_size : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(read_size);
        ReadResult r = read_xar(archives[index], read_size);
        EXPECT_EQ(r.status, c.status) << r.error;
        // As a view it can lose the final '*' without a copy: "xar TOC too large (*" is compared
        // as "xar TOC too large (", which leaves the rest of the message open. A text without '*'
        // has to match exactly.
        std::string_view want = c.message;
        if (want.ends_with('*'))
            EXPECT_TRUE(r.error.starts_with(want.substr(0, want.size() - 1))) << r.error;
        else
            EXPECT_EQ(r.error, want);
        // Tells apart a failure with the right message that comes one member too early or too
        // late.
        EXPECT_EQ(r.members.size(), c.members);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, XarDamage, ::testing::ValuesIn(damage_cases()),
                         [](const ::testing::TestParamInfo<DamageCase> &info) {
                             // Names each test after its label instead of its index, so cases can
                             // be added in the middle without renaming the others.
                             return std::string(info.param.label);
                         });

// ---- The table-of-contents parser -------------------------------------------------------

// One TOC (no data), a file per behaviour.
TEST(XarToc, ParsesNamesTypesNumbersAndTimesAsWritten)
{
    // The pieces join into one string of XML. Each file is told from the others by its name, so an
    // expectation below can pick it out, and the ids decide the order in which they come back.
    std::string files =
        // Ids 3, 1, 2: delivered 1, 2, 3.
        R"(<file id=\"3\"><name>third</name><type>file</type><mode>644</mode></file>)"
        R"(<file id=\"1\"><name>first</name><type>file</type></file>)"
        R"(<file id=\"2\"><name>second</name><type>file</type></file>)"
        // A directory of nothing but name and type is not delivered; its
        // child is, under its path.
        R"(<file id=\"10\"><name>bare</name><type>directory</type>)"
        R"(<file id=\"11\"><name>child</name><type>file</type></file></file>)"
        R"(<file id=\"12\"><name>dir</name><type>dir</type><mode>755</mode></file>)"
        // An unknown element with children is passed over whole.
        R"(<file id=\"13\"><name>unknown</name><foo><name>not-this</name><bar>x</bar></foo>)"
        R"(<type>symlink</type><link>target</link></file>)"
        R"(<file id=\"14\"><name>acl</name><acl><appleextended>!#acl</appleextended></acl>)"
        R"(<mode>600</mode><uid>42</uid></file>)"
        R"(<file id=\"15\"><name enctype=\"base64\">aGVsbG8=</name></file>)"
        R"(<file id=\"16\"><name>badtime</name><mtime>2010-13-01T12:30:00Z</mtime></file>)"
        R"(<file id=\"17\"><name>huge</name><uid>99999999999999999999999</uid>)"
        R"(<inode>99999999999999999999999</inode><gid>-5</gid></file>)"
        // Text in pieces, around an unknown element, a CDATA section and
        // the predefined entities.
        R"(<file id=\"18\"><name>a<!-- c -->b<x>skipped</x><![CDATA[<c>]]>&amp;d</name></file>)"
        R"(<file id=\"19\"><name>ext2</name><ext2><NoDump/><Journaled/></ext2></file>)"
        R"(<file id=\"20\"><name>hardlink-word</name><type>hardlink</type><mode>1755</mode></file>)";
    // The XML is handed to the script as it stands, with no checksum over the table of contents.
    ReadResult r = read_xar(craft_xar(R"({"toc_checksum": "none", "toc_xml": ")" + toc(files) + R"("})"));
    ASSERT_EQ(r.status, RAVLO_EOF) << r.error;

    std::vector<std::string> names;
    for (const Member &m : r.members)
        names.push_back(m.name);
    // In order of id, not as written. "bare" (id 10) is missing while its child (11) keeps the
    // path through it. The name inside the unknown element has not replaced "unknown", and the
    // broken pieces of id 18 have joined into "ab<c>&d".
    const std::vector<std::string> expected_names = {
        "first", "second", "third", "bare/child", "dir", "unknown", "acl", "hello",
        "badtime", "huge", "ab<c>&d", "ext2", "hardlink-word"};
    EXPECT_EQ(names, expected_names);

    // The type may be written "dir" as well as "directory", and the digits of the mode are octal.
    EXPECT_EQ(find(r, "dir")->mode, mode_t{RAVLO_IFDIR | 0755});
    // Only the type bits are compared, as this file gives no mode.
    EXPECT_EQ(find(r, "unknown")->mode & RAVLO_IFMT, mode_t{RAVLO_IFLNK});
    // For a symbolic link the text of the link element is the target.
    EXPECT_EQ(find(r, "unknown")->symlink, "target");
    // Without a type element a member is a regular file. The mode and uid come after the acl
    // element, so they also show that parsing went on correctly behind it.
    EXPECT_EQ(find(r, "acl")->mode, mode_t{RAVLO_IFREG | 0600});
    EXPECT_EQ(find(r, "acl")->uid, 42u);
    // Month 13 does not exist; the time stays 0 and the member is still delivered.
    EXPECT_EQ(find(r, "badtime")->mtime, 0);
    EXPECT_EQ(find(r, "huge")->uid, UINT32_MAX); // saturated, not wrapped
    EXPECT_EQ(find(r, "huge")->ino, INT64_MAX);
    // A negative number counts as 0: the -5 neither wraps to a huge id nor fails the archive.
    EXPECT_EQ(find(r, "huge")->gid, 0u);
    // Flags written as empty elements inside ext2 are translated too, in the order written.
    EXPECT_EQ(find(r, "ext2")->fflags, "nodump,journal");
    // A hardlink type that names no original is delivered as a regular file. Its mode keeps all
    // four octal digits, the sticky bit included.
    EXPECT_EQ(find(r, "hardlink-word")->mode, mode_t{RAVLO_IFREG | 01755});
}

// Entities are never substituted and nothing outside the archive is
// loaded: not an external entity, a DTD or a parameter entity.
TEST(XarToc, LoadsNoExternalEntitiesOrDocumentTypes)
{
    TempDir dir;
    // The two marker texts share the beginning TOP-SECRET, so one search below finds a leak of
    // either.
    write_file(dir / "secret", "TOP-SECRET-CONTENT");
    // Defines the entity `leaked`, which the second and third cases use; the name only has a value
    // if this file is loaded.
    write_file(dir / "secret.dtd", "<!ENTITY leaked \"TOP-SECRET-DTD\">");
    // The / joins the path before the + puts the scheme in front, as it binds tighter.
    const std::string file_url = "file://" + dir / "secret";
    const std::string dtd_url = "file://" + dir / "secret.dtd";
    // A table of contents with one file, whose name holds the entity references under test. The
    // quotes are escaped for the JSON string it ends up in.
    auto body = [](const std::string &name) {
        return R"(<xar><toc><file id=\"1\"><name>)" + name + R"(</name></file></toc></xar>)";
    };
    struct Case {
        std::string toc;
        const char *name; // none: the TOC may as well be refused
    };
    // Every reference has to vanish from the name. In the first case both the external entity and
    // the internal one are dropped, so "a&secret;b&inner;c" leaves "abc". In the second, `leaked`
    // would come from a DTD that is not loaded, which leaves "ac". The third reaches the same DTD
    // through a parameter entity.
    const std::vector<Case> cases = {
        {R"(<?xml version=\"1.0\"?><!DOCTYPE xar [<!ENTITY secret SYSTEM \")" + file_url +
             R"(\"><!ENTITY inner \"INTERNAL\">]>)" + body("a&secret;b&inner;c"),
         "abc"},
        {R"(<?xml version=\"1.0\"?><!DOCTYPE xar SYSTEM \")" + dtd_url + R"(\">)" + body("a&leaked;c"),
         "ac"},
        {R"(<?xml version=\"1.0\"?><!DOCTYPE xar [<!ENTITY % pe SYSTEM \")" + dtd_url +
             R"(\"> %pe;]>)" + body("a&leaked;c"),
         nullptr},
    };
    std::vector<std::string> descriptions;
    for (const Case &c : cases)
        descriptions.push_back(R"({"toc_checksum": "none", "toc_xml": ")" + c.toc + R"("})");
    // One run of the script makes all the archives, in the order of the cases.
    std::vector<std::string> archives = craft_xars(descriptions);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].toc);
        ReadResult r = read_xar(archives[i]);
        // The message is searched as well, because a parser's error can quote the text it stopped
        // at.
        EXPECT_EQ(r.error.find("TOP-SECRET"), std::string::npos);
        // Checked for every case, also the one whose archive may be refused: whatever is delivered
        // must not hold the markers.
        for (const Member &m : r.members)
            EXPECT_EQ(m.name.find("TOP-SECRET"), std::string::npos);
        // Without an expected name, either outcome will do, so the status and the members are left
        // unchecked.
        if (cases[i].name != nullptr) {
            EXPECT_EQ(r.status, RAVLO_EOF) << r.error;
            // Must hold before the first member is looked at below.
            ASSERT_EQ(r.members.size(), 1u);
            EXPECT_EQ(r.members[0].name, cases[i].name);
        }
    }
}

} // namespace
