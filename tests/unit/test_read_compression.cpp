// The gzip, bzip2, xz, lzma, zstd and lz4 decoders of the read chain: files made by the
// command-line tools read back byte for byte (also when the source hands out
// one byte at a time), nested layers, gzip member headers and trailers, the
// lzma guess, and damaged, truncated and hugely inflating inputs.
#include <algorithm>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <vector>

#include <cerrno>
#include <gtest/gtest.h>
#include <zlib.h>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"
#include "support/cpio_craft.h"
#include "support/filter_drain.h"
#include "support/harness.h"
#include "support/tar_craft.h"

using namespace ravlo_test;

namespace {

// Opens `input` with every decoder and drains the last stage of the chain
// through the look-ahead interface (no format reader involved).
using Decoded = Drained;
Decoded decode(const std::string &input, size_t read_size = 0) { return drain(input, read_size); }

std::string shell_output(const std::string &command)
{
    RunResult r = sh(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

// A tar archive of a few files of mixed compressibility, made by GNU tar.
std::string make_tar(const TempDir &dir)
{
    sh("mkdir -p " + dir / "tree/sub");
    std::string text;
    for (int i = 0; i < 4000; i++)
        text += "line " + std::to_string(i * 7919 % 10007) + " of some text\n";
    write_file(dir / "tree/text.txt", text);
    sh("head -c 70000 /dev/urandom > " + shell_quote(dir / "tree/sub/random.bin"));
    write_file(dir / "tree/sub/empty", "");
    return shell_output("cd " + shell_quote(dir.path()) + " && tar cf - tree");
}

// Raw deflate data of `data`, as a gzip member body (level 0: stored
// blocks, where a changed byte changes the data and nothing else).
std::string deflate_raw(const std::string &data, int level = 6)
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

uint32_t crc_of(const std::string &data)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

// One gzip member built by hand, with the header fields `fields` (already
// encoded) after the fixed 10 bytes.
std::string gzip_member(const std::string &data, unsigned char flags, const std::string &fields,
                        uint32_t crc, uint32_t length, int level = 6)
{
    std::string m = {'\x1f', '\x8b', '\x08', static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
    return m + fields + deflate_raw(data, level) + le32(crc) + le32(length);
}

std::string gzip_member(const std::string &data, unsigned char flags = 0,
                        const std::string &fields = "")
{
    return gzip_member(data, flags, fields, crc_of(data), static_cast<uint32_t>(data.size()));
}

// ---- Files made by the tools -------------------------------------------------

struct ToolCase {
    const char *command; // filter from stdin to stdout
    const char *name;
    int code;
};

class ToolOutput : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolOutput, ReadsBackExactlyWithAnyBlockSize)
{
    TempDir dir;
    std::string tar = make_tar(dir);
    write_file(dir / "a.tar", tar);
    std::string packed =
        shell_output(std::string(GetParam().command) + " < " + shell_quote(dir / "a.tar"));
    ASSERT_NE(packed, tar);

    for (size_t read_size : {size_t{0}, size_t{1}, size_t{4093}}) {
        SCOPED_TRACE("read size " + std::to_string(read_size));
        Decoded d = decode(packed, read_size);
        ASSERT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_EQ(d.name, GetParam().name);
        EXPECT_EQ(d.code, GetParam().code);
        EXPECT_TRUE(d.bytes == tar) << "decoded " << d.bytes.size() << " of " << tar.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolOutput,
    ::testing::Values(ToolCase{"gzip -1", "gzip", RAVLO_COMPRESSION_GZIP},
                      ToolCase{"gzip -9", "gzip", RAVLO_COMPRESSION_GZIP},
                      ToolCase{"bzip2 -1", "bzip2", RAVLO_COMPRESSION_BZIP2},
                      ToolCase{"bzip2 -9", "bzip2", RAVLO_COMPRESSION_BZIP2},
                      ToolCase{"xz -0", "xz", RAVLO_COMPRESSION_XZ},
                      ToolCase{"xz -6 --check=sha256", "xz", RAVLO_COMPRESSION_XZ},
                      ToolCase{"xz --format=lzma -1", "lzma", RAVLO_COMPRESSION_LZMA},
                      ToolCase{"xz --format=lzma -9", "lzma", RAVLO_COMPRESSION_LZMA},
                      ToolCase{"zstd -1", "zstd", RAVLO_COMPRESSION_ZSTD},
                      ToolCase{"zstd -19 --no-check", "zstd", RAVLO_COMPRESSION_ZSTD},
                      ToolCase{"zstd -T2 --long=24", "zstd", RAVLO_COMPRESSION_ZSTD},
                      ToolCase{"lz4 -1", "lz4", RAVLO_COMPRESSION_LZ4},
                      ToolCase{"lz4 -9 -BD -BX --content-size", "lz4", RAVLO_COMPRESSION_LZ4},
                      ToolCase{"lz4 -B4 --no-frame-crc", "lz4", RAVLO_COMPRESSION_LZ4},
                      ToolCase{"lz4 -l", "lz4", RAVLO_COMPRESSION_LZ4}),
    [](const auto &info) {
        std::string n;
        for (const char *p = info.param.command; *p; p++)
            n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

TEST(ReadCompression, TarEntriesReadThroughEachDecoder)
{
    TempDir dir;
    make_tar(dir);
    const std::string text = read_file(dir / "tree/text.txt");
    const std::string random = read_file(dir / "tree/sub/random.bin");
    for (const char *flag : {"-z", "-j", "-J", "--lzma", "--zstd", "-I lz4"}) {
        SCOPED_TRACE(flag);
        std::string archive = dir / "t.tar.x";
        sh("cd " + shell_quote(dir.path()) + " && tar cf t.tar.x " + flag + " tree");
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        ravlo_read_support_format_all(a);
        ASSERT_EQ(ravlo_read_open_filename(a, archive.c_str(), 10240), RAVLO_OK);
        struct ravlo_entry *e = nullptr;
        int files = 0, r;
        while ((r = ravlo_read_next_header(a, &e)) == RAVLO_OK) {
            std::string path = ravlo_entry_pathname(e);
            std::string data(static_cast<size_t>(ravlo_entry_size(e)), '\0');
            if (!data.empty()) {
                ASSERT_EQ(ravlo_read_data(a, data.data(), data.size()),
                          static_cast<ssize_t>(data.size()));
            }
            if (path == "tree/text.txt" || path == "tree/sub/random.bin") {
                EXPECT_TRUE(data == (path == "tree/text.txt" ? text : random)) << path;
                files++;
            }
        }
        EXPECT_EQ(r, RAVLO_EOF) << ravlo_error_string(a);
        EXPECT_EQ(files, 2);
        EXPECT_STREQ(ravlo_error_string(a), "(Empty error message)");
        ravlo_read_finish(a);
    }
}

TEST(ReadCompression, NestedLayersAreEachDetected)
{
    TempDir dir;
    std::string tar = make_tar(dir);
    write_file(dir / "a.tar", tar);
    // gzip outside, bzip2 inside: the stage nearest the data names the handle.
    Decoded d = decode(shell_output("bzip2 < " + shell_quote(dir / "a.tar") + " | gzip"));
    ASSERT_EQ(d.status, RAVLO_OK) << d.error;
    EXPECT_EQ(d.name, "bzip2");
    EXPECT_TRUE(d.bytes == tar);

    d = decode(shell_output("gzip < " + shell_quote(dir / "a.tar") + " | xz | gzip -1"), 1000);
    ASSERT_EQ(d.status, RAVLO_OK) << d.error;
    EXPECT_EQ(d.name, "gzip");
    EXPECT_TRUE(d.bytes == tar);
}

TEST(ReadCompression, ConcatenatedMembersAndStreamsReadAsOne)
{
    for (const char *tool : {"gzip", "bzip2", "xz"}) {
        SCOPED_TRACE(tool);
        std::string one = shell_output(std::string("printf 'first part\\n' | ") + tool);
        std::string two = shell_output(std::string("seq 1 20000 | ") + tool);
        Decoded d = decode(one + two, 7);
        ASSERT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_TRUE(d.bytes == "first part\n" + shell_output("seq 1 20000"));
    }
}

TEST(ReadCompression, ZeroFillerAfterTheLastMemberEndsTheData)
{
    std::string member = gzip_member("payload");
    Decoded d = decode(member + std::string(10240 - member.size(), '\0'));
    ASSERT_EQ(d.status, RAVLO_OK) << d.error;
    EXPECT_EQ(d.bytes, "payload");

    std::string bz = shell_output("printf payload | bzip2");
    d = decode(bz + std::string(10240 - bz.size(), '\0'));
    ASSERT_EQ(d.status, RAVLO_OK) << d.error;
    EXPECT_EQ(d.bytes, "payload");
}

TEST(ReadCompression, GzipOptionalHeaderFieldsAreSkipped)
{
    std::string name(700, 'n'), comment(450, 'c');
    std::string extra = std::string("\x05\x00", 2) + "ABCDE";
    std::string fields = extra + name + '\0' + comment + '\0' + "\x12\x34";
    std::string data = "contents after a long header";
    for (size_t read_size : {size_t{0}, size_t{1}, size_t{100}}) {
        Decoded d = decode(gzip_member(data, 0x04 | 0x08 | 0x10 | 0x02 | 0x01, fields), read_size);
        ASSERT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_EQ(d.name, "gzip");
        EXPECT_EQ(d.bytes, data);
    }
    // A name far longer than one source block, found in growing steps.
    std::string long_name(300000, 'n');
    for (size_t read_size : {size_t{0}, size_t{37}, size_t{10240}}) {
        Decoded d = decode(gzip_member(data, 0x08, long_name + '\0'), read_size);
        ASSERT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_EQ(d.name, "gzip");
        EXPECT_EQ(d.bytes, data);
    }
}

TEST(ReadCompression, BidsRefuseWhatOnlyLooksAlike)
{
    // Reserved gzip flag; bzip2 level digit 0; a gzip name field that never
    // ends, short and long; an .xz magic cut short; and the two below.
    std::string reserved = gzip_member("x", 0x20, "");
    std::string bz = shell_output("printf x | bzip2");
    bz[3] = '0';
    std::string open_name = std::string("\x1f\x8b\x08\x08", 4) + std::string(6, '\0') + "abc";
    std::string long_open_name = open_name + std::string(200000, 'n');
    // A zstd frame whose descriptor sets the reserved bit; an lz4 frame of
    // version 2; lz4's legacy magic with no block size after it (as a tar
    // member's name may begin); a skippable frame before text.
    std::string zstd_reserved = shell_output("printf x | zstd");
    zstd_reserved[4] = static_cast<char>(zstd_reserved[4] | 0x08);
    std::string lz4_version = shell_output("printf x | lz4");
    lz4_version[4] = static_cast<char>((lz4_version[4] & 0x3f) | 0x80);
    std::string legacy_name = std::string("\x02!L\x18\x04\0\0!L", 9) + std::string(503, '\0');
    std::string skippable_text = std::string("P*M\x18\x02\0\0\0ab", 10) + "plain text";
    for (const std::string &input :
         {reserved, bz, open_name, long_open_name, std::string("\xfd" "7zXZ", 5), zstd_reserved,
          lz4_version, legacy_name, skippable_text}) {
        for (size_t read_size : {size_t{0}, size_t{1000}}) {
            Decoded d = decode(input, read_size);
            ASSERT_EQ(d.status, RAVLO_OK) << d.error;
            EXPECT_EQ(d.name, "none");
            EXPECT_TRUE(d.bytes == input);
        }
    }
}

TEST(ReadCompression, EmptyBzip2StreamYieldsNothing)
{
    // "BZh9", the end-of-stream magic and a zero combined CRC.
    std::string empty = std::string("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14);
    Decoded d = decode(empty);
    ASSERT_EQ(d.status, RAVLO_OK) << d.error;
    EXPECT_EQ(d.name, "bzip2");
    EXPECT_EQ(d.bytes, "");
}

// ---- The lzma guess ------------------------------------------------------------

std::string lzma_header(unsigned char props, uint32_t dictionary, uint64_t size)
{
    std::string h(1, static_cast<char>(props));
    h += le32(dictionary);
    h += le32(static_cast<uint32_t>(size)) + le32(static_cast<uint32_t>(size >> 32));
    return h + '\0';
}

int lzma_score(const std::string &header)
{
    // The bid looks only at the stage it is offered: give it a client stage
    // of a handle that has no decoders of its own.
    struct ravlo *probe = ravlo_read_new();
    ravlo_read_support_compression_lzma(probe);
    ravlo_read_filter_bidder bidder = ravlo_read_cast(probe)->bidders[0];
    struct ravlo *a = ravlo_read_new();
    EXPECT_EQ(ravlo_read_open_memory(a, header.data(), header.size()), RAVLO_OK);
    int score = bidder.bid(&bidder, ravlo_read_cast(a)->filter);
    ravlo_read_finish(a);
    ravlo_read_finish(probe);
    return score;
}

TEST(ReadCompression, LzmaHeaderScores)
{
    constexpr uint64_t UNKNOWN = UINT64_MAX;
    struct {
        unsigned char props;
        uint32_t dictionary;
        uint64_t size;
        int score;
    } cases[] = {
        {0x5D, 0x800000, UNKNOWN, 104}, {0x5D, 0x3F00000, UNKNOWN, 104},
        {0x5D, 0x3F00000, 1000, 0},     {0x5E, 0x1000, 1000, 40},
        {0x40, 0x8000000, 12, 32},      {0x40, 0x10000000, UNKNOWN, 0},
        {0x40, 0x800, UNKNOWN, 0},      {0x40, 0x800000, UNKNOWN, 96},
        {0xE1, 0x800000, UNKNOWN, 0},   {0xE0, 0x800000, UNKNOWN, 96},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lzma_score(lzma_header(c.props, c.dictionary, c.size)), c.score)
            << std::hex << int(c.props) << " " << c.dictionary << " " << c.size;
    EXPECT_EQ(lzma_score(lzma_header(0x5D, 0x800000, UNKNOWN).substr(0, 13)), 0);
}

// ---- Damaged input -------------------------------------------------------------

TEST(ReadCompression, GzipTrailerMismatchIsAnError)
{
    std::string data = "data whose trailer lies";
    Decoded d = decode(gzip_member(data, 0, "", crc_of(data) ^ 1, data.size()));
    EXPECT_EQ(d.status, RAVLO_FATAL);
    EXPECT_EQ(d.error, "gzip data corrupted: CRC-32 mismatch");

    d = decode(gzip_member(data, 0, "", crc_of(data), data.size() + 1));
    EXPECT_EQ(d.status, RAVLO_FATAL);
    EXPECT_EQ(d.error, "gzip data corrupted: length mismatch");

    // The second member is the damaged one.
    d = decode(gzip_member("good") + gzip_member(data, 0, "", 0, data.size()), 1);
    EXPECT_EQ(d.status, RAVLO_FATAL);
    EXPECT_EQ(d.error, "gzip data corrupted: CRC-32 mismatch");
}

// A whole tar archive with damage in its compression after the archive's
// end records, or in the data of its one member: the reader finds it when
// it drains the decoder at the end, so listing the archive fails instead of
// ending cleanly; and so it does when the source hands out one byte at a
// time.
TEST(ReadCompression, DamageBehindTheArchiveEndIsAnError)
{
    const std::string tar =
        TarHeader("member", '0', 3000).record() + tar_body(std::string(3000, 'm')) + tar_end();
    const uint32_t crc = crc_of(tar);
    const uint32_t length = static_cast<uint32_t>(tar.size());
    std::string stored = gzip_member(tar, 0, "", crc, length, 0);
    std::string flipped = stored;
    flipped[stored.size() / 2] ^= 0x10; // member data: the listing is not affected
    struct Case {
        const char *what;
        std::string bytes;
        const char *error;
    };
    std::vector<Case> cases = {
        {"gzip, flipped data bit", flipped, "gzip data corrupted: CRC-32 mismatch"},
        {"gzip, wrong CRC", gzip_member(tar, 0, "", crc ^ 1, length),
         "gzip data corrupted: CRC-32 mismatch"},
        {"gzip, wrong length", gzip_member(tar, 0, "", crc, length + 1),
         "gzip data corrupted: length mismatch"},
        {"gzip, cut tail", stored.substr(0, stored.size() - 3), "Truncated gzip input"},
    };
    if (have_tool("xz")) {
        RunOptions o;
        o.input = tar;
        std::string xz = run({"xz", "-c"}, o).out;
        std::string xz_flipped = xz;
        xz_flipped[xz.size() - 40] ^= 0x01; // the block's check
        cases.push_back(
            {"xz, damaged check", xz_flipped, "Lzma library error: Corrupted input data"});
        cases.push_back({"xz, cut tail", xz.substr(0, xz.size() - 5),
                         "Lzma library error:  No progress is possible"});
    }
    for (const Case &c : cases) {
        for (size_t read_size : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.what) + (read_size == 1 ? ", one byte per read" : ""));
            struct ravlo *a = ravlo_read_new();
            ravlo_read_support_compression_all(a);
            ravlo_read_support_format_all(a);
            ASSERT_EQ(ravlo_read_open_memory2(a, c.bytes.data(), c.bytes.size(), read_size),
                      RAVLO_OK);
            struct ravlo_entry *e;
            ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << ravlo_error_string(a);
            EXPECT_STREQ(ravlo_entry_pathname(e), "member");
            EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_FATAL);
            EXPECT_STREQ(ravlo_error_string(a), c.error);
            ravlo_read_finish(a);
        }
    }
}

// What follows the archive's end is decoded only so far: a few kilobytes of
// compressed zeros behind a small archive (64 MiB here; a bzip2 bomb of a
// megabyte makes terabytes) once kept the reader decoding long after the
// last member, where tar programs stop. The source is left unread past the
// bound.
TEST(ReadCompression, LongStreamBehindTheArchiveEndIsNotDecodedToItsEnd)
{
    const std::string tar = TarHeader("member", '0', 3).record() + tar_body("abc") + tar_end();
    const std::string zeros = gzip_member(std::string(size_t{1} << 20, '\0'));
    std::string bomb = gzip_member(tar);
    for (int i = 0; i < 64; i++)
        bomb += zeros;
    struct Source {
        const std::string *bytes;
        size_t position = 0;
        static ssize_t read(struct ravlo *, void *data, const void **buffer)
        {
            auto *s = static_cast<Source *>(data);
            size_t n = std::min<size_t>(4096, s->bytes->size() - s->position);
            *buffer = s->bytes->data() + s->position;
            s->position += n;
            return static_cast<ssize_t>(n);
        }
    } source{&bomb};
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_compression_all(a);
    ravlo_read_support_format_all(a);
    ASSERT_EQ(ravlo_read_open(a, &source, nullptr, Source::read, nullptr), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << ravlo_error_string(a);
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF) << ravlo_error_string(a);
    EXPECT_LT(source.position, bomb.size() / 2);
    ravlo_read_finish(a);
}

// Damage that a decoder only finds at the end of a block (bzip2 checks each
// block's CRC after decoding it) first hands out bytes that look like no
// archive: the decoder's failure is what is reported, once.
TEST(ReadCompression, DecoderDamageIsReportedOverTheGarbageItMade)
{
    if (!have_tool("bzip2"))
        GTEST_SKIP() << "bzip2 is not installed";
    std::string tar;
    for (int i = 0; i < 40; ++i) {
        std::string data;
        for (int j = 0; j < 2000; ++j)
            data += std::to_string(i * 7919 + j * 104729) + (j % 7 == 0 ? "\n" : " ");
        tar += TarHeader("f" + std::to_string(i), '0', data.size()).record() + tar_body(data);
    }
    tar += tar_end();
    RunOptions o;
    o.input = tar;
    // Blocks of 100 kB: the tar spans several.
    std::string bz = run({"bzip2", "-1", "-c"}, o).out;
    // Damage in the first block fails the open: the decoder's first read
    // finds it.
    std::string damaged = bz;
    damaged[40] ^= 0x55;
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_compression_all(a);
    ravlo_read_support_format_all(a);
    EXPECT_EQ(ravlo_read_open_memory(a, damaged.data(), damaged.size()), RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(a), "bzip decompression failed");
    ravlo_read_finish(a);

    // Damage further on: the members before it are read, the garbage after
    // them costs one warning at most, and the decoder's failure ends it.
    damaged = bz;
    damaged[bz.size() / 2] ^= 0x55;
    a = ravlo_read_new();
    ravlo_read_support_compression_all(a);
    ravlo_read_support_format_all(a);
    ASSERT_EQ(ravlo_read_open_memory(a, damaged.data(), damaged.size()), RAVLO_OK);
    struct ravlo_entry *e;
    int r;
    int members = 0, retries = 0;
    while ((r = ravlo_read_next_header(a, &e)) == RAVLO_OK || r == RAVLO_RETRY)
        (r == RAVLO_OK ? members : retries) += 1;
    EXPECT_EQ(r, RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(a), "bzip decompression failed");
    EXPECT_GT(members, 0);
    EXPECT_LT(members, 40);
    EXPECT_LE(retries, 1);
    ravlo_read_finish(a);
}

// A decoder that finds damage at the end of the block it is filling hands
// out the block and keeps its failure for the next read. Until then the
// failure is no message of the handle's: a damaged tar header in that block
// is reported alone, not joined to the decoder's text.
TEST(ReadCompression, HeldDecoderFailureLeavesNoTextBehind)
{
    std::string damaged_header = TarHeader("second", '0', 0).record();
    damaged_header[ravlo_tar::CHECKSUM.offset + 2] ^= 0x01;
    // The damaged header is the last record of the fourth 64 KiB block the
    // decoder fills: the decoder finds its damage while the reader looks
    // past that header for the next whole record.
    const size_t first_size = 4 * 65536 - 2 * 512;
    const std::string tar = TarHeader("first", '0', first_size).record() +
                            tar_body(std::string(first_size, 'f')) + damaged_header + tar_end();
    const std::string gz = gzip_member(tar, 0, "", crc_of(tar) ^ 1, tar.size());
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_compression_all(a);
    ravlo_read_support_format_all(a);
    ASSERT_EQ(ravlo_read_open_memory(a, gz.data(), gz.size()), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << ravlo_error_string(a);
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_RETRY);
    EXPECT_STREQ(ravlo_error_string(a), "Damaged tar archive");
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(a), "gzip data corrupted: CRC-32 mismatch");
    ravlo_read_finish(a);
}

class DamagedInput : public ::testing::TestWithParam<const char *> {};

TEST_P(DamagedInput, TruncationAtAnyPointIsAnError)
{
    std::string packed = shell_output("seq 1 30000 | " + std::string(GetParam()));
    // Every cut inside the stream, after its first byte, must fail. A cut
    // in the first bytes leaves nothing to recognise and reads as is.
    size_t step = packed.size() / 97 + 1;
    for (size_t cut = 20; cut < packed.size(); cut += step) {
        Decoded d = decode(packed.substr(0, cut), 512);
        EXPECT_EQ(d.status, RAVLO_FATAL) << "cut at " << cut << " of " << packed.size();
        EXPECT_NE(d.error, "(Empty error message)") << "cut at " << cut;
    }
}

TEST_P(DamagedInput, FlippedBytesNeverCrash)
{
    std::string packed = shell_output("seq 1 30000 | " + std::string(GetParam()));
    const std::string plain = shell_output("seq 1 30000");
    // The lzma format and lz4's legacy frame have no check.
    bool checked = std::string(GetParam()).find("lzma") == std::string::npos &&
                   std::string(GetParam()).find("lz4 -l") == std::string::npos;
    for (size_t at = 20; at + 20 < packed.size(); at += packed.size() / 50 + 1) {
        std::string bad = packed;
        bad[at] = static_cast<char>(bad[at] ^ 0x55);
        Decoded d = decode(bad);
            // Without a check, damage may only change the data.
        if (checked) {
            EXPECT_EQ(d.status, RAVLO_FATAL) << "flip at " << at;
        } else if (d.status == RAVLO_OK) {
            EXPECT_LE(d.bytes.size(), plain.size() * 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, DamagedInput,
                         ::testing::Values("gzip", "bzip2", "xz", "xz --format=lzma", "zstd",
                                           "lz4", "lz4 -l"),
                         [](const auto &info) {
                             std::string n;
                             for (const char *p = info.param; *p; p++)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(ReadCompression, MessagesOfTruncatedStreams)
{
    std::string gz = gzip_member(std::string(5000, 'a') + "tail");
    EXPECT_EQ(decode(gz.substr(0, gz.size() - 3)).error, "Truncated gzip input");
    EXPECT_EQ(decode(gz.substr(0, 14)).error, "Truncated gzip input");

    std::string bz = shell_output("seq 1 1000 | bzip2");
    EXPECT_EQ(decode(bz.substr(0, bz.size() - 5)).error, "Truncated bzip2 input");

    std::string xz = shell_output("seq 1 1000 | xz");
    // The stream footer is cut: the decoder cannot finish.
    EXPECT_EQ(decode(xz.substr(0, xz.size() - 5)).error,
              "Lzma library error:  No progress is possible");
}

// ---- zstd and lz4 frames -------------------------------------------------------

// A skippable frame (the same in both formats) holding `payload`.
std::string skippable(const std::string &payload, unsigned variant = 0)
{
    return le32(0x184D2A50 + variant) + le32(static_cast<uint32_t>(payload.size())) + payload;
}

TEST(ReadCompression, FramesInARowWithSkippableFramesAmongThem)
{
    auto packed = [](const char *tool, const std::string &text) {
        return shell_output("printf '%s' " + shell_quote(text) + " | " + tool);
    };
    std::string a = "first frame\n", b = std::string(100000, 'b'), c = "third\n";
    struct {
        const char *what;
        std::string input, expected, name;
    } cases[] = {
        {"zstd frames and skippable ones", skippable("meta") + packed("zstd", a) +
             packed("zstd -19", b) + skippable("", 15) + packed("zstd --no-check", c),
         a + b + c, "zstd"},
        {"zstd behind a skippable frame too large to look past",
         skippable(std::string(3 << 20, 's')) + packed("zstd", a), a, "zstd"},
        {"lz4 frames, legacy frames and skippable ones", packed("lz4", a) + skippable("x") +
             packed("lz4 -l", b) + packed("lz4 -l", c) + packed("lz4 -BD -BX", a),
         a + b + c + a, "lz4"},
        {"lz4 behind a skippable frame", skippable("meta") + packed("lz4", a), a, "lz4"},
        {"zeros after the last zstd frame", packed("zstd", a) + std::string(1000, '\0'), a,
         "zstd"},
        {"zeros after the last lz4 frame", packed("lz4", a) + std::string(1000, '\0'), a, "lz4"},
        {"zeros after a legacy frame", packed("lz4 -l", b) + std::string(1000, '\0'), b, "lz4"},
    };
    for (const auto &c : cases) {
        for (size_t read_size : {size_t{0}, size_t{1}, size_t{7}}) {
            SCOPED_TRACE(std::string(c.what) + ", read size " + std::to_string(read_size));
            Decoded d = decode(c.input, read_size);
            ASSERT_EQ(d.status, RAVLO_OK) << d.error;
            EXPECT_EQ(d.name, c.name);
            EXPECT_TRUE(d.bytes == c.expected) << d.bytes.size() << " of " << c.expected.size();
        }
    }
}

TEST(ReadCompression, ZstdAndLz4LayersNest)
{
    TempDir dir;
    std::string tar = make_tar(dir);
    write_file(dir / "a.tar", tar);
    Decoded d = decode(shell_output("lz4 < " + shell_quote(dir / "a.tar") + " | zstd | gzip"), 3);
    ASSERT_EQ(d.status, RAVLO_OK) << d.error;
    EXPECT_EQ(d.name, "lz4");
    EXPECT_TRUE(d.bytes == tar);
}

TEST(ReadCompression, ZstdAndLz4DamageIsNamed)
{
    std::string text = shell_output("seq 1 50000");
    auto flip_last = [](std::string s) {
        s.back() = static_cast<char>(s.back() ^ 1);
        return s;
    };
    auto cut = [](std::string s, size_t n) { return s.substr(0, s.size() - n); };
    std::string zstd = shell_output("seq 1 50000 | zstd");
    std::string lz4 = shell_output("seq 1 50000 | lz4");
    std::string legacy = shell_output("seq 1 50000 | lz4 -l");
    std::string block_checked = shell_output("seq 1 50000 | lz4 -BX --no-frame-crc");
    // A block of a block-checked frame: its checksum is the 4 bytes before
    // the end mark.
    std::string bad_block = block_checked;
    bad_block[bad_block.size() - 5] = static_cast<char>(bad_block[bad_block.size() - 5] ^ 1);
    struct {
        const char *what;
        std::string input;
        const char *error;
    } cases[] = {
        {"zstd checksum", flip_last(zstd), "zstd data corrupted: checksum mismatch"},
        {"lz4 content checksum", flip_last(lz4), "lz4 data corrupted: checksum mismatch"},
        {"lz4 block checksum", bad_block, "lz4 data corrupted: checksum mismatch"},
        {"zstd cut", cut(zstd, 3), "Truncated zstd input"},
        {"lz4 cut", cut(lz4, 3), "Truncated lz4 input"},
        {"legacy block cut", cut(legacy, 3), "Truncated lz4 input"},
        {"zstd window beyond the limit", shell_output("seq 1 1000 | zstd --long=30"),
         "zstd decompression failed: Frame requires too much memory for decoding"},
    };
    for (const auto &c : cases) {
        for (size_t read_size : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.what) + ", read size " + std::to_string(read_size));
            Decoded d = decode(c.input, read_size);
            EXPECT_EQ(d.status, RAVLO_FATAL);
            EXPECT_EQ(d.error, c.error);
        }
    }
}

// ---- Inputs that inflate hugely ------------------------------------------------

long max_rss_kib()
{
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST(ReadCompression, DecompressionBombStreamsInConstantMemory)
{
    // 16 MiB of zeros compressed once and repeated as members or streams:
    // half a GiB out of well under a MiB in.
    constexpr int REPEATS = 32;
    constexpr int64_t INFLATED = int64_t{REPEATS} << 24;
    for (const char *tool : {"gzip -9", "bzip2 -9", "xz -6", "zstd -3"}) {
        SCOPED_TRACE(tool);
        std::string one = shell_output(std::string("head -c 16777216 /dev/zero | ") + tool);
        std::string bomb;
        for (int i = 0; i < REPEATS; i++)
            bomb += one;
        ASSERT_LT(bomb.size(), size_t{1} << 20);
        long before = max_rss_kib();
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        ASSERT_EQ(ravlo_read_open_memory(a, bomb.data(), bomb.size()), RAVLO_OK);
        ravlo_read *r = ravlo_read_cast(a);
        int64_t total = 0;
        for (;;) {
            ssize_t avail = 0;
            if (__ravlo_read_ahead(r, 1, &avail) == nullptr)
                break;
            total += avail;
            __ravlo_read_consume(r, avail);
        }
        EXPECT_EQ(total, INFLATED);
        ravlo_read_finish(a);
        // The decoders keep one 64 KiB window; xz's -6 dictionary is 8 MiB.
        // (The address sanitizer holds freed blocks back, so there the
        // figure says nothing.)
#ifndef __SANITIZE_ADDRESS__
        EXPECT_LT(max_rss_kib() - before, 24 * 1024);
#else
        (void)before;
#endif
    }
}

// zlib and libbz2 count input in 32 bits. A source block that leaves exactly
// 4 GiB for the first decoding call (a compressed stream followed by zero
// filler, in untouched and so unbacked pages) must still be fed in pieces,
// not as a count cut to 0.
TEST(ReadCompression, SourceBlocksBeyond32BitsAreFedInPieces)
{
    constexpr size_t FOUR_GIB = size_t{1} << 32;
    constexpr size_t MAPPED = FOUR_GIB + 4096;
    void *map = mmap(nullptr, MAPPED, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        GTEST_SKIP() << "cannot map 4 GiB of address space";
    const std::string plain = shell_output("seq 1 5000");
    // gzip consumes its 10-byte member header before it inflates.
    for (auto [tool, block] : {std::pair{"gzip", FOUR_GIB + 10}, std::pair{"bzip2", FOUR_GIB}}) {
        SCOPED_TRACE(tool);
        std::string packed = shell_output(std::string("seq 1 5000 | ") + tool);
        memset(map, 0, 1 << 20);
        memcpy(map, packed.data(), packed.size());
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        ASSERT_EQ(ravlo_read_open_memory(a, map, block), RAVLO_OK);
        std::string out;
        for (;;) {
            ssize_t avail = 0;
            const void *p = __ravlo_read_ahead(ravlo_read_cast(a), 1, &avail);
            if (p == nullptr) {
                EXPECT_EQ(avail, 0) << ravlo_error_string(a);
                break;
            }
            // The filler after the stream is not decoded data.
            ASSERT_LE(out.size(), plain.size());
            out.append(static_cast<const char *>(p), static_cast<size_t>(avail));
            __ravlo_read_consume(ravlo_read_cast(a), avail);
        }
        EXPECT_TRUE(out == plain);
        ravlo_read_finish(a);
    }
    munmap(map, MAPPED);
}

} // namespace

namespace {

// A stream cut short still hands out every member decoded before the cut,
// then fails: the same members GNU tar lists from it.
TEST(ReadCompression, TruncatedStreamYieldsTheMembersBeforeTheCut)
{
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    ASSERT_EQ(sh("mkdir t && for i in $(seq 1 40); do head -c 3000 /dev/urandom > t/f$i; done", o).status, 0);
    struct {
        const char *tool, *flag;
    } cases[] = {{"gzip", "z"}, {"xz", "J"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        std::string cmd = std::string("tar -c") + c.flag + "f a t && sz=$(stat -c %s a) && "
                          "head -c $((sz * 2 / 3)) a > cut && tar -t" + c.flag +
                          "f cut 2>/dev/null; true";
        RunResult gnu = sh(cmd, o);
        ASSERT_FALSE(gnu.out.empty());
        RunResult ours = ravtape({"-tf", "cut"}, o);
        EXPECT_EQ(ours.status, 1);
        EXPECT_EQ(ours.out, gnu.out);
        EXPECT_NE(ours.err.find("ravtape: "), std::string::npos);
    }
}

// Hands out `data` in one block, then fails as a broken device would.
struct FailingSource {
    std::string data;
    int reads = 0;

    static ssize_t read(struct ravlo *a, void *d, const void **buffer)
    {
        auto *s = static_cast<FailingSource *>(d);
        if (s->reads++ == 0) {
            *buffer = s->data.data();
            return static_cast<ssize_t>(s->data.size());
        }
        ravlo_set_error(a, EIO, "Error reading 'tape'");
        return RAVLO_FATAL;
    }
};

TEST(ReadCompression, ReadErrorAfterACompleteMemberIsNotTheEnd)
{
    // One whole member, no end marker: it ends on a record boundary, so a
    // decoder that takes the failure for the end of its data would make the
    // listing a success.
    std::string tar = TarHeader("f", '0', 512).record() + std::string(512, 'x');
    for (const char *tool : {"gzip", "bzip2"}) {
        SCOPED_TRACE(tool);
        if (!have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
        RunOptions options;
        options.input = tar;
        RunResult packed = run({tool, "-c"}, options);
        ASSERT_EQ(packed.status, 0) << packed.err;

        FailingSource source{packed.out};
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        ravlo_read_support_format_all(a);
        ASSERT_EQ(ravlo_read_open(a, &source, nullptr, FailingSource::read, nullptr), RAVLO_OK);
        struct ravlo_entry *e;
        // What was decoded before the failure is still handed out.
        ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
        EXPECT_STREQ(ravlo_entry_pathname(e), "f");
        EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_FATAL);
        EXPECT_STREQ(ravlo_error_string(a), "Error reading 'tape'");
        EXPECT_EQ(ravlo_errno(a), EIO);
        ravlo_read_finish(a);
    }
}

} // namespace
