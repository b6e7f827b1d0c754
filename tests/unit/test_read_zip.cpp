// The zip reader on crafted archives, read both ways (by the central
// directory from a seekable source, forward from a stream) and one byte at a
// time: headers, extra fields, data descriptors of every form, damage and
// hostile sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/zip_craft.h"

using namespace ravlo_test;
using namespace ravlo_zip;

namespace {

struct Member {
    std::string name;
    mode_t mode = 0;
    bool has_size = false;
    int64_t size = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    time_t mtime = 0, atime = 0, ctime = 0;
    bool atime_set = false, ctime_set = false;
    std::string symlink;
    std::string data;
    int header_status = 0;
    int data_status = 0; // the last read_data_block status
    std::string data_error;
};

struct ReadResult {
    std::vector<Member> members;
    int last_status = 0;
    std::string error;
    std::string format_name;
};

enum class Source { seekable, stream };

// A source that cannot seek: the bytes handed out `step` at a time.
struct StreamSource {
    std::string_view bytes;
    size_t position = 0;
    size_t step = 0;
    static ssize_t read(struct ravlo *, void *data, const void **buffer)
    {
        auto *s = static_cast<StreamSource *>(data);
        size_t n = std::min(s->step, s->bytes.size() - s->position);
        *buffer = s->bytes.data() + s->position;
        s->position += n;
        return static_cast<ssize_t>(n);
    }
};

ReadResult read_zip(const std::string &bytes, Source source, size_t read_size = 0,
                    bool skip_data = false)
{
    ReadResult result;
    struct ravlo *a = ravlo_read_new();
    EXPECT_EQ(ravlo_read_support_format_all(a), RAVLO_OK);
    StreamSource stream{bytes, 0, read_size == 0 ? bytes.size() + 1 : read_size};
    int r = source == Source::seekable
                ? ravlo_read_open_memory2(a, bytes.data(), bytes.size(), read_size)
                : ravlo_read_open(a, &stream, nullptr, StreamSource::read, nullptr);
    EXPECT_EQ(r, RAVLO_OK);
    for (int guard = 0; guard < 100000; ++guard) {
        struct ravlo_entry *e = nullptr;
        r = ravlo_read_next_header(a, &e);
        result.last_status = r;
        if (r != RAVLO_OK && r != RAVLO_WARN)
            break;
        Member m;
        m.header_status = r;
        m.name = ravlo_entry_pathname(e) != nullptr ? ravlo_entry_pathname(e) : "";
        m.mode = ravlo_entry_mode(e);
        m.has_size = ravlo_entry_size_is_set(e) != 0;
        m.size = ravlo_entry_size(e);
        m.uid = ravlo_entry_uid(e);
        m.gid = ravlo_entry_gid(e);
        m.mtime = ravlo_entry_mtime(e);
        m.atime = ravlo_entry_atime(e);
        m.ctime = ravlo_entry_ctime(e);
        m.atime_set = ravlo_entry_atime_is_set(e) != 0;
        m.ctime_set = ravlo_entry_ctime_is_set(e) != 0;
        if (const char *s = ravlo_entry_symlink(e))
            m.symlink = s;
        if (!skip_data) {
            const void *buf;
            size_t size;
            int64_t offset;
            while ((m.data_status = ravlo_read_data_block(a, &buf, &size, &offset)) == RAVLO_OK) {
                EXPECT_EQ(offset, static_cast<int64_t>(m.data.size()));
                m.data.append(static_cast<const char *>(buf), size);
            }
            if (m.data_status != RAVLO_EOF)
                m.data_error = ravlo_error_string(a);
            if (m.data_status == RAVLO_FATAL) {
                result.last_status = m.data_status;
                result.members.push_back(m);
                break;
            }
        }
        result.members.push_back(m);
    }
    result.error = ravlo_error_string(a);
    result.format_name = ravlo_format_name(a) != nullptr ? ravlo_format_name(a) : "";
    ravlo_read_finish(a);
    return result;
}

// Every way of reading that the archive allows: both sources, whole and
// one byte at a time.
struct Way {
    Source source;
    size_t read_size;
};
const Way all_ways[] = {{Source::seekable, 0}, {Source::seekable, 1}, {Source::stream, 0},
                        {Source::stream, 1}};

std::string describe(const Way &w)
{
    return std::string(w.source == Source::seekable ? "seekable" : "stream") + " read size " +
           std::to_string(w.read_size);
}

class ZipRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        // DOS times are local: the tests pin the zone.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

uint16_t dos_date(int year, int month, int day)
{
    return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
uint16_t dos_time(int hour, int minute, int second)
{
    return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

// ---- Main paths ------------------------------------------------------------------

TEST_F(ZipRead, StoredDeflatedAndDirectoryEveryWay)
{
    ZipMember text{.name = "a.txt", .data = "hello", .version = 10};
    text.dos_date = dos_date(2021, 3, 4);
    text.dos_time = dos_time(5, 6, 8);
    ZipMember dir{.name = "dir/", .data = ""};
    ZipMember big{.name = "dir/big", .data = std::string(100000, 'x') + "end",
                  .method = METHOD_DEFLATED};
    const std::string zip = zip_build({text, dir, big});
    for (const Way &w : all_ways) {
        SCOPED_TRACE(describe(w));
        ReadResult r = read_zip(zip, w.source, w.read_size);
        ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
        ASSERT_EQ(r.members.size(), 3U);
        EXPECT_EQ(r.members[0].name, "a.txt");
        // No Unix mode in the archive: not the world-writable 0777.
        EXPECT_EQ(r.members[0].mode, mode_t{0100644});
        EXPECT_EQ(r.members[0].size, 5);
        EXPECT_EQ(r.members[0].data, "hello");
        EXPECT_EQ(r.members[0].mtime, utc(2021, 3, 4, 5, 6, 8));
        EXPECT_EQ(r.members[1].mode, mode_t{040755});
        EXPECT_EQ(r.members[1].data, "");
        EXPECT_EQ(r.members[2].data, big.data);
        EXPECT_EQ(r.format_name, "ZIP 2.0 (deflation)");
    }
    ReadResult first = read_zip(zip_build({text}), Source::stream);
    EXPECT_EQ(first.format_name, "ZIP 1.0 (uncompressed)");
}

TEST_F(ZipRead, CentralDirectoryIsTheAuthority)
{
    // The local header says otherwise; the directory wins on a seekable
    // source, and its Unix mode (made by Unix) is used.
    ZipMember m{.name = "real-name", .data = "data", .external = 0100640U << 16};
    m.local_name = "local-name";
    ZipMember link{.name = "link", .data = "target", .external = 0120777U << 16};
    ZipMember dos{.name = "dos", .data = "x", .made_by = 0x0014, .external = 0xffffU << 16};
    const std::string zip = zip_build({m, link, dos});
    for (size_t read_size : {0, 1}) {
        ReadResult r = read_zip(zip, Source::seekable, read_size);
        ASSERT_EQ(r.members.size(), 3U) << r.error;
        EXPECT_EQ(r.members[0].name, "real-name");
        EXPECT_EQ(r.members[0].mode, mode_t{0100640});
        EXPECT_EQ(r.members[1].mode, mode_t{0120777});
        EXPECT_EQ(r.members[1].symlink, "target");
        EXPECT_EQ(r.members[1].data, "");
        // An MS-DOS host's high attribute bits are no Unix mode.
        EXPECT_EQ(r.members[2].mode, mode_t{0100644});
    }
    // Read forward, the local header is all there is.
    ReadResult r = read_zip(zip, Source::stream);
    ASSERT_EQ(r.members.size(), 3U);
    EXPECT_EQ(r.members[0].name, "local-name");
    EXPECT_EQ(r.members[1].mode, mode_t{0100644});
    EXPECT_EQ(r.members[1].data, "target");
}

TEST_F(ZipRead, ExtraFields)
{
    // Extended timestamp with flags 7 and only two times: mtime and atime.
    const std::string ts = zip_extra(EXTRA_TIMESTAMP, "\7" + zip_le(1000000000, 4) + zip_le(1100000000, 4));
    ZipMember a{.name = "a", .data = "1", .local_extra = ts + zip_extra(EXTRA_UNIX_OWNER, zip_le(501, 2) + zip_le(20, 2))};
    ZipMember b{.name = "b", .data = "2", .local_extra = zip_extra(EXTRA_UNIX_OWNER, zip_le(502, 2))};
    // 32-bit ids, beyond what the 16-bit field holds.
    ZipMember c{.name = "c", .data = "3",
                .local_extra = zip_extra(EXTRA_UNIX_IDS, "\1\4" + zip_le(100000, 4) + "\4" + zip_le(70000, 4))};
    // NTFS times: 100 ns ticks since 1601.
    const uint64_t ticks = (1500000000ULL + NTFS_EPOCH_OFFSET) * NTFS_TICKS_PER_SECOND + 5;
    ZipMember d{.name = "d", .data = "4",
                .local_extra = zip_extra(EXTRA_NTFS, std::string(4, '\0') + zip_le(NTFS_TIMES_TAG, 2) +
                                                         zip_le(24, 2) + zip_le(ticks, 8) +
                                                         zip_le(0, 8) + zip_le(0, 8))};
    // A field that claims more than the block holds ends the walk; what
    // came before it still counts, and nothing is read past the block.
    ZipMember e{.name = "e", .data = "5",
                .local_extra = zip_extra(EXTRA_UNIX_OWNER, zip_le(7, 2)) + zip_le(EXTRA_TIMESTAMP, 2) +
                               zip_le(200, 2) + "\1"};
    ZipMember f{.name = "f", .data = "6", .local_extra = "\x55\x54\x05"};
    const std::string zip = zip_build({a, b, c, d, e, f});
    for (const Way &w : all_ways) {
        SCOPED_TRACE(describe(w));
        ReadResult r = read_zip(zip, w.source, w.read_size);
        ASSERT_EQ(r.members.size(), 6U) << r.error;
        EXPECT_EQ(r.members[0].mtime, 1000000000);
        EXPECT_TRUE(r.members[0].atime_set);
        EXPECT_EQ(r.members[0].atime, 1100000000);
        EXPECT_FALSE(r.members[0].ctime_set);
        EXPECT_EQ(r.members[0].uid, 501U);
        EXPECT_EQ(r.members[0].gid, 20U);
        EXPECT_EQ(r.members[1].uid, 502U);
        EXPECT_EQ(r.members[1].gid, 0U);
        EXPECT_EQ(r.members[2].uid, 100000U);
        EXPECT_EQ(r.members[2].gid, 70000U);
        EXPECT_EQ(r.members[3].mtime, 1500000000);
        EXPECT_EQ(r.members[4].uid, 7U);
        EXPECT_EQ(r.members[4].mtime, utc(1980, 1, 1, 0, 0, 0));
        EXPECT_EQ(r.members[5].data, "6");
    }
}

TEST_F(ZipRead, Zip64SizesBoundTheData)
{
    // Local sizes all ones, the real ones in the Zip64 field: the compressed
    // size then says where the data ends.
    ZipMember m{.name = "z", .data = "zip64", .zip64_local = true};
    ZipMember next{.name = "next", .data = "after"};
    const std::string zip = zip_build({m, next});
    for (const Way &w : all_ways) {
        SCOPED_TRACE(describe(w));
        ReadResult r = read_zip(zip, w.source, w.read_size);
        ASSERT_EQ(r.members.size(), 2U) << r.error;
        EXPECT_EQ(r.members[0].size, 5);
        EXPECT_EQ(r.members[0].data, "zip64");
        EXPECT_EQ(r.members[1].data, "after");
    }
}

// ---- Data descriptors ------------------------------------------------------------------

struct DescriptorCase {
    ZipDescriptor form;
    bool zip64_local; // the local header has a Zip64 field (a hint for the 64-bit form)
};

class ZipDescriptors : public ZipRead, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(ZipDescriptors, EveryFormLeavesTheNextMemberInPlace)
{
    const DescriptorCase c = GetParam();
    ZipMember m{.name = "d", .data = std::string(5000, 'q'), .method = METHOD_DEFLATED};
    m.descriptor = c.form;
    m.zip64_local = c.zip64_local;
    ZipMember next{.name = "next", .data = "in place"};
    const std::string zip = zip_build({m, next});
    for (const Way &w : all_ways) {
        SCOPED_TRACE(describe(w));
        ReadResult r = read_zip(zip, w.source, w.read_size);
        ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
        ASSERT_EQ(r.members.size(), 2U);
        EXPECT_EQ(r.members[0].data_status, RAVLO_EOF) << r.members[0].data_error;
        EXPECT_EQ(r.members[0].data, m.data);
        // Forward reading cannot know the size before the data.
        EXPECT_EQ(r.members[0].has_size, w.source == Source::seekable);
        EXPECT_EQ(r.members[1].data, "in place");
    }
    // Skipping the data finds the next member just as well.
    ReadResult skipped = read_zip(zip, Source::stream, 1, true);
    ASSERT_EQ(skipped.members.size(), 2U) << skipped.error;
    EXPECT_EQ(skipped.last_status, RAVLO_EOF);
}

INSTANTIATE_TEST_SUITE_P(Forms, ZipDescriptors,
                         testing::Values(DescriptorCase{ZipDescriptor::signed32, false},
                                         DescriptorCase{ZipDescriptor::bare32, false},
                                         DescriptorCase{ZipDescriptor::signed64, true},
                                         DescriptorCase{ZipDescriptor::bare64, true},
                                         // The hint is wrong: the data still decides.
                                         DescriptorCase{ZipDescriptor::signed32, true},
                                         DescriptorCase{ZipDescriptor::bare32, true},
                                         DescriptorCase{ZipDescriptor::signed64, false}));

TEST_F(ZipRead, StoredMemberWithDescriptor)
{
    ZipMember m{.name = "s", .data = "stored bytes", .descriptor = ZipDescriptor::signed32};
    ZipMember empty{.name = "empty", .data = "", .descriptor = ZipDescriptor::signed32};
    ZipMember next{.name = "next", .data = "n"};
    // The directory gives the size.
    ReadResult r = read_zip(zip_build({m, empty, next}), Source::seekable, 1);
    ASSERT_EQ(r.members.size(), 3U) << r.error;
    EXPECT_EQ(r.members[0].data, "stored bytes");
    EXPECT_EQ(r.members[2].data, "n");
    // A stream has nothing to go by, and says so at the member's header, so
    // that nothing is made of it; an empty member, whose descriptor follows
    // at once, is no problem.
    r = read_zip(zip_build({empty, m}), Source::stream);
    ASSERT_EQ(r.members.size(), 1U);
    EXPECT_EQ(r.members[0].data_status, RAVLO_EOF);
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_NE(r.error.find("stored ZIP member with a data descriptor"), std::string::npos)
        << r.error;
    // A writer that also puts the sizes in the local header can be followed.
    m.sizes_in_local = true;
    r = read_zip(zip_build({m, next}), Source::stream, 1);
    ASSERT_EQ(r.members.size(), 2U) << r.error;
    EXPECT_EQ(r.members[0].data, "stored bytes");
    EXPECT_EQ(r.members[1].data, "n");
}

// ---- Damage ----------------------------------------------------------------------------

struct DamageCase {
    const char *label;
    ZipMember member;
    std::string message; // of the last data read, a warning
    // Forward reading can go on only when the member's compressed size is
    // true: otherwise the next header is not where the stream is.
    bool stream_goes_on = true;
};

class ZipDamage : public ZipRead, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ZipDamage, WarnsAndTheNextMemberStillReads)
{
    const DamageCase &c = GetParam();
    ZipMember next{.name = "next", .data = "fine"};
    const std::string zip = zip_build({c.member, next});
    for (const Way &w : all_ways) {
        SCOPED_TRACE(describe(w));
        ReadResult r = read_zip(zip, w.source, w.read_size);
        ASSERT_GE(r.members.size(), 1U) << r.error;
        EXPECT_EQ(r.members[0].data_status, RAVLO_WARN);
        EXPECT_EQ(r.members[0].data_error.substr(0, c.message.size()), c.message);
        if (w.source == Source::stream && !c.stream_goes_on)
            continue;
        ASSERT_EQ(r.members.size(), 2U) << r.error;
        EXPECT_EQ(r.members[1].data, "fine");
        EXPECT_EQ(r.last_status, RAVLO_EOF);
    }
}

ZipMember damaged(std::string name, std::string data, uint16_t method)
{
    return ZipMember{.name = std::move(name), .data = std::move(data), .method = method};
}

DamageCase bad_crc()
{
    DamageCase c{"crc", damaged("c", "abc", METHOD_STORED), "ZIP bad CRC: 0x352441c2 should be 0x1234"};
    c.member.crc = 0x1234;
    return c;
}
DamageCase descriptor_crc()
{
    DamageCase c{"descriptor", damaged("c", std::string(300, 'a'), METHOD_DEFLATED), "ZIP bad CRC"};
    c.member.descriptor = ZipDescriptor::signed32;
    c.member.crc = 0x1234;
    return c;
}
DamageCase bomb()
{
    // Claims 10 bytes, inflates to a megabyte: no more than 10 come out.
    DamageCase c{"bomb", damaged("b", std::string(1 << 20, '\0'), METHOD_DEFLATED),
                 "ZIP uncompressed data is wrong size"};
    c.member.uncompressed_size = 10;
    return c;
}
DamageCase stored_overrun()
{
    DamageCase c{"stored", damaged("s", "0123456789", METHOD_STORED),
                 "ZIP uncompressed data is wrong size"};
    c.member.uncompressed_size = 4;
    return c;
}
DamageCase short_compressed()
{
    DamageCase c{"short", damaged("s", std::string(5000, 'z') + "tail", METHOD_DEFLATED),
                 "ZIP compressed data is wrong size"};
    c.member.data = "abcdefghijklmnopqrstuvwxyz0123456789";
    c.member.compressed_size = 10; // the stream is longer
    c.stream_goes_on = false;
    return c;
}
DamageCase bad_deflate()
{
    DamageCase c{"inflate", damaged("x", "", METHOD_DEFLATED), "ZIP decompression failed"};
    c.member.payload = "\xff\xff\xff\xff";
    return c;
}
DamageCase unsupported_method()
{
    DamageCase c{"method", damaged("m", "opaque", 12), "Unsupported ZIP compression method (?\?)"};
    return c;
}
DamageCase encrypted()
{
    DamageCase c{"encrypted", damaged("e", "secret", METHOD_STORED),
                 "Encrypted ZIP member is not supported"};
    c.member.flags = FLAG_ENCRYPTED;
    return c;
}

INSTANTIATE_TEST_SUITE_P(Cases, ZipDamage,
                         testing::Values(bad_crc(), descriptor_crc(), bomb(), stored_overrun(),
                                         short_compressed(), bad_deflate(), unsupported_method(),
                                         encrypted()),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(ZipRead, BombIsCutAtTheDeclaredSize)
{
    ZipMember m = bomb().member;
    ReadResult r = read_zip(zip_build({m}), Source::seekable);
    ASSERT_EQ(r.members.size(), 1U);
    EXPECT_EQ(r.members[0].data.size(), 10U);
    r = read_zip(zip_build({m}), Source::stream);
    EXPECT_EQ(r.members[0].data.size(), 10U);
}

TEST_F(ZipRead, TruncationIsFatal)
{
    ZipMember stored{.name = "s", .data = std::string(1000, 's')};
    ZipMember deflated{.name = "d", .data = std::string(100000, 'd') + "!", .method = METHOD_DEFLATED};
    for (const ZipMember &m : {stored, deflated}) {
        std::string zip = zip_build({m});
        zip.resize(zip.size() / 2); // the end record is gone: read forward
        for (const Way &w : all_ways) {
            SCOPED_TRACE(describe(w) + " " + m.name);
            ReadResult r = read_zip(zip, w.source, w.read_size);
            ASSERT_EQ(r.members.size(), 1U) << r.error;
            EXPECT_EQ(r.members[0].data_status, RAVLO_FATAL);
            EXPECT_NE(r.members[0].data_error.find("Truncated ZIP file"), std::string::npos)
                << r.members[0].data_error;
        }
    }
    // Cut inside a header.
    std::string zip = zip_build({stored});
    ReadResult r = read_zip(zip.substr(0, 20), Source::stream);
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_EQ(r.error, "Truncated ZIP file header");
}

TEST_F(ZipRead, HostileDirectories)
{
    ZipMember a{.name = "a", .data = std::string(100, 'a')};
    ZipMember b{.name = "b", .data = "b"};
    // Two records naming one local header: the overlap bombs' trick.
    std::string zip = zip_build({a, b});
    const size_t second = zip.find(std::string("PK\1\2", 4), zip.find(std::string("PK\1\2", 4)) + 1);
    put(reinterpret_cast<unsigned char *>(zip.data() + second), central::LOCAL_OFFSET, 0);
    ReadResult r = read_zip(zip, Source::seekable);
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_NE(r.error.find("members overlap"), std::string::npos) << r.error;

    // A compressed size that runs into the directory.
    ZipMember liar = a;
    liar.compressed_size = 100000;
    r = read_zip(zip_build({liar}), Source::seekable);
    EXPECT_EQ(r.last_status, RAVLO_FATAL);

    // An offset that points at no local header (between a's data and the
    // directory, overlapping nothing).
    zip = zip_build({a, b});
    put(reinterpret_cast<unsigned char *>(zip.data() + second), central::LOCAL_OFFSET,
        local::SIZE + 1 + 100 + 1);
    r = read_zip(zip, Source::seekable);
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_NE(r.error.find("no local file header"), std::string::npos) << r.error;
}

// ---- Framing -----------------------------------------------------------------------------

TEST_F(ZipRead, SelfExtractingPrefixes)
{
    ZipMember m{.name = "inside", .data = std::string(2000, 'i'), .method = METHOD_DEFLATED};
    // An executable of under 124000 bytes: found by scanning, also forward.
    std::string small = "MZ" + std::string(50000, '\x90');
    for (bool adjusted : {false, true}) {
        const std::string zip = zip_build({m}, {.prefix = small, .offsets_include_prefix = adjusted});
        for (const Way &w : all_ways) {
            SCOPED_TRACE(describe(w));
            ReadResult r = read_zip(zip, w.source, w.read_size == 1 ? 7 : 0);
            ASSERT_EQ(r.members.size(), 1U) << r.error;
            EXPECT_EQ(r.members[0].data, m.data);
        }
    }
    // Any prefix of any length, found through the end record.
    std::string big = "\177ELF" + std::string(300000, '\1');
    const std::string zip = zip_build({m}, {.prefix = big});
    ReadResult r = read_zip(zip, Source::seekable);
    ASSERT_EQ(r.members.size(), 1U) << r.error;
    EXPECT_EQ(r.members[0].data, m.data);
    // Forward, the scan for a local header stops after 124000 bytes.
    r = read_zip(zip, Source::stream, 4096);
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_EQ(r.error, "Unrecognized archive format");
}

TEST_F(ZipRead, RecordsWhereAHeaderBelongs)
{
    const std::string first = zip_build({ZipMember{.name = "first", .data = "1"}},
                                        {.central_directory = false});
    ReadResult r = read_zip(first + "PK\t\t" + std::string(40, '\0'), Source::stream);
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_EQ(r.members.size(), 1U);
    EXPECT_EQ(r.error, "Damaged ZIP file or unsupported format variant (9,9)");
    r = read_zip(first + "PK\7\x08" + std::string(40, '\0'), Source::stream);
    EXPECT_EQ(r.error, "Bad ZIP file: Unexpected end-of-entry record");
    // An archive with no members is only its end record.
    r = read_zip(zip_build({}), Source::seekable);
    EXPECT_EQ(r.last_status, RAVLO_EOF);
    EXPECT_TRUE(r.members.empty());
    // The spanned-archive marker before the first header.
    ZipMember m{.name = "m", .data = "spanned"};
    r = read_zip("PK00" + zip_build({m}), Source::stream);
    ASSERT_EQ(r.members.size(), 1U) << r.error;
    EXPECT_EQ(r.members[0].data, "spanned");
}

TEST_F(ZipRead, NamesComeThroughAsStored)
{
    // The disk writer judges these; the reader must neither clean nor
    // reinterpret them (a backslash is no separator here).
    const char *names[] = {"../up", "/abs/path", "..\\..\\evil", "C:\\evil", "C:/evil", "a/../../b"};
    std::vector<ZipMember> members;
    for (const char *n : names)
        members.push_back(ZipMember{.name = n, .data = "x"});
    // A UTF-8 name, flagged as such.
    members.push_back(ZipMember{.name = "caf\xc3\xa9", .data = "x", .flags = FLAG_UTF8});
    const std::string zip = zip_build(members);
    for (Source s : {Source::seekable, Source::stream}) {
        ReadResult r = read_zip(zip, s);
        ASSERT_EQ(r.members.size(), members.size()) << r.error;
        for (size_t i = 0; i < members.size(); ++i)
            EXPECT_EQ(r.members[i].name, members[i].name);
    }
}

TEST_F(ZipRead, UnicodePathFieldOnlyWhenItMatchesTheName)
{
    // The field carries the CRC of the name it was made for: a tool that
    // renamed the member without knowing the field leaves it stale.
    auto unicode = [](std::string_view for_name, std::string_view utf8) {
        return zip_extra(EXTRA_UNICODE_PATH, "\1" + zip_le(zip_crc(for_name), 4) + std::string(utf8));
    };
    ZipMember fresh{.name = "caf?", .data = "1", .local_extra = unicode("caf?", "caf\xc3\xa9")};
    fresh.central_extra = fresh.local_extra;
    ZipMember stale{.name = "renamed", .data = "2", .local_extra = unicode("old", "old-\xc3\xa9")};
    stale.central_extra = stale.local_extra;
    for (Source s : {Source::seekable, Source::stream}) {
        ReadResult r = read_zip(zip_build({fresh, stale}), s);
        ASSERT_EQ(r.members.size(), 2U) << r.error;
        EXPECT_EQ(r.members[0].name, "caf\xc3\xa9");
        EXPECT_EQ(r.members[1].name, "renamed");
    }
}

} // namespace
