// The ar reader on crafted archives: both dialects' names and symbol tables,
// the long-name table and its damage, member types, the end of the archive,
// truncation and hostile lengths, each read whole and one byte per read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/ar_craft.h"

using namespace ravlo_test;

namespace {

struct Member {
    std::string name;
    mode_t mode = 0;
    int64_t size = 0;
    uid_t uid = 0;
    time_t mtime = 0;
    std::string data;
    int status = 0;
    std::string error; // of a warning
};

struct ReadResult {
    std::vector<Member> members;
    int last_status = 0; // RAVLO_EOF when the archive ended cleanly
    std::string error;
    std::string format_name;
};

ReadResult read_all(const std::string &bytes, size_t read_size, bool skip_data = false)
{
    ReadResult result;
    struct ravlo *a = ravlo_read_new();
    EXPECT_EQ(ravlo_read_support_format_all(a), RAVLO_OK);
    EXPECT_EQ(ravlo_read_open_memory2(a, bytes.data(), bytes.size(), read_size), RAVLO_OK);
    for (;;) {
        struct ravlo_entry *e = nullptr;
        int r = ravlo_read_next_header(a, &e);
        result.last_status = r;
        if (r != RAVLO_OK && r != RAVLO_WARN)
            break;
        Member m;
        m.status = r;
        if (r == RAVLO_WARN)
            m.error = ravlo_error_string(a);
        m.name = ravlo_entry_pathname(e);
        m.mode = ravlo_entry_mode(e);
        m.size = ravlo_entry_size(e);
        m.uid = ravlo_entry_uid(e);
        m.mtime = ravlo_entry_mtime(e);
        result.format_name = ravlo_format_name(a);
        if (!skip_data) {
            char buf[7];
            ssize_t n;
            while ((n = ravlo_read_data(a, buf, sizeof buf)) > 0)
                m.data.append(buf, static_cast<size_t>(n));
            if (n < 0) {
                result.last_status = static_cast<int>(n);
                result.error = ravlo_error_string(a);
                result.members.push_back(m);
                break;
            }
        }
        result.members.push_back(m);
    }
    if (result.last_status != RAVLO_EOF && result.error.empty())
        result.error = ravlo_error_string(a);
    ravlo_read_finish(a);
    return result;
}

// Every case is read whole and one byte per read, with the data read and
// with it skipped: the results must agree.
class ArReadSizes : public ::testing::TestWithParam<size_t> {};
INSTANTIATE_TEST_SUITE_P(ReadSize, ArReadSizes, ::testing::Values(0, 1, 61));

std::string gnu_table(const std::vector<std::string> &names)
{
    std::string t;
    for (const auto &n : names)
        t += n + "/\n";
    return t;
}

TEST_P(ArReadSizes, GnuNamesTablesAndPadding)
{
    // "long-name-one.o/\n" is 17 bytes, so the second name is at 17.
    std::string table = gnu_table({"long-name-one.o", "long-name-two.o"});
    std::string bytes = ar_archive(
        ar_member("/", std::string("\0\0\0\0", 4)) + ar_member("//", table, ArFields().blank()) +
        ar_member("hello.c/", "hello", ArFields().with_date("1234567890").with_uid("1000")) +
        ar_member("/17", "second") + ar_member("/0", "x") + ar_member("with blank/", "b"));
    for (bool skip : {false, true}) {
        ReadResult r = read_all(bytes, GetParam(), skip);
        ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
        EXPECT_EQ(r.format_name, "ar (GNU/SVR4)");
        ASSERT_EQ(r.members.size(), 6u);
        EXPECT_EQ(r.members[0].name, "/");
        EXPECT_EQ(r.members[0].size, 4);
        EXPECT_EQ(r.members[1].name, "//");
        EXPECT_EQ(r.members[1].size, 0);
        EXPECT_EQ(r.members[1].mode & RAVLO_IFMT, RAVLO_IFREG);
        EXPECT_EQ(r.members[2].name, "hello.c");
        EXPECT_EQ(r.members[2].size, 5);
        EXPECT_EQ(r.members[2].mtime, 1234567890);
        EXPECT_EQ(r.members[2].uid, 1000u);
        EXPECT_EQ(r.members[2].mode, RAVLO_IFREG | 0644u);
        EXPECT_EQ(r.members[3].name, "long-name-two.o");
        EXPECT_EQ(r.members[4].name, "long-name-one.o");
        EXPECT_EQ(r.members[5].name, "with blank");
        if (!skip) {
            EXPECT_EQ(r.members[2].data, "hello");
            EXPECT_EQ(r.members[3].data, "second");
            EXPECT_EQ(r.members[4].data, "x");
        }
    }
}

TEST_P(ArReadSizes, BsdNamesAndSymbolTable)
{
    std::string name20 = "a-twenty-byte-name.o";
    ASSERT_EQ(name20.size(), 20u);
    // Writers pad a long name with NULs to keep the data aligned.
    std::string padded = "short.o" + std::string(5, '\0');
    std::string bytes = ar_archive(ar_member("__.SYMDEF", "symbols!") +
                                   ar_member("#1/20", name20 + std::string(100, 'd')) +
                                   ar_member("#1/12", padded + "odd") + ar_member("plain.o", "p"));
    ReadResult r = read_all(bytes, GetParam());
    ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.format_name, "ar (BSD)");
    ASSERT_EQ(r.members.size(), 4u);
    EXPECT_EQ(r.members[0].name, "__.SYMDEF");
    EXPECT_EQ(r.members[0].data, "symbols!");
    EXPECT_EQ(r.members[1].name, name20);
    EXPECT_EQ(r.members[1].size, 100);
    EXPECT_EQ(r.members[1].data, std::string(100, 'd'));
    EXPECT_EQ(r.members[2].name, "short.o");
    EXPECT_EQ(r.members[2].data, "odd");
    EXPECT_EQ(r.members[3].name, "plain.o");
}

