// The compression stages of the write chain: output the command-line tools
// accept at several levels, exact blocking (also with a sink that takes part
// of a block), the gzip wrapper and its padding, the zstd and lz4 padding
// frame, the level and thread options, the threaded stages, and the
// refusals at set-up.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"
#include "support/harness.h"
#include "support/memory_sink.h"
#include "support/stage_run.h"
#include "write/ravlo_write_private.h"

using namespace ravlo_test;

namespace {

using Selector = int (*)(struct ravlo *);

struct Stage {
    const char *name;
    Selector select;
    const char *test_command; // reads the file named last
    const char *decode_command;
    const char *tar_option;   // what GNU tar needs to read it
};

const Stage STAGES[] = {
    {"gzip", ravlo_write_set_compression_gzip, "gzip -t", "gzip -dc", ""},
    {"bzip2", ravlo_write_set_compression_bzip2, "bzip2 -t", "bzip2 -dc", ""},
    {"xz", ravlo_write_set_compression_xz, "xz -t", "xz -dc", ""},
    {"lzma", ravlo_write_set_compression_lzma, "xz --format=lzma -t", "xz --format=lzma -dc",
     "--lzma "},
    {"zstd", ravlo_write_set_compression_zstd, "zstd -q -t", "zstd -q -dc", ""},
    {"lz4", ravlo_write_set_compression_lz4, "lz4 -q -t", "lz4 -q -dc", "-I lz4 "},
};
// The stages whose level is one digit; zstd's and lz4's go further.
const Stage *const DIGIT_LEVEL_STAGES_END = STAGES + 4;

struct Settings {
    std::string options;
    int bytes_per_block = 10240;
    int bytes_in_last_block = 1;
    bool pad_to_block = false;
    size_t accept_at_most = 0;
};

struct Written : StageRun {
    int options_status = RAVLO_OK;
};

// Pushes `data` through the stage alone (no format writer), in pieces of
// varying size, into a memory sink.
void compress(const Stage &stage, const std::string &data, const Settings &s, Written *w)
{
    struct ravlo *a = ravlo_write_new();
    ASSERT_EQ(stage.select(a), RAVLO_OK);
    ASSERT_EQ(ravlo_write_set_bytes_per_block(a, s.bytes_per_block), RAVLO_OK);
    ravlo_write_set_bytes_in_last_block(a, s.bytes_in_last_block);
    w->options_status = ravlo_write_set_compressor_options(a, s.options.c_str());
    ravlo_write_cast(a)->pad_to_block = s.pad_to_block;
    w->sink.accept_at_most = s.accept_at_most;
    run_stage(a, data, w);
}

// Our own reader, draining the decoded stream.
std::string read_back(const std::string &packed, std::string *name)
{
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_compression_all(a);
    std::string out;
    if (ravlo_read_open_memory(a, packed.data(), packed.size()) == RAVLO_OK) {
        *name = ravlo_compression_name(a);
        ssize_t avail = 0;
        const void *p;
        while ((p = __ravlo_read_ahead(ravlo_read_cast(a), 1, &avail)) != nullptr) {
            out.append(static_cast<const char *>(p), static_cast<size_t>(avail));
            __ravlo_read_consume(ravlo_read_cast(a), avail);
        }
    }
    ravlo_read_finish(a);
    return out;
}

std::string sample_tar(const TempDir &dir)
{
    std::string text;
    for (int i = 0; i < 5000; i++)
        text += "record " + std::to_string(i * 7919 % 10007) + " in a text file\n";
    write_file(dir / "text.txt", text);
    sh("head -c 50000 /dev/urandom > " + shell_quote(dir / "random.bin"));
    RunResult r = sh("cd " + shell_quote(dir.path()) + " && tar cf - text.txt random.bin");
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// Text whose second half repeats its first from far back: a larger block
// or dictionary (a higher level) finds the repetition, a small one cannot.
std::string sample_text()
{
    static const char *words[] = {"alpha ", "beta ", "gamma ", "delta ", "tape ", "block ",
                                  "entry ", "header\n", "0x1f ", "data "};
    std::string half;
    uint32_t x = 12345;
    while (half.size() < 300000) {
        x = x * 1103515245u + 12345u;
        half += words[(x >> 16) % 10];
        half += std::to_string((x >> 8) % 1000);
    }
    return half + half;
}

uint32_t le32_at(const std::string &s, size_t at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

// ---- Output the tools accept ---------------------------------------------------

TEST(WriteCompression, ToolsAcceptEveryStageAtSeveralLevels)
{
    TempDir dir;
    std::string tar = sample_tar(dir);
    for (const Stage &stage : STAGES) {
        for (const char *level : {"", "1", "9"}) {
            SCOPED_TRACE(std::string(stage.name) + " level " + level);
            Settings s;
            if (*level)
                s.options = std::string("compression-level=") + level;
            Written w;
            compress(stage, tar, s, &w);
            EXPECT_EQ(w.options_status, RAVLO_OK);
            ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
            write_file(dir / "out", w.sink.bytes);
            RunResult t = sh(std::string(stage.test_command) + " " + shell_quote(dir / "out"));
            EXPECT_EQ(t.status, 0) << t.err;
            RunResult d = sh(std::string(stage.decode_command) + " " + shell_quote(dir / "out"));
            EXPECT_TRUE(d.out == tar) << d.err;
            std::string name;
            EXPECT_TRUE(read_back(w.sink.bytes, &name) == tar);
            EXPECT_EQ(name, stage.name);
            EXPECT_EQ(w.file_position, static_cast<int64_t>(tar.size()));
        }
    }
}

TEST(WriteCompression, GnuTarReadsArchivesWrittenThroughEachStage)
{
    TempDir dir;
    const std::string data(30000, 'q');
    for (const Stage &stage : STAGES) {
        SCOPED_TRACE(stage.name);
        std::string archive = dir / (std::string("a.tar.") + stage.name);
        struct ravlo *a = ravlo_write_new();
        ASSERT_EQ(stage.select(a), RAVLO_OK);
        ASSERT_EQ(ravlo_write_set_format_ustar(a), RAVLO_OK);
        ASSERT_EQ(ravlo_write_open_filename(a, archive.c_str()), RAVLO_OK);
        struct ravlo_entry *e = ravlo_entry_new();
        ravlo_entry_copy_pathname(e, "dir/file.txt");
        ravlo_entry_set_filetype(e, RAVLO_IFREG);
        ravlo_entry_set_perm(e, 0644);
        ravlo_entry_set_size(e, static_cast<int64_t>(data.size()));
        ravlo_entry_set_mtime(e, 1700000000, 0);
        ASSERT_EQ(ravlo_write_header(a, e), RAVLO_OK);
        ASSERT_EQ(ravlo_write_data(a, data.data(), data.size()),
                  static_cast<ssize_t>(data.size()));
        ravlo_entry_free(e);
        ASSERT_EQ(ravlo_write_close(a), RAVLO_OK) << ravlo_error_string(a);
        ravlo_write_finish(a);

        RunResult r = sh(std::string("tar ") + stage.tar_option + "-xOf " + shell_quote(archive) +
                         " dir/file.txt");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == data);
        // The uncompressed stream was padded to whole 10240-byte blocks.
        RunResult size = sh(std::string(stage.decode_command) + " " + shell_quote(archive) +
                            " | wc -c");
        EXPECT_EQ(std::stoll(size.out) % 10240, 0);
    }
}

TEST(WriteCompression, RavtapeCreatesWithEachCompressionOption)
{
    TempDir dir;
    sample_tar(dir);
    struct {
        const char *flag;
        const Stage &stage;
    } cases[] = {{"-z", STAGES[0]},  {"-j", STAGES[1]},     {"-J", STAGES[2]},
                 {"--lzma", STAGES[3]}, {"--zstd", STAGES[4]}, {"--lz4", STAGES[5]}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        RunOptions o;
        o.cwd = dir.path();
        RunResult r = ravtape({"-c", c.flag, "-f", "out.tar", "text.txt", "random.bin"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sh(std::string(c.stage.test_command) + " " + shell_quote(dir / "out.tar")).status,
                  0);
        RunResult d = sh(std::string("mkdir -p x && cd x && rm -f * && tar ") +
                             c.stage.tar_option + "-xf ../out.tar && "
                             "cmp text.txt ../text.txt && cmp random.bin ../random.bin",
                         o);
        EXPECT_EQ(d.status, 0) << d.err;
        RunResult t = ravtape({"-tf", "out.tar"}, o);
        EXPECT_EQ(t.out, "text.txt\nrandom.bin\n") << t.err;
    }
}

TEST(WriteCompression, LzmaToAPipeIsNotPaddedPastItsEndMarker)
{
    // Standard output pads the last block of the other stages; the lzma
    // format cannot carry padding, so its readers must see a clean stream.
    TempDir dir;
    sample_tar(dir);
    RunOptions o;
    o.cwd = dir.path();
    RunResult r = sh(shell_quote(RAVTAPE_PATH) +
                         " --lzma -cf - text.txt random.bin | cat > out.lzma && "
                         "xz --format=lzma -t out.lzma && xz --format=lzma -dc out.lzma | tar -tf -",
                     o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "text.txt\nrandom.bin\n");
    RunResult gz = sh(shell_quote(RAVTAPE_PATH) + " -zcf - text.txt | wc -c", o);
    EXPECT_EQ(std::stoll(gz.out) % 10240, 0) << "gzip to a pipe still fills its last block";
}

TEST(WriteCompression, ZstdAndLz4PadTheirLastBlockWithASkippableFrame)
{
    // Their tools take zeros after the last frame for a damaged frame; a
    // skippable frame is padding they pass over. Paddings shorter than its
    // 8-byte header take one more unit (bytes_in_last_block 512 here).
    std::string random = sh("head -c 600 /dev/urandom").out;
    TempDir dir;
    for (const Stage *stage : {&STAGES[4], &STAGES[5]}) {
        int short_paddings = 0;
        for (size_t length = 0; length < 600; length += 7) {
            SCOPED_TRACE(std::string(stage->name) + " " + std::to_string(length));
            std::string input = std::string(length, 'z') + random.substr(0, length);
            Settings s;
            s.bytes_in_last_block = 512;
            Written w;
            compress(*stage, input, s, &w);
            ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
            ASSERT_EQ(w.sink.bytes.size() % 512, 0u);
            std::string name;
            EXPECT_TRUE(read_back(w.sink.bytes, &name) == input);
            // The skippable frame's header sits where the padding starts.
            size_t skip = w.sink.bytes.rfind(std::string("\x50\x2a\x4d\x18", 4));
            ASSERT_NE(skip, std::string::npos);
            EXPECT_EQ(skip + 8 + le32_at(w.sink.bytes, skip + 4), w.sink.bytes.size());
            bool grown = w.sink.bytes.size() - skip > 512;
            short_paddings += grown;
            // The tool passes over it (checked for a plain and each grown
            // padding: a process per case would be slow).
            if (length == 0 || grown) {
                write_file(dir / "out", w.sink.bytes);
                RunResult d =
                    sh(std::string(stage->decode_command) + " " + shell_quote(dir / "out"));
                EXPECT_EQ(d.status, 0) << d.err;
                EXPECT_TRUE(d.out == input);
            }
        }
        EXPECT_GT(short_paddings, 0) << "no case needed the padding to grow";
    }
}

// ---- Blocking ------------------------------------------------------------------

TEST(WriteCompression, BlocksKeepTheirSizeAndPositionsCountWhatTheSinkTook)
{
    TempDir dir;
    std::string tar = sample_tar(dir);
    for (const Stage &stage : STAGES) {
        for (size_t accept : {size_t{0}, size_t{1000}, size_t{7}}) {
            SCOPED_TRACE(std::string(stage.name) + " accepting " + std::to_string(accept));
            Settings s;
            s.bytes_per_block = 4096;
            s.bytes_in_last_block = 0; // pad the last block too
            s.accept_at_most = accept;
            s.options = "compression-level=1";
            Written w;
            compress(stage, tar, s, &w);
            ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
            ASSERT_FALSE(w.sink.calls.empty());
            // A sink that takes part of a block gets the rest at the front
            // of the next one, so only a whole-taking sink sees whole
            // blocks; but the output always ends on the block grid.
            // lzma alone ends short: its format cannot carry padding.
            bool pads = std::string(stage.name) != "lzma";
            if (accept == 0) {
                for (size_t i = 0; i + 1 < w.sink.calls.size(); i++)
                    EXPECT_EQ(w.sink.calls[i], 4096u);
                if (pads) {
                    EXPECT_EQ(w.sink.calls.back(), 4096u);
                }
            }
            if (pads) {
                EXPECT_EQ(w.sink.bytes.size() % 4096, 0u);
            }
            EXPECT_EQ(w.raw_position, static_cast<int64_t>(w.sink.bytes.size()));
            std::string name;
            EXPECT_TRUE(read_back(w.sink.bytes, &name) == tar);
        }
    }
}

TEST(WriteCompression, LastBlockPaddedToTheChosenUnit)
{
    for (const Stage &stage : STAGES) {
        SCOPED_TRACE(stage.name);
        for (int unit : {1, 512, 0}) {
            Settings s;
            s.bytes_in_last_block = unit;
            Written w;
            compress(stage, "short text", s, &w);
            ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
            size_t expect_multiple = unit == 0 ? 10240 : static_cast<size_t>(unit);
            if (std::string(stage.name) != "lzma") {
                EXPECT_EQ(w.sink.bytes.size() % expect_multiple, 0u) << unit;
            }
            EXPECT_LE(w.sink.bytes.size(), 10240u);
            EXPECT_EQ(w.raw_position, static_cast<int64_t>(w.sink.bytes.size()));
        }
    }
}

TEST(WriteCompression, GzipTrailerSplitAcrossBlocks)
{
    const Stage &gzip = STAGES[0];
    TempDir dir;
    int splits = 0;
    for (int block = 10; block <= 40; block++) {
        SCOPED_TRACE("block " + std::to_string(block));
        Settings s;
        s.bytes_per_block = block;
        s.bytes_in_last_block = 1;
        Written w;
        compress(gzip, "some bytes to squeeze", s, &w);
        ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
        for (size_t i = 0; i + 1 < w.sink.calls.size(); i++)
            EXPECT_EQ(w.sink.calls[i], static_cast<size_t>(block));
        size_t total = w.sink.bytes.size();
        if (total % block != 0 && total % block < 8)
            splits++;
        write_file(dir / "s.gz", w.sink.bytes);
        RunResult d = sh("gzip -dc " + shell_quote(dir / "s.gz"));
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out, "some bytes to squeeze");
    }
    EXPECT_GT(splits, 0);
}

// ---- The gzip wrapper ----------------------------------------------------------

TEST(WriteCompression, GzipHeaderAndTrailerFields)
{
    Written w;
    time_t before = time(nullptr);
    compress(STAGES[0], "hello, world\n", Settings{}, &w);
    time_t after = time(nullptr);
    ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
    const std::string &g = w.sink.bytes;
    ASSERT_GE(g.size(), 18u);
    EXPECT_EQ(g.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    EXPECT_GE(le32_at(g, 4), static_cast<uint32_t>(before));
    EXPECT_LE(le32_at(g, 4), static_cast<uint32_t>(after));
    EXPECT_EQ(g[8], 0);
    EXPECT_EQ(g[9], 3);
    EXPECT_EQ(le32_at(g, g.size() - 8), 0xf4247453u); // crc32("hello, world\n")
    EXPECT_EQ(le32_at(g, g.size() - 4), 13u);
}

// "!timestamp" leaves the time out, single-threaded or not, so the same
// input gives the same bytes; "timestamp" puts it back.
TEST(WriteCompression, GzipWithoutTimestamp)
{
    for (const char *options : {"gzip:!timestamp", "!timestamp,threads=2"}) {
        Written w;
        compress(STAGES[0], "hello, world\n", Settings{.options = options}, &w);
        ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
        EXPECT_EQ(w.options_status, RAVLO_OK) << w.error;
        EXPECT_EQ(le32_at(w.sink.bytes, 4), 0u) << options;
    }
    Written w;
    compress(STAGES[0], "x", Settings{.options = "!timestamp,timestamp"}, &w);
    EXPECT_NE(le32_at(w.sink.bytes, 4), 0u);
}

TEST(WriteCompression, PaddingToBlockCountsInTheGzipLength)
{
    struct {
        size_t input;
        uint32_t length;
    } cases[] = {{1024, 10240}, {0, 0}, {10240, 10240}, {10241, 20480}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        Settings s;
        s.pad_to_block = true;
        s.bytes_in_last_block = 1;
        Written w;
        compress(STAGES[0], std::string(c.input, 'x'), s, &w);
        ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
        EXPECT_EQ(le32_at(w.sink.bytes, w.sink.bytes.size() - 4), c.length);
        std::string name;
        std::string plain = read_back(w.sink.bytes, &name);
        EXPECT_EQ(plain.size(), c.length);
        EXPECT_EQ(plain.substr(0, c.input), std::string(c.input, 'x'));
    }
    // On a device (whole last block) the same 1024 bytes give one block.
    Settings s;
    s.pad_to_block = true;
    s.bytes_in_last_block = 0;
    Written w;
    compress(STAGES[0], std::string(1024, 'x'), s, &w);
    EXPECT_EQ(w.sink.bytes.size(), 10240u);
}

TEST(WriteCompression, XzAndLzmaContainers)
{
    Written xz, lzma;
    compress(STAGES[2], "container check", Settings{}, &xz);
    compress(STAGES[3], "container check", Settings{}, &lzma);
    ASSERT_EQ(xz.close_status, RAVLO_OK) << xz.error;
    ASSERT_EQ(lzma.close_status, RAVLO_OK) << lzma.error;
    // .xz stream header: magic, then flags naming CRC-64.
    EXPECT_EQ(xz.sink.bytes.substr(0, 8), std::string("\xfd" "7zXZ\0\0\x04", 8));
    // lzma: properties 0x5D (lc 3, lp 0, pb 2), an 8 MiB dictionary at
    // level 6, and the size field "not recorded".
    EXPECT_EQ(lzma.sink.bytes.substr(0, 5), std::string("\x5d\x00\x00\x80\x00", 5));
    EXPECT_EQ(lzma.sink.bytes.substr(5, 8), std::string(8, '\xff'));
}

// ---- The level option ----------------------------------------------------------

std::string body(const Stage &stage, const std::string &data, const std::string &options)
{
    Settings s;
    s.options = options;
    Written w;
    compress(stage, data, s, &w);
    EXPECT_EQ(w.close_status, RAVLO_OK) << w.error;
    // The gzip header carries the time of writing; compare what follows.
    return std::string(stage.name) == "gzip" ? w.sink.bytes.substr(10) : w.sink.bytes;
}

TEST(WriteCompression, LevelChangesTheOutput)
{
    std::string tar = sample_text();
    for (const Stage &stage : STAGES) {
        SCOPED_TRACE(stage.name);
        std::string low = body(stage, tar, "compression-level=1");
        std::string high = body(stage, tar, "compression-level=9");
        EXPECT_GT(low.size(), high.size());
        // A module name limits an option to its stage.
        EXPECT_EQ(body(stage, tar, std::string(stage.name) + ":compression-level=1"), low);
    }
    // gzip 0 stores; bzip2 0 is its lowest level 1; xz and lzma stop at 6.
    EXPECT_GT(body(STAGES[0], tar, "compression-level=0").size(), tar.size());
    EXPECT_EQ(body(STAGES[1], tar, "compression-level=0"),
              body(STAGES[1], tar, "compression-level=1"));
    for (const Stage &stage : {STAGES[2], STAGES[3]}) {
        EXPECT_EQ(body(stage, tar, "compression-level=9"), body(stage, tar, ""));
        EXPECT_NE(body(stage, tar, "compression-level=5"), body(stage, tar, ""));
    }
}

TEST(WriteCompression, BadLevelValuesAreRefusedWithAWarning)
{
    struct {
        const char *options, *message;
    } cases[] = {
        {"compression-level=10", "Unsupported option ``compression-level''"},
        {"compression-level=x", "Unsupported option ``compression-level''"},
        {"compression-level=-1", "Unsupported option ``compression-level''"},
        {"!compression-level", "Unsupported option ``compression-level''"},
        {"level=3", "Unsupported option ``level''"},
        {"compression-level=", "Illegal format options."},
    };
    for (const Stage *stage = STAGES; stage != DIGIT_LEVEL_STAGES_END; ++stage) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(stage->name) + " " + c.options);
            struct ravlo *a = ravlo_write_new();
            stage->select(a);
            EXPECT_EQ(ravlo_write_set_compressor_options(a, c.options), RAVLO_WARN);
            EXPECT_STREQ(ravlo_error_string(a), c.message);
            ravlo_write_finish(a);
        }
    }
    // A bad value leaves the level as it was.
    TempDir dir;
    std::string tar = sample_tar(dir);
    EXPECT_EQ(body(STAGES[1], tar, "compression-level=2,compression-level=10"),
              body(STAGES[1], tar, "compression-level=2"));
}

