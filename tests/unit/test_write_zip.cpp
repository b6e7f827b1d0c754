// The zip writer: exact records for stored, deflated, directory and link
// members, times, owners, short data, types it refuses, Zip64 records, and
// archives our reader takes back both ways.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/ravlo_zip_layout.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/memory_sink.h"

using namespace ravlo_zip;

namespace {

// Describes one member for Writer::add. The defaults make an ordinary regular file, so a test
// names just the fields it is about. Designated initializers must follow the order of declaration
// here, so moving a field breaks the tests that set several.
struct EntrySpec {
    std::string name{};
    mode_t mode = RAVLO_IFREG | 0644;
    std::string data{};
    int64_t size = -1; // -1: the data's length
    uid_t uid = 1000;
    gid_t gid = 100;
    time_t mtime = 1600000000;
    std::string symlink{};
    std::string hardlink{};
};

// Owns a write handle whose output collects in a memory sink. The constructor sets the format and
// opens, add() is called per member, and close() completes the archive and hands over its bytes.
// The handle is finished in the destructor body, while the sink it writes to still exists.
struct Writer {
    struct ravlo *a = ravlo_write_new();
    ravlo_test::MemorySink sink;
    std::string last_error;
    explicit Writer(const char *options = nullptr)
    {
        EXPECT_EQ(ravlo_write_set_format_zip(a), RAVLO_OK);
        if (options != nullptr) {
            EXPECT_EQ(ravlo_write_set_format_options(a, options), RAVLO_OK);
        }
        // Without this the last block could be padded, and the tests find the end record by
        // counting back from the last byte; the empty archive must even be exactly end::SIZE long.
        ravlo_write_set_bytes_in_last_block(a, 1);
        EXPECT_EQ(sink.open(a), RAVLO_OK);
    }
    ~Writer() { ravlo_write_finish(a); }

