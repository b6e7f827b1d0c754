// The ar writer: exact header bytes of both dialects, long names, the pseudo
// members, refusals that leave nothing behind, fields that do not fit, short
// data, and archives our reader takes back.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/ravlo_ar_layout.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/member_reader.h"
#include "support/memory_sink.h"

using namespace ravlo_test;

namespace {

// Drives the ar writer through in-memory archives and compares the result byte for byte with
// archives assembled by hand. A test describes a member with file() and the chained with_ setters,
// then passes it to Writer::add, which turns it into an entry and writes header and data.
// Writer::close ends the archive and returns the sink's bytes, which are matched against the
// magic, header() blocks, data and padding. The format must be chosen before the sink is opened,
// and the bytes are complete only after close. The last test hands the bytes to the reader
// instead.
struct Member {
    std::string name;
    std::string data;
    mode_t mode = RAVLO_IFREG | 0644;
    int64_t size = -1; // -1: the data's length
    uid_t uid = 0;
    time_t mtime = 0;

    // The setters return a reference to the same object so they can be chained. On the result of
    // file() that object is a temporary, so use or copy it within the same expression.
    Member &with_mode(mode_t v)
    {
        mode = v;
        return *this;
    }
    // A value of -1 cannot be tested through here, because add() takes it as "use the data's
    // length"; the negative-size case uses -5 for that reason.
    Member &with_size(int64_t v)
    {
        size = v;
        return *this;
    }
    Member &with_uid(uid_t v)
    {
        uid = v;
        return *this;
    }
    Member &with_mtime(time_t v)
    {
        mtime = v;
        return *this;
    }
};

Member file(std::string name, std::string data = "")
{
    Member m;
    m.name = std::move(name);
    m.data = std::move(data);
    return m;
}

struct Writer {
    struct ravlo *a = ravlo_write_new();
    MemorySink sink;
    std::string error;

    explicit Writer(int (*format)(struct ravlo *))
    {
        EXPECT_EQ(format(a), RAVLO_OK);
        EXPECT_EQ(sink.open(a), RAVLO_OK);
    }
    // The destructor body runs before the members are destroyed, so the sink still exists while
    // the archive is finished, even in tests that never call close().
    ~Writer() { ravlo_write_finish(a); }