TEST(WriteCompression, WideLevelsAndThreadCountsOfTheirStages)
{
    const Stage &gzip = STAGES[0], &bzip2 = STAGES[1], &xz = STAGES[2], &lzma = STAGES[3],
                &zstd = STAGES[4], &lz4 = STAGES[5];
    struct {
        const Stage &stage;
        const char *options;
        int status;
        const char *message;
    } cases[] = {
        {zstd, "level=19", RAVLO_OK, nullptr},
        {zstd, "zstd:compression-level=22", RAVLO_OK, nullptr},
        {zstd, "level=-5", RAVLO_OK, nullptr},
        {zstd, "level=23", RAVLO_WARN, "Unsupported option ``level''"},
        {zstd, "level=1x", RAVLO_WARN, "Unsupported option ``level''"},
        {lz4, "level=12", RAVLO_OK, nullptr},
        {lz4, "level=13", RAVLO_WARN, "Unsupported option ``level''"},
        {lz4, "threads=2", RAVLO_WARN, "Unsupported option ``threads''"},
        {gzip, "threads=0", RAVLO_OK, nullptr},
        {xz, "threads=256", RAVLO_OK, nullptr},
        {zstd, "threads=3", RAVLO_OK, nullptr},
        {gzip, "threads=257", RAVLO_WARN, "Unsupported option ``threads''"},
        {xz, "threads=-1", RAVLO_WARN, "Unsupported option ``threads''"},
        {zstd, "threads=", RAVLO_WARN, "Illegal format options."},
        {bzip2, "threads=2", RAVLO_WARN, "Unsupported option ``threads''"},
        {lzma, "threads=2", RAVLO_WARN, "Unsupported option ``threads''"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stage.name) + " " + c.options);
        struct ravlo *a = ravlo_write_new();
        c.stage.select(a);
        EXPECT_EQ(ravlo_write_set_compressor_options(a, c.options), c.status);
        if (c.message != nullptr) {
            EXPECT_STREQ(ravlo_error_string(a), c.message);
        }
        ravlo_write_finish(a);
    }
    std::string text = sample_text();
    EXPECT_LT(body(zstd, text, "level=19").size(), body(zstd, text, "level=1").size());
    EXPECT_LT(body(lz4, text, "level=12").size(), body(lz4, text, "").size());
}

