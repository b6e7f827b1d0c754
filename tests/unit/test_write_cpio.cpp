// The cpio writers: exact header bytes of both variants, inode numbering,
// links, padding, fields that do not fit, and archives that GNU cpio and our
// own reader take back.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "core/ravlo_cpio_layout.h"
#include "core/ravlo_tar_layout.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"

using namespace ravlo_test;

using namespace ravlo_cpio;

namespace {

// Write callback: client_data is the string handed to ravlo_write_open, and archive bytes are
// appended to it in the order they arrive. Returning the full length reports the whole buffer as
// taken.
ssize_t to_string(struct ravlo *, void *client_data, const void *buffer, size_t length)
{
    static_cast<std::string *>(client_data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

// Describes one entry for Writer::add. The tests fill it with designated initializers, which C++
// accepts just in declaration order, so moving a field breaks them. An omitted field keeps its
// default, which gives a regular file with mode 0644 and one link.
struct EntrySpec {
    std::string name{};
    mode_t mode = RAVLO_IFREG | 0644;
    std::string data{};
    // A negative size cannot be requested through this field, because add replaces it with the
    // data's length; the test for negative sizes builds its entry by hand.
    int64_t size = -1; // -1: the data's length
    int64_t ino = 0;
    unsigned nlink = 1;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t dev = 0;
    dev_t rdev = 0;
    time_t mtime = 0;
    std::string symlink{};
};

// Collects one archive in memory. The open handle holds the address of `out` and the destructor
// finishes `a`, so a Writer must stay where it was built and must not be copied.
struct Writer {
    struct ravlo *a = ravlo_write_new();
    std::string out;
    explicit Writer(bool newc)
    {
        EXPECT_EQ(newc ? ravlo_write_set_format_cpio_newc(a) : ravlo_write_set_format_cpio(a),
                  RAVLO_OK);
        // A last block of one byte leaves the end of the archive unpadded. Checks of the whole
        // length, such as 124 + 124 bytes for newc, depend on this.
        ravlo_write_set_bytes_in_last_block(a, 1);
        EXPECT_EQ(ravlo_write_open(a, &out, nullptr, to_string, nullptr), RAVLO_OK);
    }
    ~Writer() { ravlo_write_finish(a); }

    // Returns the status of the header. The entry is not ended here: the next header or the close
    // does that, so a size larger than the data leaves the rest to the writer.
    int add(const EntrySpec &s)
    {
        struct ravlo_entry *e = ravlo_entry_new();
        ravlo_entry_copy_pathname(e, s.name.c_str());
        ravlo_entry_set_mode(e, s.mode);
        ravlo_entry_set_size(e, s.size >= 0 ? s.size : static_cast<int64_t>(s.data.size()));
        ravlo_entry_set_ino64(e, s.ino);
        ravlo_entry_set_nlink(e, s.nlink);
        ravlo_entry_set_uid(e, s.uid);
        ravlo_entry_set_gid(e, s.gid);
        ravlo_entry_set_dev(e, s.dev);
        ravlo_entry_set_rdev(e, s.rdev);
        ravlo_entry_set_mtime(e, s.mtime, 0);
        if (!s.symlink.empty())
            ravlo_entry_copy_symlink(e, s.symlink.c_str());
        int r = ravlo_write_header(a, e);
        // Taken before the data is written, so that a later call on the handle cannot replace the
        // header's message.
        last_error = ravlo_error_string(a);
        // After RAVLO_WARN the entry is in the archive with an altered field and still takes its
        // data. After RAVLO_FAILED or RAVLO_FATAL there is no entry for the bytes to belong to.
        if (r >= RAVLO_WARN && !s.data.empty()) {
            EXPECT_EQ(ravlo_write_data(a, s.data.data(), s.data.size()),
                      static_cast<ssize_t>(s.data.size()));
        }
        ravlo_entry_free(e);
        return r;
    }
    // Closing adds the trailer, so the archive is complete just after this call. The handle itself
    // lives on until the destructor.
    std::string close()
    {
        EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
        return out;
    }
    std::string last_error;
};

// A field of the header that starts `header` bytes into the archive.
std::string field_at(const std::string &archive, size_t header, ravlo_cpio::field f)
{
    // The digits are returned as text, unconverted, so that comparisons also cover the leading
    // zeros and the width of the field.
    return archive.substr(header + f.offset, f.width);
}

struct Read {
    std::string name, hardlink, symlink, data;
    int64_t size;
    mode_t mode;
};

// Reads members until a header returns anything but RAVLO_OK, so a member that causes a warning
// also ends the list and is left out. `last` receives that final status, which tells a proper end
// (RAVLO_EOF) from an error.
std::vector<Read> read_back(const std::string &bytes, int *last = nullptr)
{
    std::vector<Read> out;
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_cpio(a);
    ravlo_read_open_memory2(a, bytes.data(), bytes.size(), 3);
    struct ravlo_entry *e;
    int r;
    while ((r = ravlo_read_next_header(a, &e)) == RAVLO_OK) {
        Read m;
        m.name = ravlo_entry_pathname(e);
        // A null link name becomes an empty string, since a std::string cannot be built from null.
        m.hardlink = ravlo_entry_hardlink(e) ? ravlo_entry_hardlink(e) : "";
        m.symlink = ravlo_entry_symlink(e) ? ravlo_entry_symlink(e) : "";
        m.size = ravlo_entry_size(e);
        m.mode = ravlo_entry_mode(e);
        char buf[1000];
        ssize_t n;
        // A negative result ends the loop just as the end of the data does, so a read error shows
        // up as missing bytes in `data`.
        while ((n = ravlo_read_data(a, buf, sizeof buf)) > 0)
            m.data.append(buf, static_cast<size_t>(n));
        out.push_back(m);
    }
    if (last != nullptr)
        *last = r;
    ravlo_read_finish(a);
    return out;
}

// ---- Portable ASCII ------------------------------------------------------------

TEST(WriteOdc, InodesAreNumberedAndLinksShareOne)
{
    Writer w(false);
    EXPECT_EQ(w.add({.name = "a", .data = "1", .ino = 900}), RAVLO_OK);
    EXPECT_EQ(w.add({.name = "b", .data = "22", .ino = 901}), RAVLO_OK);
    EXPECT_EQ(w.add({.name = "l1", .data = "xyz", .ino = 5000, .nlink = 2}), RAVLO_OK);
    EXPECT_EQ(w.add({.name = "c", .data = "", .ino = 902}), RAVLO_OK);
    EXPECT_EQ(w.add({.name = "l2", .data = "xyz", .ino = 5000, .nlink = 2}), RAVLO_OK);
    // The same inode on another device is another file.
    EXPECT_EQ(w.add({.name = "other", .data = "o", .ino = 5000, .nlink = 2, .dev = 9}), RAVLO_OK);
    std::string ar = w.close();
    size_t at = 0;
    std::vector<std::string> inos;
    // Walks the archive header by header. A wrong step lands on bytes without the magic and ends
    // the loop early, which the comparison of `at` with the archive's size then exposes.
    while (at + ODC_HEADER_SIZE <= ar.size() && ar.compare(at, MAGIC_SIZE, ODC_MAGIC) == 0) {
        inos.push_back(field_at(ar, at, odc::INO));
        size_t namesize = std::stoul(field_at(ar, at, odc::NAMESIZE), nullptr, 8);
        size_t filesize = std::stoul(field_at(ar, at, odc::FILESIZE), nullptr, 8);
        // The name size counts the terminating NUL, and nothing is padded: entry "a" with one byte
        // of data takes 76 + 2 + 1 = 79 bytes.
        at += ODC_HEADER_SIZE + namesize + filesize;
    }
    // The numbers follow the order of first appearance, not the inodes passed in. l2 repeats the 3
    // of l1, c has already taken 4, so "other" gets 5; the trailer has 0.
    EXPECT_EQ(inos, (std::vector<std::string>{"000001", "000002", "000003", "000004", "000003",
                                              "000005", "000000"}));
    EXPECT_EQ(at, ar.size()) << "no padding in the portable variant";
    auto back = read_back(ar);
    // Seven headers were counted above, but the reader does not return the trailer as a member.
    ASSERT_EQ(back.size(), 6u);
    EXPECT_EQ(back[4].hardlink, "l1");
    EXPECT_EQ(back[4].data, "xyz") << "every link carries the data";
    EXPECT_EQ(back[5].hardlink, "");
}

TEST(WriteOdc, ManyLinkedFilesKeepTheirNumbers)
{
    // Enough linked files to grow the inode table and its index several
    // times; the second name of each must get the number of its first.
    constexpr int files = 5000;
    Writer w(false);
    // The first pass enters 5000 files under new numbers and the second repeats the same inode and
    // device pairs under other names, so each has to be found again in the full table.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < files; ++i)
            ASSERT_EQ(w.add({.name = (pass == 0 ? "a" : "b") + std::to_string(i),
                             .ino = 1000 + i,
                             .nlink = 2,
                             .dev = static_cast<dev_t>(i % 2)}),
                      RAVLO_OK);
    std::string ar = w.close();
    std::vector<std::string> inos;
    // The entries have no data, so header and name are all there is to step over.
    for (size_t at = 0;
         at + ODC_HEADER_SIZE <= ar.size() && ar.compare(at, MAGIC_SIZE, ODC_MAGIC) == 0;) {
        inos.push_back(field_at(ar, at, odc::INO));
        at += ODC_HEADER_SIZE + std::stoul(field_at(ar, at, odc::NAMESIZE), nullptr, 8);
    }
    // Two names for each of the 5000 files and the trailer: 10001 headers.
    ASSERT_EQ(inos.size(), 2u * files + 1);
    for (int i = 0; i < files; ++i) {
        char expect[8];
        // Numbers start at 1 and are printed as six octal digits; the last file, i = 4999, is
        // number 5000 and gives "011610".
        snprintf(expect, sizeof expect, "%06o", i + 1);
        ASSERT_EQ(inos[i], expect);
        ASSERT_EQ(inos[files + i], expect);
    }
}

TEST(WriteOdc, SymlinkTargetIsTheData)
{
    Writer w(false);
    EXPECT_EQ(w.add({.name = "sl", .mode = RAVLO_IFLNK | 0777, .size = 0, .symlink = "target"}),
              RAVLO_OK);
    std::string ar = w.close();
    // The entry was given size 0; the writer stores the length of the target instead, 6 for
    // "target", as eleven octal digits.
    EXPECT_EQ(field_at(ar, 0, odc::FILESIZE), "00000000006");
    // The explicit length of 9 is needed because the literal has a NUL inside, at which a plain
    // conversion to std::string would stop.
    EXPECT_EQ(ar.substr(ODC_HEADER_SIZE, 3 + 6), std::string("sl\0target", 9));
    EXPECT_EQ(ar.compare(ODC_HEADER_SIZE + 3 + 6, MAGIC_SIZE, ODC_MAGIC), 0)
        << "no NUL after the target";
    auto back = read_back(ar);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].symlink, "target");
}

TEST(WriteOdc, DevicesAndTrailer)
{
    Writer w(false);
    // On Linux makedev(8, 1) is 0x801, so the field is expected to read "004001" in octal.
    dev_t rdev = makedev(8, 1);
    EXPECT_EQ(w.add({.name = "blk", .mode = RAVLO_IFBLK | 0660, .ino = 3, .rdev = rdev}), RAVLO_OK);
    EXPECT_EQ(w.add({.name = "reg", .ino = 4, .rdev = rdev}), RAVLO_OK);
    std::string ar = w.close();
    char expect[8];
    snprintf(expect, sizeof expect, "%06o", static_cast<unsigned>(rdev));
    EXPECT_EQ(field_at(ar, 0, odc::RDEV), expect);
    EXPECT_EQ(field_at(ar, ODC_HEADER_SIZE + 4, odc::RDEV), "000000") << "only devices carry rdev";
    // Both names have three letters and a NUL and neither entry has data, so each takes 76 + 4 =
    // 80 bytes and the trailer starts at 160.
    size_t trailer = 2 * (ODC_HEADER_SIZE + 4);
    // In the trailer's header just the magic, a link count of 1 and the name size are not zero.
    // The size is 000013 in octal, or 11: ten characters and the NUL.
    EXPECT_EQ(ar.substr(trailer),
              "0707070000000000000000000000000000000000010000000000000000000001300000000000" +
                  std::string("TRAILER!!!\0", 11));
}

TEST(WriteOdc, ValuesThatDoNotFitWarnInsteadOfWrapping)
{
    struct Case {
        EntrySpec spec;
        ravlo_cpio::field where;
        const char *message;
    };
    // Six octal digits reach 0777777, or 262143, so user ID 300000 is just one of the values past
    // the end. The time of -1 fails at the other end: the field has no sign.
    const Case cases[] = {
        {{.name = "u", .ino = 1, .uid = 300000}, odc::UID, "Numeric user ID too large"},
        {{.name = "g", .ino = 1, .gid = 0xffffffffU}, odc::GID, "Numeric group ID too large"},
        {{.name = "r", .mode = RAVLO_IFCHR | 0600, .ino = 1, .rdev = makedev(300, 70000)},
         odc::RDEV,
         "Device number too large"},
        {{.name = "d", .ino = 1, .dev = makedev(4000, 1)}, odc::DEV, "Device number too large"},
        {{.name = "t", .ino = 1, .mtime = -1}, odc::MTIME, "File modification time too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec.name);
        // A new writer for each case puts the header under test at offset 0.
        Writer w(false);
        EXPECT_EQ(w.add(c.spec), RAVLO_WARN);
        EXPECT_EQ(w.last_error, c.message);
        std::string ar = w.close();
        // A value that does not fit is replaced by the largest the field can hold, a seven in each
        // digit, instead of its low digits, which would look like a valid other value.
        EXPECT_EQ(field_at(ar, 0, c.where), std::string(c.where.width, '7'));
        // The warning must not cost the entry: it is still there and readable.
        EXPECT_EQ(read_back(ar).size(), 1u);
    }
}

TEST(WriteOdc, FileTooLargeIsRefusedWithoutWritingIt)
{
    Writer w(false);
    // Eleven octal digits end at 2^33 - 1, and 8 << 30 is 2^33, the first size that does not fit.
    // A clamped size would misplace all that follows, so the entry is refused, not warned about.
    EXPECT_EQ(w.add({.name = "huge", .size = int64_t{8} << 30, .ino = 1}), RAVLO_FAILED);
    EXPECT_EQ(w.last_error, "File is too large for this cpio format");
    // The refusal is RAVLO_FAILED, not fatal: the same handle must accept the next entry, and the
    // archive must hold no trace of the refused one.
    EXPECT_EQ(w.add({.name = "small", .data = "ok", .ino = 2}), RAVLO_OK);
    int last = 0;
    auto back = read_back(w.close(), &last);
    EXPECT_EQ(last, RAVLO_EOF);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name, "small");
    EXPECT_EQ(back[0].data, "ok");
}

TEST(WriteOdc, ShortDataIsCompletedWithZeros)
{
    Writer w(false);
    // Two of the five declared bytes are written; the close that follows has to supply the other
    // three, or the trailer would be read as data.
    EXPECT_EQ(w.add({.name = "f", .data = "ab", .size = 5, .ino = 1}), RAVLO_OK);
    auto back = read_back(w.close());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].data, std::string("ab\0\0\0", 5));
}