    // The header's status; the data is written whatever it was, as a
    // caller that ignores a refusal would.
    int add(const Member &m)
    {
        struct ravlo_entry *e = ravlo_entry_new();
        ravlo_entry_copy_pathname(e, m.name.c_str());
        ravlo_entry_set_mode(e, m.mode);
        ravlo_entry_set_size(e, m.size != -1 ? m.size : static_cast<int64_t>(m.data.size()));
        ravlo_entry_set_uid(e, m.uid);
        ravlo_entry_set_mtime(e, m.mtime, 0);
        int r = ravlo_write_header(a, e);
        // Copied at once, before the data call below can replace the archive's message; a
        // successful header clears the text of an earlier failure.
        error = r != RAVLO_OK ? ravlo_error_string(a) : "";
        ravlo_entry_free(e);
        if (!m.data.empty())
            ravlo_write_data(a, m.data.data(), m.data.size());
        return r;
    }
    std::string close()
    {
        EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
        return sink.bytes;
    }
};

// The 60-byte header the writer should produce.
std::string header(const std::string &name, const std::string &date, const std::string &uid,
                   const std::string &mode, const std::string &size)
{
    using namespace ravlo_ar;
    char h[HEADER_SIZE];
    blank_header(h);
    put_text(h, NAME, name);
    put_text(h, DATE, date);
    put_text(h, UID, uid);
    // An empty uid also blanks the gid, as in the "//" header, which carries only a name and a
    // size.
    put_text(h, GID, uid.empty() ? "" : "0");
    put_text(h, MODE, mode);
    put_text(h, SIZE, size);
    // The length is explicit because the header is a fixed-width block, not a NUL-terminated
    // string.
    return std::string(h, HEADER_SIZE);
}

const std::string MAGIC(ravlo_ar::GLOBAL_MAGIC);

TEST(ArWrite, GnuHeadersAndLongNames)
{
    std::string name20 = "twenty-byte-name-x.o";
    // The first entry takes 19 bytes (17 of name, then "/\n"), so name20 starts at offset 19 and
    // its header reads "/19". The table is 19 + 22 = 41 bytes, an odd length, hence the newline
    // after it.
    std::string table = "other-long-name.o/\n" + name20 + "/\n";
    Writer w(ravlo_write_set_format_ar_svr4);
    EXPECT_EQ(w.add(file("//", table).with_mode(0)), RAVLO_OK);
    // The directory part is dropped and a slash ends the name: "hello.o/".
    EXPECT_EQ(w.add(file("dir/hello.o", "hello").with_mtime(1234567890)), RAVLO_OK);
    EXPECT_EQ(w.add(file(name20, "ab")), RAVLO_OK);
    EXPECT_EQ(w.close(), MAGIC + header("//", "", "", "", std::to_string(table.size())) + table +
                             "\n" + header("hello.o/", "1234567890", "0", "100644", "5") +
                             "hello\n" + header("/19", "0", "0", "100644", "2") + "ab");
}

TEST(ArWrite, BsdLongNamesGoBeforeTheData)
{
    std::string name20 = "twenty-byte-name-x.o";
    Writer w(ravlo_write_set_format_ar_bsd);
    // The size field counts the name too: 20 + 3 = 23, which is odd, so a newline follows.
    EXPECT_EQ(w.add(file(name20, "abc")), RAVLO_OK);
    // Three characters would fit the field, but the space forces the long form: size 3 + 1 = 4,
    // with no padding.
    EXPECT_EQ(w.add(file("a b", "x")), RAVLO_OK);
    // Sixteen bytes fill the name field exactly and still go in directly.
    EXPECT_EQ(w.add(file("sixteen-bytes.oo", "y")), RAVLO_OK);
    EXPECT_EQ(w.close(), MAGIC + header("#1/20", "0", "0", "100644", "23") + name20 + "abc\n" +
                             header("#1/3", "0", "0", "100644", "4") + "a bx" +
                             header("sixteen-bytes.oo", "0", "0", "100644", "1") + "y\n");
}

TEST(ArWrite, RefusalsLeaveNothingBehind)
{
    struct Case {
        int (*format)(struct ravlo *);
        Member member;
        const char *message;
    };
    // The refusals cover a long GNU name with no table before it, types other than a regular file,
    // names with nothing after the last slash, and sizes that are negative or need more than ten
    // digits.
    const Case cases[] = {
        {ravlo_write_set_format_ar_svr4, file("a-name-of-twenty-bytes", "lost"),
         "Can't find string table"},
        {ravlo_write_set_format_ar_bsd, file("dir", "").with_mode(RAVLO_IFDIR | 0755),
         "Regular file required for non-pseudo member"},
        {ravlo_write_set_format_ar_bsd, file("link", "target").with_mode(RAVLO_IFLNK | 0777),
         "Regular file required for non-pseudo member"},
        {ravlo_write_set_format_ar_bsd, file("dir/", "lost"), "Invalid filename"},
        {ravlo_write_set_format_ar_bsd, file("", "lost"), "Invalid filename"},
        {ravlo_write_set_format_ar_bsd, file("huge").with_size(10000000000),
         "File size out of range"},
        {ravlo_write_set_format_ar_bsd, file("negative").with_size(-5), "File size out of range"},
    };
    for (const Case &c : cases) {
        Writer w(c.format);
        EXPECT_EQ(w.add(c.member), RAVLO_FAILED) << c.member.name;
        EXPECT_EQ(w.error, c.message) << c.member.name;
        // The data written for the refused member goes nowhere: the next
        // member follows the magic directly.
        EXPECT_EQ(w.add(file("next", "n")), RAVLO_OK);
        // Only the GNU dialect ends a short name with a slash.
        std::string next_name = c.format == ravlo_write_set_format_ar_bsd ? "next" : "next/";
        EXPECT_EQ(w.close(), MAGIC + header(next_name, "0", "0", "100644", "1") + "n\n")
            << c.member.name;
    }
    // A name missing from the table, and a second table.
    Writer w(ravlo_write_set_format_ar_svr4);
    EXPECT_EQ(w.add(file("//", "another-long-name.o/\n")), RAVLO_OK);
    EXPECT_EQ(w.add(file("a-name-of-twenty-bytes")), RAVLO_FAILED);
    EXPECT_EQ(w.error, "Invalid string table");
    EXPECT_EQ(w.add(file("//", "x/\n")), RAVLO_FAILED);
    EXPECT_EQ(w.error, "More than one string tables exist");
}

TEST(ArWrite, FieldsThatDoNotFitAreWarnings)
{
    // The member goes out whole, with the nearest value the field holds.
    Writer w(ravlo_write_set_format_ar_svr4);
    // Eight digits do not fit the six-character uid field, so 999999 is written.
    EXPECT_EQ(w.add(file("a", "d").with_uid(12345678)), RAVLO_WARN);
    EXPECT_EQ(w.error, "Numeric user ID too large");
    // A time below zero gets the same message as one too large, and is written as 0.
    EXPECT_EQ(w.add(file("b", "d").with_mtime(-1)), RAVLO_WARN);
    EXPECT_EQ(w.error, "File modification time too large");
    EXPECT_EQ(w.close(), MAGIC + header("a/", "0", "999999", "100644", "1") + "d\n" +
                             header("b/", "0", "0", "100644", "1") + "d\n");
}

TEST(ArWrite, ShortDataIsPaddedWithZeros)
{
    Writer w(ravlo_write_set_format_ar_bsd);
    // Three of the seven declared bytes arrive, so four zeros fill the gap; the newline follows
    // because 7 is odd.
    EXPECT_EQ(w.add(file("short", "abc").with_size(7)), RAVLO_OK);
    EXPECT_EQ(w.add(file("next", "n")), RAVLO_OK);
    EXPECT_EQ(w.close(), MAGIC + header("short", "0", "0", "100644", "7") +
                             std::string("abc\0\0\0\0\n", 8) +
                             header("next", "0", "0", "100644", "1") + "n\n");
}

TEST(ArWrite, EmptyArchiveIsTheMagicUnpadded)
{
    for (auto format : {ravlo_write_set_format_ar_bsd, ravlo_write_set_format_ar_svr4}) {
        Writer w(format);
        EXPECT_EQ(w.close(), MAGIC);
    }
}

TEST(ArWrite, BothDialectsRoundTripThroughOurReader)
{
    // The data mixes a NUL byte, odd and even lengths and an empty member; the names cover long,
    // short, spaced and exactly 16 bytes.
    const NamedContents files = {
        {"a-rather-long-member-name.o", std::string("\0\1odd", 5)},
        {"short.o", "even"},
        {"with space.o", ""},
        {"exactly-16-bytes", "y"},
    };
    // GNU long names must be listed here before their members are added, or the writer refuses
    // them with "Invalid string table".
    std::string table;
    for (const auto &[name, data] : files)
        if (name.size() > ravlo_ar::GNU_SHORT_NAME_MAX)
            table += name + "/\n";
    for (auto format : {ravlo_write_set_format_ar_bsd, ravlo_write_set_format_ar_svr4}) {
        Writer w(format);
        bool gnu = format == ravlo_write_set_format_ar_svr4;
        if (gnu) {
            EXPECT_EQ(w.add(file("//", table)), RAVLO_OK);
        }
        for (const auto &[name, data] : files)
            EXPECT_EQ(w.add(file(name, data)), RAVLO_OK) << w.error;
        std::string bytes = w.close();
        for (size_t read_size : {size_t{0}, size_t{1}}) {
            auto members = read_members(bytes, read_size);
            // The reader reports the string table as an ordinary first member, so it is checked
            // and removed before the comparison. The assertion comes first because front() on an
            // empty list is undefined.
            if (gnu) {
                ASSERT_FALSE(members.empty());
                EXPECT_EQ(members.front().first, "//");
                members.erase(members.begin());
            }
            EXPECT_EQ(members, files);
        }
    }
}

} // namespace