// ---- Threads -------------------------------------------------------------------

// Several MiB of text and random bytes: many gzip chunks, several xz blocks
// at level 0 (three 256 KiB dictionaries each), several zstd jobs.
std::string threads_sample()
{
    std::string text = sample_text();
    std::string random = sh("head -c 400000 /dev/urandom").out;
    return text + random + text + text + random.substr(0, 123457) + text;
}

struct ThreadedStage {
    const Stage &stage;
    const char *level;
};

TEST(WriteCompression, ThreadedStagesDecodeToTheSameBytes)
{
    const std::string data = threads_sample();
    TempDir dir;
    for (const ThreadedStage &t : {ThreadedStage{STAGES[0], "6"}, ThreadedStage{STAGES[2], "0"},
                                   ThreadedStage{STAGES[4], "3"}}) {
        const Stage &stage = t.stage;
        std::string level = std::string("compression-level=") + t.level;
        std::string single = body(stage, data, level);
        // One thread is the single-threaded stage, byte for byte.
        EXPECT_TRUE(body(stage, data, level + ",threads=1") == single) << stage.name;
        std::string first_threaded;
        for (const char *threads : {"2", "4", "0"}) {
            SCOPED_TRACE(std::string(stage.name) + " threads " + threads);
            Settings s;
            s.options = level + ",threads=" + threads;
            s.bytes_per_block = 4096;
            s.accept_at_most = 1000; // blocks go out in pieces
            Written w;
            compress(stage, data, s, &w);
            ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
            EXPECT_EQ(w.raw_position, static_cast<int64_t>(w.sink.bytes.size()));
            write_file(dir / "out", w.sink.bytes);
            RunResult d = sh(std::string(stage.decode_command) + " " + shell_quote(dir / "out"));
            EXPECT_EQ(d.status, 0) << d.err;
            EXPECT_TRUE(d.out == data) << d.out.size() << " of " << data.size();
            std::string name;
            EXPECT_TRUE(read_back(w.sink.bytes, &name) == data);
            // However many threads, the output is the same.
            std::string compared = std::string(stage.name) == "gzip" ? w.sink.bytes.substr(10)
                                                                     : w.sink.bytes;
            if (first_threaded.empty())
                first_threaded = compared;
            EXPECT_TRUE(compared == first_threaded);
        }
    }
}