TEST_P(ArReadSizes, EveryMemberIsARegularFile)
{
    // Whatever the mode field claims, extraction must not make a device,
    // a FIFO, a link or a directory.
    std::string members;
    for (const char *mode : {"20644", "60644", "10644", "120777", "40755", "140755", "4755"})
        members += ar_member("m/", "data", ArFields().with_mode(mode));
    ReadResult r = read_all(ar_archive(members), GetParam());
    ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
    ASSERT_EQ(r.members.size(), 7u);
    for (const Member &m : r.members) {
        EXPECT_EQ(m.mode & RAVLO_IFMT, RAVLO_IFREG) << std::oct << m.mode;
        EXPECT_EQ(m.data, "data");
    }
    EXPECT_EQ(r.members[6].mode, RAVLO_IFREG | 04755u);
}

TEST_P(ArReadSizes, EndOfArchive)
{
    // Only the global header: an archive without members.
    ReadResult empty = read_all(ar_archive(""), GetParam());
    EXPECT_EQ(empty.last_status, RAVLO_EOF) << empty.error;
    EXPECT_TRUE(empty.members.empty());
    // A last block padded with zeros (as a blocked writer leaves it) ends
    // the archive too, and so does a last member without its padding byte.
    for (const std::string &tail : {std::string(10240 - 74, '\0'), std::string(7, '\0')}) {
        ReadResult padded = read_all(ar_archive(ar_member("a/", "x") + tail), GetParam());
        EXPECT_EQ(padded.last_status, RAVLO_EOF) << padded.error;
        EXPECT_EQ(padded.members.size(), 1u);
    }
    ReadResult unpadded =
        read_all(ar_archive(ar_member("a/", "odd", ArFields().without_padding())), GetParam());
    EXPECT_EQ(unpadded.last_status, RAVLO_EOF) << unpadded.error;
    ASSERT_EQ(unpadded.members.size(), 1u);
    EXPECT_EQ(unpadded.members[0].data, "odd");
}