TEST(WriteOdc, TooManyFiles)
{
    Writer w(false);
    // Uses up the numbers 1 to 0x3ffff, the largest that six octal digits can hold. With a link
    // count of 1, each entry takes a new number although the names are equal.
    for (int i = 1; i < 0x40000; ++i)
        ASSERT_EQ(w.add({.name = "f", .ino = i}), RAVLO_OK) << i;
    // Number 0x40000 would need a seventh digit. Unlike a file that is too large, this is fatal to
    // the handle.
    EXPECT_EQ(w.add({.name = "f", .ino = 0x40000}), RAVLO_FATAL);
    EXPECT_EQ(w.last_error, "Too many files for this cpio format");
}

// ---- New ASCII -------------------------------------------------------------------

TEST(WriteNewc, PaddingOfNameAndData)
{
    Writer w(true);
    EXPECT_EQ(w.add({.name = "ab", .data = "12345", .ino = 7}), RAVLO_OK);
    std::string ar = w.close();
    EXPECT_EQ(ar.substr(0, MAGIC_SIZE), NEWC_MAGIC);
    EXPECT_EQ(field_at(ar, 0, newc::NAMESIZE), "00000003");
    // Four NULs follow the name: one ends it and three are padding, because the alignment to four
    // bytes counts from the start of the 110-byte header.
    EXPECT_EQ(ar.substr(110, 6), std::string("ab\0\0\0\0", 6)) << "110 + 3 padded to 116";
    // Five bytes of data are padded to eight, which puts the trailer's header at 116 + 8 = 124.
    EXPECT_EQ(ar.substr(116, 8), std::string("12345\0\0\0", 8));
    // The trailer: 110 + 11 = 121, padded to 124.
    EXPECT_EQ(ar.substr(124 + 110), std::string("TRAILER!!!\0\0\0\0", 14));
    EXPECT_EQ(ar.size(), 124u + 124u);
}