// The threaded gzip stage writes one member (not one per chunk, which some
// readers stop after) whose trailer holds the CRC of the whole input.
TEST(WriteCompression, ThreadedGzipIsOneMemberWithTheWholeCrc)
{
    const std::string data = threads_sample();
    for (bool pad : {false, true}) {
        SCOPED_TRACE(pad ? "padded to whole blocks" : "unpadded");
        Settings s;
        s.options = "threads=3";
        s.pad_to_block = pad;
        Written w;
        compress(STAGES[0], data, s, &w);
        ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
        const std::string &g = w.sink.bytes;
        size_t padded = pad ? (data.size() + 10239) / 10240 * 10240 : data.size();
        EXPECT_EQ(le32_at(g, g.size() - 4), static_cast<uint32_t>(padded));
        std::string plain = data + std::string(padded - data.size(), '\0');
        uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(plain.data()),
                                                   static_cast<uInt>(plain.size())));
        EXPECT_EQ(le32_at(g, g.size() - 8), crc);

        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
        std::string out(plain.size() + 1, '\0');
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(g.data()));
        z.avail_in = static_cast<uInt>(g.size());
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(z.avail_in, 0u) << "bytes after the first member";
        EXPECT_EQ(z.total_out, plain.size());
        out.resize(z.total_out);
        EXPECT_TRUE(out == plain);
        inflateEnd(&z);
    }
}