    // Writes the header and, if that was accepted, the data, and returns the header's status, so a
    // test can expect a refusal. The error text is saved at once because later calls on the handle
    // may replace it.
    int add(const EntrySpec &s)
    {
        struct ravlo_entry *e = ravlo_entry_new();
        ravlo_entry_copy_pathname(e, s.name.c_str());
        ravlo_entry_set_mode(e, s.mode);
        // An explicit size may disagree with the data: {"four", 10} declares ten bytes and
        // supplies four, which leaves the writer to make up the rest.
        ravlo_entry_set_size(e, s.size >= 0 ? s.size : static_cast<int64_t>(s.data.size()));
        ravlo_entry_set_uid(e, s.uid);
        ravlo_entry_set_gid(e, s.gid);
        ravlo_entry_set_mtime(e, s.mtime, 0);
        // Each time differs from the others by a second, so a mix-up of the fields shows when the
        // archive is read back.
        ravlo_entry_set_atime(e, s.mtime + 1, 0);
        ravlo_entry_set_ctime(e, s.mtime + 2, 0);
        if (!s.symlink.empty())
            ravlo_entry_copy_symlink(e, s.symlink.c_str());
        if (!s.hardlink.empty())
            ravlo_entry_copy_hardlink(e, s.hardlink.c_str());
        int r = ravlo_write_header(a, e);
        last_error = ravlo_error_string(a);
        if (r >= RAVLO_WARN && !s.data.empty()) {
            // The writer takes no more than the declared size, so the expected count is the
            // smaller of the two lengths: 4 for four bytes declared as 10.
            EXPECT_EQ(ravlo_write_data(a, s.data.data(), s.data.size()),
                      static_cast<ssize_t>(std::min<size_t>(s.data.size(), ravlo_entry_size(e))));
        }
        ravlo_entry_free(e);
        return r;
    }
    std::string close()
    {
        EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
        return sink.bytes;
    }
};

// The pointer is good only while the string lives unchanged, and the offset is not checked, so
// tests assert a size or a signature first where a wrong offset would mislead.
const unsigned char *at(const std::string &bytes, size_t offset)
{
    return reinterpret_cast<const unsigned char *>(bytes.data() + offset);
}

// The records of a written archive, found from the end record.
struct Layout {
    size_t central = 0; // offset of the first directory record
    uint64_t entries = 0;
};
// Relies on an archive without a trailing comment, so that the end record is exactly the last
// end::SIZE bytes. The values are the raw fields of that record: with more than 65535 members,
// entries would be the Zip64 mark and not a count.
Layout layout_of(const std::string &zip)
{
    const unsigned char *e = at(zip, zip.size() - end::SIZE);
    EXPECT_TRUE(has_signature(e, END_SIGNATURE));
    return {static_cast<size_t>(get(e, end::CENTRAL_OFFSET)), get(e, end::TOTAL_ENTRIES)};
}

// One member as the reader reported it, copied out so that it outlives the entry and the handle.
// The status is what ended the data loop, RAVLO_EOF if the member was read whole.
struct Read {
    std::string name;
    mode_t mode;
    int64_t size;
    uid_t uid;
    gid_t gid;
    time_t mtime, atime;
    std::string symlink, data;
    int status;
};

// Reads the whole archive and returns its members in order. Seekable input comes from memory,
// where the reader can use the central directory; otherwise a callback without seeking forces it
// to go by the local headers and descriptors alone. Failures are recorded as non-fatal, so the
// members read so far still come back.
std::vector<Read> read_back(const std::string &zip, bool seekable, std::string *error = nullptr)
{
    struct Stream {
        const std::string *bytes;
        size_t position = 0;
        static ssize_t read(struct ravlo *, void *data, const void **buffer)
        {
            auto *s = static_cast<Stream *>(data);
            // Three bytes a call split every header and signature across reads, so the reader has
            // to join them. At the end n is 0, which signals the end of input.
            size_t n = std::min<size_t>(3, s->bytes->size() - s->position);
            *buffer = s->bytes->data() + s->position;
            s->position += n;
            return static_cast<ssize_t>(n);
        }
    } stream{&zip};
    std::vector<Read> out;
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_zip(a);
    EXPECT_EQ(seekable ? ravlo_read_open_memory2(a, zip.data(), zip.size(), 5)
                       : ravlo_read_open(a, &stream, nullptr, Stream::read, nullptr),
              RAVLO_OK);
    struct ravlo_entry *e;
    int r;
    while ((r = ravlo_read_next_header(a, &e)) == RAVLO_OK) {
        // The initializers follow the order of Read's fields. A missing symlink is a null pointer,
        // from which a std::string must not be built, hence the empty string.
        Read m{ravlo_entry_pathname(e), ravlo_entry_mode(e), ravlo_entry_size(e),
               ravlo_entry_uid(e), ravlo_entry_gid(e), ravlo_entry_mtime(e), ravlo_entry_atime(e),
               ravlo_entry_symlink(e) != nullptr ? ravlo_entry_symlink(e) : "", "", 0};
        const void *buf;
        size_t size;
        int64_t offset;
        // Blocks are joined in the order they arrive and their offsets are ignored, so a gap would
        // show as missing bytes and not as zeros.
        while ((m.status = ravlo_read_data_block(a, &buf, &size, &offset)) == RAVLO_OK)
            m.data.append(static_cast<const char *>(buf), size);
        if (m.status != RAVLO_EOF)
            ADD_FAILURE() << m.name << ": " << ravlo_error_string(a);
        out.push_back(m);
    }
    EXPECT_EQ(r, RAVLO_EOF) << ravlo_error_string(a);
    // Copied before the handle that holds the message is finished.
    if (error != nullptr)
        *error = ravlo_error_string(a);
    ravlo_read_finish(a);
    return out;
}

class ZipWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        // DOS times in a zip are local time without a zone, so the expected values hold only with
        // a fixed zone. tzset() makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// ---- Records ---------------------------------------------------------------------------

TEST_F(ZipWrite, StoredMemberRecords)
{
    // Walks the archive byte by byte. With the format's fixed sizes of 30, 46 and 22 bytes, the
    // data starts at 30+3+25 = 58, the descriptor at 61, the directory at 61+16 = 77 and the end
    // record at 77+46+3+13 = 139, for 161 bytes in all.
    Writer w("zip:compression=store");
    ASSERT_EQ(w.add({.name = "abc", .data = "abc"}), RAVLO_OK);
    const std::string zip = w.close();

    const unsigned char *h = at(zip, 0);
    EXPECT_EQ(get(h, local::SIGNATURE), LOCAL_SIGNATURE);
    EXPECT_EQ(get(h, local::VERSION), 20U);
    EXPECT_EQ(get(h, local::FLAGS), FLAG_DESCRIPTOR);
    EXPECT_EQ(get(h, local::METHOD), METHOD_STORED);
    // The header goes out before the data has been seen, so the checksum is left to the
    // descriptor. The sizes are already known, since stored data is as long as the entry says.
    EXPECT_EQ(get(h, local::CRC), 0U);
    EXPECT_EQ(get(h, local::COMPRESSED_SIZE), 3U);
    EXPECT_EQ(get(h, local::UNCOMPRESSED_SIZE), 3U);
    EXPECT_EQ(get(h, local::NAME_LENGTH), 3U);
    // Fatal on a mismatch, because the offsets below are computed from this length.
    ASSERT_EQ(get(h, local::EXTRA_LENGTH), 25U); // timestamps and owner
    const size_t data = local::SIZE + 3 + 25;
    EXPECT_EQ(zip.substr(data, 3), "abc");
    const unsigned char *d = at(zip, data + 3);
    EXPECT_EQ(ravlo_le32dec(d), DESCRIPTOR_SIGNATURE);
    // The CRC-32 of "abc"; the directory record must repeat it.
    EXPECT_EQ(ravlo_le32dec(d + 4), 0x352441C2U);
    EXPECT_EQ(ravlo_le32dec(d + 8), 3U);
    EXPECT_EQ(ravlo_le32dec(d + 12), 3U);

    const Layout l = layout_of(zip);
    EXPECT_EQ(l.entries, 1U);
    EXPECT_EQ(l.central, data + 3 + 16);
    const unsigned char *c = at(zip, l.central);
    EXPECT_EQ(get(c, central::SIGNATURE), CENTRAL_SIGNATURE);
    // The high byte, 3, names Unix as the host system, which is what gives the mode in the
    // external attributes its meaning; the low byte is version 20, as in the local header.
    EXPECT_EQ(get(c, central::MADE_BY), 0x0314U);
    EXPECT_EQ(get(c, central::FLAGS), FLAG_DESCRIPTOR);
    EXPECT_EQ(get(c, central::CRC), 0x352441C2U);
    EXPECT_EQ(get(c, central::COMPRESSED_SIZE), 3U);
    EXPECT_EQ(get(c, central::UNCOMPRESSED_SIZE), 3U);
    EXPECT_EQ(get(c, central::EXTRA_LENGTH), 13U);
    // The Unix mode, file type included, sits in the upper 16 bits; the lower 16, for DOS
    // attributes, stay zero.
    EXPECT_EQ(get(c, central::EXTERNAL_ATTRIBUTES), uint64_t{0100644} << 16);
    EXPECT_EQ(get(c, central::LOCAL_OFFSET), 0U);
    EXPECT_EQ(zip.size(), l.central + central::SIZE + 3 + 13 + end::SIZE);
}

TEST_F(ZipWrite, DeflatedDirectoryAndLink)
{
    Writer w;
    const std::string text(20000, 'r');
    ASSERT_EQ(w.add({.name = "dir", .mode = RAVLO_IFDIR | 0750}), RAVLO_OK);
    ASSERT_EQ(w.add({.name = "dir/file", .data = text}), RAVLO_OK);
    ASSERT_EQ(w.add({.name = "dir/link", .mode = RAVLO_IFLNK | 0777, .symlink = "file"}), RAVLO_OK);
    const std::string zip = w.close();
    // Deflated: the local header cannot know the compressed size.
    const size_t second = zip.find(std::string("PK\3\4", 4), 4);
    // The search starts at 4 to step over the first member's signature at offset 0. The directory
    // has no data, so the next match is the header of "dir/file".
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(get(at(zip, second), local::METHOD), METHOD_DEFLATED);
    EXPECT_EQ(get(at(zip, second), local::COMPRESSED_SIZE), 0U);
    EXPECT_EQ(get(at(zip, second), local::UNCOMPRESSED_SIZE), text.size());
    for (bool seekable : {true, false}) {
        std::vector<Read> r = read_back(zip, seekable);
        ASSERT_EQ(r.size(), 3U);
        // The name was added without a slash; the writer appends it, as zip marks directories that
        // way.
        EXPECT_EQ(r[0].name, "dir/");
        EXPECT_EQ(r[1].data, text);
        EXPECT_EQ(r[1].uid, 1000U);
        EXPECT_EQ(r[1].gid, 100U);
        EXPECT_EQ(r[1].mtime, 1600000000);
        EXPECT_EQ(r[1].atime, 1600000001);
        // Modes are kept in the central directory, which only the seekable reader sees in time.
        // Without one the link cannot be told from a file, and its target comes out as plain data.
        if (seekable) {
            EXPECT_EQ(r[0].mode, mode_t{040750});
            EXPECT_EQ(r[2].mode, mode_t{0120777});
            EXPECT_EQ(r[2].symlink, "file");
        } else {
            EXPECT_EQ(r[2].data, "file"); // a stream has no modes
        }
    }
}

TEST_F(ZipWrite, RefusedTypesLeaveNoTrace)
{
    // Two archives are built from the same accepted members, one of them also being offered the
    // refused ones. Equal bytes show that a refusal leaves no header, directory record or shifted
    // offset behind. This works because EntrySpec fixes the times.
    Writer with;
    ASSERT_EQ(with.add({.name = "a", .data = "x"}), RAVLO_OK);
    EXPECT_EQ(with.add({.name = "dev", .mode = RAVLO_IFCHR | 0600}), RAVLO_FAILED);
    EXPECT_EQ(with.last_error, "Filetype not supported");
    EXPECT_EQ(with.add({.name = "fifo", .mode = RAVLO_IFIFO | 0600}), RAVLO_FAILED);
    // A hard link's entry carries no data of its own: written as a file it
    // would come out empty.
    EXPECT_EQ(with.add({.name = "h", .size = 0, .hardlink = "a"}), RAVLO_FAILED);
    ASSERT_EQ(with.add({.name = "b", .data = "y"}), RAVLO_OK);
    Writer without;
    without.add({.name = "a", .data = "x"});
    without.add({.name = "b", .data = "y"});
    EXPECT_EQ(with.close(), without.close());
}

TEST_F(ZipWrite, EmptyArchiveIsTheEndRecord)
{
    Writer w;
    const std::string zip = w.close();
    ASSERT_EQ(zip.size(), end::SIZE);
    EXPECT_EQ(get(at(zip, 0), end::SIGNATURE), END_SIGNATURE);
    EXPECT_EQ(get(at(zip, 0), end::TOTAL_ENTRIES), 0U);
    EXPECT_TRUE(read_back(zip, true).empty());
}

TEST_F(ZipWrite, DosTimesStayInTheirRange)
{
    // The date is in the upper 16 bits as (year-1980)<<9 | month<<5 | day, the time in the lower
    // as hour<<11 | minute<<5 | second/2. For 2020-09-13 12:26:41 that is 40, 9, 13 giving 0x512d,
    // and 12, 26, 20 giving 0x6354.
    struct Case {
        time_t mtime;
        uint32_t dos;
    };
    const Case cases[] = {
        {315532800, 0x00210000},   // 1980-01-01 00:00:00, the first
        {0, 0x00210000},           // 1970: before the range, not a wrapped year
        {1600000001, 0x512d6354},  // 2020-09-13 12:26:41, to 2 seconds
        {4354819199, 0xff9fbf7d},  // 2107-12-31 23:59:59
        {5000000000, 0xff9fbf7d},  // after the range
    };
    for (const Case &c : cases) {
        Writer w;
        w.add({.name = "t", .mtime = c.mtime});
        const std::string zip = w.close();
        const uint32_t dos = static_cast<uint32_t>(get(at(zip, 0), local::DOS_DATE) << 16 |
                                                   get(at(zip, 0), local::DOS_TIME));
        EXPECT_EQ(dos, c.dos) << c.mtime;
        // The extended timestamp holds what fits 32 bits and nothing else.
        std::vector<Read> r = read_back(zip, true);
        ASSERT_EQ(r.size(), 1U);
        // The odd second of 1600000001 can only come back from the extended timestamp, as DOS time
        // would give an even one. The last two cases exceed 4294967295, so the reader falls back
        // on the clamped DOS time.
        if (c.mtime <= 0xffffffffLL)
            EXPECT_EQ(r[0].mtime, c.mtime);
        else
            EXPECT_EQ(r[0].mtime, dos_to_unix_time(0xff9f, 0xbf7d));
    }
}

TEST_F(ZipWrite, Options)
{
    struct ravlo *a = ravlo_write_new();
    ASSERT_EQ(ravlo_write_set_format_zip(a), RAVLO_OK);
    // An unknown value is only a warning, and the handle must still accept a valid one afterwards.
    EXPECT_EQ(ravlo_write_set_format_options(a, "zip:compression=bzip2"), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(a), "Unsupported option ``compression''");
    EXPECT_EQ(ravlo_write_set_format_options(a, "zip:compression=store"), RAVLO_OK);
    ravlo_write_finish(a);
}

// ---- What must not be lost or cut ---------------------------------------------------------

TEST_F(ZipWrite, ShortDataIsPaddedSoEveryRecordTellsTheTruth)
{
    for (const char *options : {"zip:compression=store", "zip:compression=deflate"}) {
        Writer w(options);
        // Six bytes are missing when the next header is written, so the writer has to fill them in
        // before it. The second member then proves that the stream reader still finds the
        // boundary.
        ASSERT_EQ(w.add({.name = "short", .data = "four", .size = 10}), RAVLO_OK);
        ASSERT_EQ(w.add({.name = "next", .data = "n"}), RAVLO_OK);
        const std::string zip = w.close();
        for (bool seekable : {true, false}) {
            std::vector<Read> r = read_back(zip, seekable);
            ASSERT_EQ(r.size(), 2U) << options;
            EXPECT_EQ(r[0].data, std::string("four") + std::string(6, '\0'));
            EXPECT_EQ(r[1].data, "n");
        }
        const unsigned char *c = at(zip, layout_of(zip).central);
        EXPECT_EQ(get(c, central::UNCOMPRESSED_SIZE), 10U);
    }
}

TEST_F(ZipWrite, LargeIdsAreNotCut)
{
    Writer w;
    // Both ids need more than 16 bits; cut to 16 they would read 34464 and 4464. The next member
    // has the largest uid that still fits.
    w.add({.name = "wide", .data = "w", .uid = 100000, .gid = 70000});
    w.add({.name = "narrow", .data = "n", .uid = 65535, .gid = 1});
    std::vector<Read> r = read_back(w.close(), true);
    ASSERT_EQ(r.size(), 2U);
    EXPECT_EQ(r[0].uid, 100000U);
    EXPECT_EQ(r[0].gid, 70000U);
    EXPECT_EQ(r[1].uid, 65535U);
}

TEST_F(ZipWrite, MoreThan65535MembersGetZip64EndRecords)
{
    Writer w("zip:compression=store");
    // Enough to overflow the 16-bit count, which would wrap to 70000-65536 = 4464. The names are
    // the indices, so the last name read back also shows that none was dropped or reordered at the
    // end.
    constexpr int count = 70000;
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(w.add({.name = std::to_string(i), .data = ""}), RAVLO_OK);
    const std::string zip = w.close();
    const unsigned char *e = at(zip, zip.size() - end::SIZE);
    EXPECT_EQ(get(e, end::TOTAL_ENTRIES), ZIP64_MARK16);
    // The locator stands directly before the end record and gives the offset of the Zip64 end
    // record, which holds the true count.
    const unsigned char *locator = at(zip, zip.size() - end::SIZE - zip64_locator::SIZE);
    ASSERT_TRUE(has_signature(locator, ZIP64_LOCATOR_SIGNATURE));
    const unsigned char *z64 = at(zip, get(locator, zip64_locator::END_OFFSET));
    ASSERT_TRUE(has_signature(z64, ZIP64_END_SIGNATURE));
    EXPECT_EQ(get(z64, zip64_end::TOTAL_ENTRIES), uint64_t{count});
    for (bool seekable : {true, false}) {
        std::vector<Read> r = read_back(zip, seekable);
        ASSERT_EQ(r.size(), size_t{count});
        EXPECT_EQ(r.back().name, std::to_string(count - 1));
    }
}

} // namespace