TEST(WriteNewc, FieldsAndWarnings)
{
    {
        Writer w(true);
        // Eight hexadecimal digits hold this ID exactly, so there is no warning, while the
        // portable variant has to clamp it.
        EXPECT_EQ(w.add({.name = "nobody", .ino = 1, .uid = 0xffffffffU}), RAVLO_OK);
        EXPECT_EQ(w.add({.name = "blk", .mode = RAVLO_IFBLK | 0600, .ino = 2,
                         .rdev = makedev(259, 70000)}),
                  RAVLO_OK);
        std::string ar = w.close();
        EXPECT_EQ(field_at(ar, 0, newc::UID), "ffffffff");
        size_t second = 120; // 110 + 7 padded
        // Here the device is split into two fields, unlike the single one of the portable variant:
        // 259 is 0x103 and 70000 is 0x11170.
        EXPECT_EQ(field_at(ar, second, newc::RDEVMAJOR) + field_at(ar, second, newc::RDEVMINOR),
                  "00000103"
                  "00011170");
    }
    {
        Writer w(true);
        // The low 32 bits of 2^33 are all zero, so a wrapped time would read "00000000"; the
        // expected "ffffffff" shows that it was clamped.
        EXPECT_EQ(w.add({.name = "t", .ino = 1, .mtime = int64_t{1} << 33}), RAVLO_WARN);
        EXPECT_EQ(w.last_error, "File modification time too large");
        EXPECT_EQ(field_at(w.close(), 0, newc::MTIME), "ffffffff");
    }
    {
        Writer w(true);
        // 4 << 30 is 2^32, one more than the field's largest value, ffffffff.
        EXPECT_EQ(w.add({.name = "huge", .size = int64_t{4} << 30, .ino = 1}), RAVLO_FAILED);
        EXPECT_EQ(w.last_error, "File is too large for this cpio format");
    }
}