TEST(WriteCompression, ThreadedXzWritesBlocksTheMultiThreadedDecoderShares)
{
    const std::string data = threads_sample();
    TempDir dir;
    Settings s;
    s.options = "compression-level=0,threads=4";
    Written w;
    compress(STAGES[2], data, s, &w);
    ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
    write_file(dir / "out.xz", w.sink.bytes);
    RunResult list = sh("xz --robot -l " + shell_quote(dir / "out.xz") + " | grep ^totals");
    ASSERT_EQ(list.status, 0) << list.err;
    // totals, streams, blocks, ...
    int blocks = std::stoi(list.out.substr(list.out.find('\t', 7) + 1));
    EXPECT_GT(blocks, 2);

    for (const char *threads : {"1", "4", "0"}) {
        SCOPED_TRACE(std::string("decoder threads ") + threads);
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        ASSERT_EQ(ravlo_read_set_filter_options(a, (std::string("xz:threads=") + threads).c_str()),
                  RAVLO_OK);
        ASSERT_EQ(ravlo_read_open_memory2(a, w.sink.bytes.data(), w.sink.bytes.size(), 1000),
                  RAVLO_OK);
        std::string out;
        ssize_t avail = 0;
        const void *p;
        while ((p = __ravlo_read_ahead(ravlo_read_cast(a), 1, &avail)) != nullptr) {
            out.append(static_cast<const char *>(p), static_cast<size_t>(avail));
            __ravlo_read_consume(ravlo_read_cast(a), avail);
        }
        EXPECT_EQ(avail, 0) << ravlo_error_string(a);
        EXPECT_TRUE(out == data);
        ravlo_read_finish(a);
    }
    // A bad count is refused like any bad option of the read side.
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_compression_all(a);
    EXPECT_EQ(ravlo_read_set_filter_options(a, "xz:threads="), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(a), "Illegal format options.");
    ravlo_read_finish(a);
}