TEST_P(ArReadSizes, NameTableWarnings)
{
    struct Case {
        std::string table; // none when empty
        std::string reference;
        std::string warning;
    };
    const Case cases[] = {
        // The reference lies beyond the table, or there is none.
        {gnu_table({"abcdefghijklmnopqrstuvwxyz01234"}), "/40",
         "Can't find long filename for entry"},
        {"", "/40", "Can't find long filename for entry"},
        // A '/' inside a name is not a name's end: the table is refused and
        // the reference cannot be resolved.
        {"dir/name.o/\n", "/0", "Can't find long filename for entry"},
    };
    for (const Case &c : cases) {
        std::string members = c.table.empty() ? "" : ar_member("//", c.table);
        ReadResult r = read_all(ar_archive(members + ar_member(c.reference, "data")), GetParam());
        ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
        const Member &m = r.members.back();
        EXPECT_EQ(m.status, RAVLO_WARN);
        EXPECT_EQ(m.error, c.warning);
        EXPECT_EQ(m.name, c.reference);
        EXPECT_EQ(m.data, "data");
    }
    // A second table and an empty one are warnings; the member's data is
    // still there to read.
    std::string table = gnu_table({"long-name-number-one.o"});
    ReadResult twice =
        read_all(ar_archive(ar_member("//", table) + ar_member("//", table) + ar_member("//", "")),
                 GetParam());
    ASSERT_EQ(twice.last_status, RAVLO_EOF) << twice.error;
    ASSERT_EQ(twice.members.size(), 3u);
    EXPECT_EQ(twice.members[1].error, "More than one string tables exist");
    EXPECT_EQ(twice.members[1].data, table);
    EXPECT_EQ(twice.members[2].error, "Invalid string table");
}

TEST_P(ArReadSizes, DamageIsFatal)
{
    struct Case {
        const char *what;
        std::string bytes;
        const char *message; // the start of the error
    };
    const std::string good = ar_member("a.o/", "abcdef");
    const Case cases[] = {
        {"bad end marker",
         ar_archive(good + ar_member("b.o/", "x", ArFields().with_end_marker("\n`"))),
         "Incorrect file header signature"},
        {"cut in a header", ar_archive(good + good.substr(0, 30)), "Truncated ar archive"},
        {"cut in the data", ar_archive(good.substr(0, 63)), "Truncated ar archive"},
        {"size not a number", ar_archive(ar_member("a.o/", "", ArFields().with_size("12x"))),
         "Invalid ar header: bad member size"},
        {"blank size", ar_archive(ar_member("a.o/", "", ArFields().with_size(" "))),
         "Invalid ar header: bad member size"},
        {"BSD name longer than the member", ar_archive(ar_member("#1/200", std::string(120, 'n'))),
         "Bad input file size"},
        {"BSD name beyond the limit",
         ar_archive(ar_member("#1/99999999", "", ArFields().with_size("9999999999"))),
         "Bad input file size"},
        // The lengths are checked against what is there before anything
        // the size of the claim is allocated.
        {"BSD name cut short",
         ar_archive(ar_member("#1/65000", "abc", ArFields().with_size("9999999999"))),
         "Truncated ar archive"},
        {"name table too large",
         ar_archive(ar_member("//", "", ArFields().with_size("9999999999"))),
         "Filename table too large"},
        {"name table cut short",
         ar_archive(ar_member("//", "a/\n", ArFields().with_size("1000000"))),
         "Truncated ar archive"},
    };
    for (const Case &c : cases) {
        for (bool skip : {false, true}) {
            ReadResult r = read_all(c.bytes, GetParam(), skip);
            EXPECT_EQ(r.last_status, RAVLO_FATAL) << c.what;
            EXPECT_EQ(r.error.rfind(c.message, 0), 0u) << c.what << ": " << r.error;
        }
    }
}

TEST(ArRead, NumberFieldsTakeWhatIsThere)
{
    // A blank uid is 0 whatever the next field holds; junk after digits
    // ends the number.
    std::string bytes = ar_archive(ar_member(
        "a/", "", ArFields().with_date("12 ").with_uid("").with_gid("77").with_mode("644x")));
    ReadResult r = read_all(bytes, 0);
    ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].uid, 0u);
    EXPECT_EQ(r.members[0].mtime, 12);
    EXPECT_EQ(r.members[0].mode, RAVLO_IFREG | 0644u);
}

} // namespace