// The inode fields of a newc archive, in order (the trailer's last).
std::vector<std::string> newc_inos(const std::string &ar)
{
    std::vector<std::string> inos;
    size_t at = 0;
    // Stops where no magic is found, so wrong padding in the archive makes the returned list too
    // short.
    while (at + NEWC_HEADER_SIZE <= ar.size() && ar.compare(at, MAGIC_SIZE, NEWC_MAGIC) == 0) {
        inos.push_back(field_at(ar, at, newc::INO));
        size_t namesize = std::stoul(field_at(ar, at, newc::NAMESIZE), nullptr, 16);
        size_t filesize = std::stoul(field_at(ar, at, newc::FILESIZE), nullptr, 16);
        // Name and data are padded separately. A name size of 3 needs 3 more bytes, since 110 + 3
        // = 113 goes up to 116; 5 bytes of data also need 3.
        at += NEWC_HEADER_SIZE + namesize + static_cast<size_t>(newc_name_padding(namesize)) +
              filesize + static_cast<size_t>(newc_data_padding(filesize));
    }
    return inos;
}

TEST(WriteNewc, InodesAreNumberedAndLinksShareOne)
{
    // Numbers that differ only above bit 31, or only in the device, are
    // different files: they must not come out with one inode number.
    constexpr int64_t high = (int64_t{1} << 32) + 5;
    Writer w(true);
    EXPECT_EQ(w.add({.name = "low", .data = "1", .ino = 5}), RAVLO_OK);
    // The low 32 bits of this inode are 5, the same as for "low"; cutting the number to the
    // field's width would merge the two files.
    EXPECT_EQ(w.add({.name = "high", .data = "2", .ino = high}), RAVLO_OK) << w.last_error;
    // Shares inode 5 with "low", but that entry had a link count of 1 and was not kept for
    // matching, so this one gets the new number 3.
    EXPECT_EQ(w.add({.name = "l1", .ino = 5, .nlink = 2}), RAVLO_OK);
    EXPECT_EQ(w.add({.name = "h1", .ino = high, .nlink = 2}), RAVLO_OK);
    EXPECT_EQ(w.add({.name = "d1", .ino = 5, .nlink = 2, .dev = makedev(8, 1)}), RAVLO_OK);
    // The first names went out empty and the last ones bring the data. The extraction below checks
    // that both names of a pair end up with it.
    EXPECT_EQ(w.add({.name = "l2", .data = "L", .ino = 5, .nlink = 2}), RAVLO_OK);
    EXPECT_EQ(w.add({.name = "h2", .data = "H", .ino = high, .nlink = 2}), RAVLO_OK);
    EXPECT_EQ(w.add({.name = "d2", .data = "D", .ino = 5, .nlink = 2, .dev = makedev(8, 1)}),
              RAVLO_OK);
    std::string ar = w.close();
    EXPECT_EQ(newc_inos(ar),
              (std::vector<std::string>{"00000001", "00000002", "00000003", "00000004",
                                        "00000005", "00000003", "00000004", "00000005",
                                        "00000000"}));

    // The checks above need no tool and have already run when the rest is skipped.
    if (!have_tool("cpio"))
        GTEST_SKIP() << "GNU cpio is not installed";
    TempDir dir;
    write_file(dir / "links.cpio", ar);
    auto extracted = sh("cd " + dir.path() + " && cpio -id --quiet < links.cpio");
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    for (auto [name, data] : {std::pair{"l1", "L"}, {"l2", "L"}, {"h1", "H"}, {"h2", "H"},
                              {"d1", "D"}, {"d2", "D"}, {"low", "1"}, {"high", "2"}})
        EXPECT_EQ(read_file(dir / name), data) << name;
}