namespace {

// An archive too large to keep: the sink keeps its head and its tail, and
// the source hands back zeros in between (the big member is all zeros).
struct HeadTail {
    // Has to cover the big member's local header, as whatever lies between head and tail is read
    // back as zeros.
    static constexpr size_t HEAD = 1 << 16;
    std::string head, tail, last; // the tail is the last two writes
    uint64_t total = 0;

    // The sink for the writer: it fills the head up to 64 KiB, then remembers only the two latest
    // writes and counts the rest.
    static ssize_t write(struct ravlo *, void *data, const void *buffer, size_t length)
    {
        auto *s = static_cast<HeadTail *>(data);
        const char *p = static_cast<const char *>(buffer);
        if (s->head.size() < HEAD)
            s->head.append(p, std::min(HEAD - s->head.size(), length));
        // Before done(), tail is the write before last and last the newest. Two are kept because
        // the final write may be short and hold only part of the closing records.
        s->tail.swap(s->last);
        s->last.assign(p, length);
        s->total += length;
        return static_cast<ssize_t>(length);
    }
    // To be called once, after the archive is closed and before it is read: read() places the tail
    // by its joined length, and a second call would append the last write again.
    void done() { tail += last; }

    struct Reader {
        const HeadTail *archive;
        uint64_t position = 0;
        std::string block = std::string(1 << 16, '\0');
    };
    // Serves the archive from three regions chosen by position: the kept head, made-up zeros, and
    // the kept tail. At the very end the tail branch yields n = 0, the end of input. The buffer
    // for the zeros stays valid until the next call.
    static ssize_t read(struct ravlo *, void *data, const void **buffer)
    {
        auto *r = static_cast<Reader *>(data);
        const HeadTail &s = *r->archive;
        const uint64_t tail_start = s.total - s.tail.size();
        size_t n = 0;
        if (r->position < s.head.size()) {
            n = s.head.size() - r->position;
            *buffer = s.head.data() + r->position;
        } else if (r->position >= tail_start) {
            n = s.total - r->position;
            *buffer = s.tail.data() + (r->position - tail_start);
        } else {
            // Clipped so that a block of zeros stops exactly where the tail begins.
            n = static_cast<size_t>(std::min<uint64_t>(r->block.size(), tail_start - r->position));
            r->block.assign(n, '\0');
            *buffer = r->block.data();
        }
        r->position += n;
        return static_cast<ssize_t>(n);
    }
    static int64_t seek(struct ravlo *, void *data, int64_t offset, int whence)
    {
        auto *r = static_cast<Reader *>(data);
        // An offset from the end is added to the total size; otherwise it is taken as an absolute
        // position. The next read picks its region from it.
        r->position = whence == SEEK_END ? r->archive->total + offset : offset;
        return static_cast<int64_t>(r->position);
    }
};

TEST_F(ZipWrite, MemberOver4GiBGetsZip64Records)
{
    // Past the largest 32-bit size, 4294967295, by 101 bytes, so neither size field can hold it.
    const int64_t big = (int64_t{4} << 30) + 100;
    HeadTail archive;
    {
        struct ravlo *a = ravlo_write_new();
        ravlo_write_set_format_zip(a);
        ravlo_write_set_format_options(a, "zip:compression=store");
        // Large blocks keep the number of writes low and make the last two long enough to hold
        // everything that follows the zeros.
        ravlo_write_set_bytes_per_block(a, 1 << 20);
        ravlo_write_set_bytes_in_last_block(a, 1);
        ASSERT_EQ(ravlo_write_open(a, &archive, nullptr, HeadTail::write, nullptr), RAVLO_OK);
        struct ravlo_entry *e = ravlo_entry_new();
        ravlo_entry_copy_pathname(e, "big");
        ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
        ravlo_entry_set_size(e, big);
        ASSERT_EQ(ravlo_write_header(a, e), RAVLO_OK);
        // The data the caller does not give is written as zeros.
        ravlo_entry_clear(e);
        ravlo_entry_copy_pathname(e, "after");
        ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
        ravlo_entry_set_size(e, 5);
        // No data was given for "big", so its 4 GiB of zeros must be written out before this
        // header can follow.
        ASSERT_EQ(ravlo_write_header(a, e), RAVLO_OK);
        ASSERT_EQ(ravlo_write_data(a, "tail!", 5), 5);
        ravlo_entry_free(e);
        ASSERT_EQ(ravlo_write_close(a), RAVLO_OK);
        ravlo_write_finish(a);
        archive.done();
    }
    ASSERT_GT(archive.total, uint64_t{4} << 30);
    const unsigned char *h = at(archive.head, 0);
    // The 32-bit fields hold only marks that send a reader to the Zip64 values, and the version
    // tells it that it needs to understand them.
    EXPECT_EQ(get(h, local::VERSION), VERSION_ZIP64);
    EXPECT_EQ(get(h, local::COMPRESSED_SIZE), ZIP64_MARK32);
    EXPECT_EQ(get(h, local::UNCOMPRESSED_SIZE), ZIP64_MARK32);

    HeadTail::Reader source{&archive};
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_zip(a);
    // Set before opening, so that the reader can seek to the directory at the end instead of
    // streaming through the whole member.
    ravlo_read_set_seek_callback(a, HeadTail::seek);
    ASSERT_EQ(ravlo_read_open(a, &source, nullptr, HeadTail::read, nullptr), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << ravlo_error_string(a);
    EXPECT_STREQ(ravlo_entry_pathname(e), "big");
    // The 32-bit field holds just the mark, so this value can only have come from a Zip64 one.
    EXPECT_EQ(ravlo_entry_size(e), big);
    // Beyond 4 GiB: the directory's offset for it is a Zip64 one.
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << ravlo_error_string(a);
    EXPECT_STREQ(ravlo_entry_pathname(e), "after");
    // Zeroed and longer than the five bytes read, so the text is terminated for the comparison.
    char data[8] = {};
    EXPECT_EQ(ravlo_read_data(a, data, sizeof data), 5);
    EXPECT_STREQ(data, "tail!");
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF);
    ravlo_read_finish(a);
}

} // namespace