// ---- Refusals and failures -----------------------------------------------------

TEST(WriteCompression, BlockSizesTooSmallAreRefusedAtOpen)
{
    struct {
        const Stage &stage;
        int block;
        const char *message;
    } cases[] = {
        {STAGES[0], 5, "GZip compressor requires a minimum 10 byte block size"},
        {STAGES[0], 0, "GZip compressor requires a minimum 10 byte block size"},
        {STAGES[1], 0, "Bzip2 compressor requires a non-zero block size"},
        {STAGES[2], 0, "Xz compressor requires a non-zero block size"},
        {STAGES[3], 0, "Lzma compressor requires a non-zero block size"},
        {STAGES[4], 0, "Zstd compressor requires a non-zero block size"},
        {STAGES[5], 0, "Lz4 compressor requires a non-zero block size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stage.name) + " " + std::to_string(c.block));
        Settings s;
        s.bytes_per_block = c.block;
        Written w;
        compress(c.stage, "data", s, &w);
        EXPECT_EQ(w.open_status, RAVLO_FATAL);
        EXPECT_EQ(w.error, c.message);
        EXPECT_TRUE(w.sink.calls.empty());
    }
    // A block of 1 byte is small but workable.
    for (const Stage &stage : STAGES) {
        Settings s;
        s.bytes_per_block = stage.name == std::string("gzip") ? 10 : 1;
        Written w;
        compress(stage, "tiny blocks", s, &w);
        ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
        std::string name;
        EXPECT_EQ(read_back(w.sink.bytes, &name), "tiny blocks");
    }
}

TEST(WriteCompression, SinkFailureIsFatalAndFreesTheStage)
{
    // 100 kB of noise make the output of gzip and lzma flow during the
    // writes, so the sink fails there and the close finds the stage failed;
    // bzip2, xz, zstd and lz4 hold that much input in their first block, and
    // the sink first hears from them at the close.
    std::string data = sh("head -c 100000 /dev/urandom").out;
    for (const Stage &stage : STAGES) {
        for (int fail_after : {0, 1}) {
            SCOPED_TRACE(std::string(stage.name) + " " + std::to_string(fail_after));
            Settings s;
            s.bytes_per_block = 1024;
            Written w;
            w.sink.fail_after = fail_after;
            compress(stage, data, s, &w);
            const std::string name = stage.name;
            const bool output_flows = name == "gzip" || name == "lzma";
            EXPECT_EQ(w.write_status, output_flows ? RAVLO_FATAL : RAVLO_OK);
            EXPECT_EQ(w.close_status, RAVLO_FATAL);
            EXPECT_EQ(w.error, "Write error");
            EXPECT_EQ(w.raw_position, static_cast<int64_t>(w.sink.bytes.size()));
        }
    }
}

TEST(WriteCompression, SinkFailureWithThreadsIsFatalWithoutAHang)
{
    // Enough for the threaded stages to have chunks in flight when the sink
    // fails. Their workers hand output to the sink whenever a chunk is done,
    // so whether the write or the close is the first call to hear of the
    // failure depends on the workers' timing; that it is heard, once, with
    // the sink's message and every stage freed, does not.
    std::string data = sh("head -c 600000 /dev/urandom").out;
    for (const Stage &stage : STAGES) {
        for (int fail_after : {0, 3}) {
            SCOPED_TRACE(std::string(stage.name) + " " + std::to_string(fail_after));
            Settings s;
            s.bytes_per_block = 1024;
            s.options = "threads=4";
            Written w;
            w.sink.fail_after = fail_after;
            compress(stage, data, s, &w);
            EXPECT_EQ(w.close_status, RAVLO_FATAL);
            EXPECT_EQ(w.error, "Write error");
            EXPECT_EQ(w.raw_position, static_cast<int64_t>(w.sink.bytes.size()));
        }
    }
}

TEST(WriteCompression, ChangingOrNeverOpeningTheStageLeaksNothing)
{
    struct ravlo *a = ravlo_write_new();
    for (const Stage &stage : STAGES)
        ASSERT_EQ(stage.select(a), RAVLO_OK);
    EXPECT_EQ(ravlo_compression(a), RAVLO_COMPRESSION_LZ4);
    EXPECT_STREQ(ravlo_compression_name(a), "lz4");
    ravlo_write_set_compression_zstd(a);
    EXPECT_EQ(ravlo_compression(a), RAVLO_COMPRESSION_ZSTD);
    EXPECT_STREQ(ravlo_compression_name(a), "zstd");
    ravlo_write_set_compression_gzip(a);
    ravlo_write_set_compression_none(a);
    ravlo_write_finish(a);

    a = ravlo_write_new();
    ravlo_write_set_compression_bzip2(a);
    ravlo_write_set_compressor_options(a, "compression-level=3");
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    ravlo_write_finish(a);
}

} // namespace