TEST(WriteNewc, SymlinkTargetPadded)
{
    Writer w(true);
    EXPECT_EQ(w.add({.name = "s", .mode = RAVLO_IFLNK | 0777, .size = 0, .ino = 1,
                     .symlink = "abcde"}),
              RAVLO_OK);
    // This entry can be read only if the five-byte target before it was padded to eight.
    EXPECT_EQ(w.add({.name = "next", .data = "n", .ino = 2}), RAVLO_OK);
    auto back = read_back(w.close());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].symlink, "abcde");
    EXPECT_EQ(back[1].data, "n");
}

// ---- With GNU cpio -------------------------------------------------------------------

// Writes the files named (relative to `root`) from disk through the link
// resolver, as the front end does.
std::string archive_tree(const std::string &root, const std::vector<std::string> &names, bool newc)
{
    // The format has to be chosen before the resolver is set up, because its strategy is taken
    // from ravlo_format on this handle.
    Writer w(newc);
    struct ravlo *disk = ravlo_read_disk_new();
    ravlo_read_disk_set_standard_lookup(disk);
    struct ravlo_entry_linkresolver *resolver = ravlo_entry_linkresolver_new();
    ravlo_entry_linkresolver_set_strategy(resolver, ravlo_format(w.a));
    // Takes over the entry and frees it. The data is read when the entry is written, not when it
    // was scanned, because the resolver may hand entries back later and in another order.
    auto write_one = [&](struct ravlo_entry *e) {
        EXPECT_EQ(ravlo_write_header(w.a, e), RAVLO_OK) << ravlo_error_string(w.a);
        int64_t size = ravlo_entry_size(e);
        if (size > 0) {
            std::string data = read_file(root + "/" + ravlo_entry_sourcepath(e));
            EXPECT_EQ(ravlo_write_data(w.a, data.data(), data.size()),
                      static_cast<ssize_t>(data.size()));
        }
        ravlo_entry_free(e);
    };
    for (const std::string &name : names) {
        struct ravlo_entry *e = ravlo_entry_new();
        std::string path = root + "/" + name;
        // The full path is needed just to read the file's status from disk. It is replaced by the
        // relative name afterwards, since write_one puts `root` in front again.
        ravlo_entry_copy_sourcepath(e, path.c_str());
        EXPECT_EQ(ravlo_read_disk_entry_from_file(disk, e, -1, nullptr), RAVLO_OK);
        ravlo_entry_copy_pathname(e, name.c_str());
        ravlo_entry_copy_sourcepath(e, name.c_str());
        struct ravlo_entry *spare = nullptr;
        // Directories bypass the resolver: their link count is often above one without any hard
        // link. For other types the call may keep the entry, leaving `e` null, or return a second
        // one in `spare`.
        if (ravlo_entry_filetype(e) != RAVLO_IFDIR)
            ravlo_entry_linkify(resolver, &e, &spare);
        if (e != nullptr)
            write_one(e);
        if (spare != nullptr)
            write_one(spare);
    }
    // Calling with a null entry hands back what the resolver still holds, one entry per call,
    // until none is left. This has to come before the resolver is freed and the archive closed.
    for (;;) {
        struct ravlo_entry *e = nullptr, *spare = nullptr;
        ravlo_entry_linkify(resolver, &e, &spare);
        if (e == nullptr)
            break;
        write_one(e);
    }
    ravlo_entry_linkresolver_free(resolver);
    ravlo_read_finish(disk);
    return w.close();
}

class GnuCpioReads : public ::testing::TestWithParam<bool> {};

TEST_P(GnuCpioReads, IdenticalTreeWithHardLinks)
{
    if (!have_tool("cpio"))
        GTEST_SKIP() << "GNU cpio is not installed";
    bool newc = GetParam();
    TempDir dir;
    std::string src = dir / "src";
    // The tree mixes sizes that need padding (70001 bytes), an empty file, a FIFO, a symlink and
    // three names for one file. Setting the owner to 321:654 needs root.
    ASSERT_EQ(sh("set -e; mkdir -p " + src + "/sub/deeper && cd " + src +
                 " && printf 'hello\\n' > a && head -c 70001 /dev/urandom > sub/random"
                 " && printf odd > sub/deeper/o && ln -s ../a sub/link && printf L > l1"
                 " && ln l1 l2 && ln l1 sub/l3 && mkfifo fifo && : > empty"
                 " && chown 321:654 a && chmod 0751 sub && touch -d @1234567890 a sub/random")
                  .status,
              0);
    std::vector<std::string> names = {"a",   "sub",        "sub/deeper", "sub/deeper/o",
                                      "l1",  "sub/random", "sub/link",   "l2",
                                      "fifo", "sub/l3",    "empty"};
    std::string ar = archive_tree(src, names, newc);
    write_file(dir / "out.cpio", ar);

    auto listed = sh("cpio -it --quiet < " + dir / "out.cpio");
    ASSERT_EQ(listed.status, 0) << listed.err;
    // For newc the resolver holds l1 back until l2 arrives, so l1 is listed after sub/link; l2 in
    // turn waits for sub/l3, the last name, which brings the data.
    std::string expected_list;
    if (newc) {
        // Data goes with the last link, so the first names come out later.
        expected_list = "a\nsub\nsub/deeper\nsub/deeper/o\nsub/random\nsub/link\nl1\nfifo\n"
                        "l2\nsub/l3\nempty\n";
    } else {
        for (const auto &n : names)
            expected_list += n + "\n";
    }
    EXPECT_EQ(listed.out, expected_list);

    std::string out = dir / "out";
    // The -m option restores modification times; without it the comparison of times below would
    // fail.
    auto extracted = sh("mkdir " + out + " && cd " + out +
                        " && cpio -idm --quiet --no-absolute-filenames < ../out.cpio");
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    // Special files are compared by their status below.
    auto diff = sh("diff -r --no-dereference -x fifo " + src + " " + out);
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    // Sorted lists make the two trees comparable whatever order find returns. The first covers
    // names, modes, owners and link counts, the second the times of what is neither a directory
    // nor a symlink.
    auto meta = [](const std::string &root) {
        // Directory times are left out: extracting into a directory moves
        // them.
        return sh("cd " + root +
                  " && find . -mindepth 1 -exec stat -c '%n %A %u %g %h' {} + | sort"
                  " && find . -mindepth 1 ! -type l ! -type d -exec stat -c '%n %Y' {} + | sort")
            .out;
    };
    EXPECT_EQ(meta(src), meta(out));
    struct stat l1, l3;
    ASSERT_EQ(stat((out + "/l1").c_str(), &l1), 0);
    ASSERT_EQ(stat((out + "/sub/l3").c_str(), &l3), 0);
    EXPECT_EQ(l1.st_ino, l3.st_ino) << "hard links extract as one file";
    EXPECT_EQ(l1.st_nlink, 3u);
}

INSTANTIATE_TEST_SUITE_P(Formats, GnuCpioReads, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "newc" : "odc"; });

// Open callback that fails with a message of its own, so that a test can tell whether a later call
// has replaced it.
int refuse_open(struct ravlo *a, void *)
{
    ravlo_set_error(a, ENOENT, "Failed to open 'nowhere'");
    return RAVLO_FATAL;
}

struct CpioVariant {
    const char *label;
    int (*select)(struct ravlo *);
    size_t trailer_only; // bytes of an archive that holds only the trailer
};

class CpioWriterEdges : public ::testing::TestWithParam<CpioVariant> {};

// A negative size cannot be described by the size field; counted as data it
// would run past the caller's buffer and never end the entry.
TEST_P(CpioWriterEdges, NegativeSizeIsRefusedAndStoresNothing)
{
    // Built by hand because Writer::add would turn the negative size into the length of the data.
    struct ravlo *a = ravlo_write_new();
    ASSERT_EQ(GetParam().select(a), RAVLO_OK);
    ravlo_write_set_bytes_in_last_block(a, 1);
    std::string out;
    ASSERT_EQ(ravlo_write_open(a, &out, nullptr, to_string, nullptr), RAVLO_OK);

    struct ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_copy_pathname(e, "f");
    ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
    ravlo_entry_set_size(e, -5);
    EXPECT_EQ(ravlo_write_header(a, e), RAVLO_FAILED);
    EXPECT_STREQ(ravlo_error_string(a), "File size out of range");
    char data[16] = {};
    // After the refused header there is no entry to fill, so the write takes none of the 16 bytes
    // and reports 0.
    EXPECT_EQ(ravlo_write_data(a, data, sizeof data), 0);
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    ravlo_write_finish(a);
    ravlo_entry_free(e);

    // Only the trailer member is in the archive.
    EXPECT_EQ(out.size(), GetParam().trailer_only);
    EXPECT_NE(out.find("TRAILER!!!"), std::string::npos);
}

// Closing a handle that never opened, or whose sink refused to open, has no
// archive to end: it succeeds quietly, and a failed open keeps its message.
TEST_P(CpioWriterEdges, CloseWithoutAnOpenStageKeepsTheOpenError)
{
    struct ravlo *a = ravlo_write_new();
    ASSERT_EQ(GetParam().select(a), RAVLO_OK);
    // No open was made, so there is nothing to end, and both close and finish must succeed.
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    EXPECT_EQ(ravlo_write_finish(a), RAVLO_OK);

    a = ravlo_write_new();
    ASSERT_EQ(GetParam().select(a), RAVLO_OK);
    std::string out;
    EXPECT_EQ(ravlo_write_open(a, &out, refuse_open, to_string, nullptr), RAVLO_FATAL);
    // The failed open leaves the handle fatal: closing it writes no trailer
    // and fails with the open's own error.
    EXPECT_EQ(ravlo_write_close(a), RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(a), "Failed to open 'nowhere'");
    // Not even a trailer may reach the sink, whose open callback refused.
    EXPECT_TRUE(out.empty());
    ravlo_write_finish(a);
}

// A lone trailer takes 76 + 11 = 87 bytes in the portable variant. In newc, 110 + 11 = 121 is
// padded to 124.
INSTANTIATE_TEST_SUITE_P(Variants, CpioWriterEdges,
                         ::testing::Values(CpioVariant{"odc", ravlo_write_set_format_cpio, 76 + 11},
                                           CpioVariant{"newc", ravlo_write_set_format_cpio_newc,
                                                       110 + 11 + 3}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
