// The gzip, bzip2, xz and lzma stages of the write chain: output the
// command-line tools accept at several levels, exact blocking (also with a
// sink that takes part of a block), the gzip wrapper and its padding, the
// level option, and the refusals at set-up.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"
#include "support/harness.h"
#include "support/memory_sink.h"
#include "write/ravlo_write_private.h"

using namespace ravlo_test;

namespace {

using Selector = int (*)(struct ravlo *);

struct Stage {
    const char *name;
    Selector select;
    const char *test_command; // reads the file named last
    const char *decode_command;
};

const Stage STAGES[] = {
    {"gzip", ravlo_write_set_compression_gzip, "gzip -t", "gzip -dc"},
    {"bzip2", ravlo_write_set_compression_bzip2, "bzip2 -t", "bzip2 -dc"},
    {"xz", ravlo_write_set_compression_xz, "xz -t", "xz -dc"},
    {"lzma", ravlo_write_set_compression_lzma, "xz --format=lzma -t", "xz --format=lzma -dc"},
};

struct Settings {
    std::string options;
    int bytes_per_block = 10240;
    int bytes_in_last_block = 1;
    bool pad_to_block = false;
    size_t accept_at_most = 0;
};

struct Written {
    int options_status = RAVLO_OK;
    int open_status = RAVLO_OK;
    int write_status = RAVLO_OK;
    int close_status = RAVLO_OK;
    std::string error;
    MemorySink sink;
    int64_t raw_position = 0;
    int64_t file_position = 0;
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
    ravlo_write *wa = ravlo_write_cast(a);
    wa->pad_to_block = s.pad_to_block;
    w->sink.accept_at_most = s.accept_at_most;
    w->open_status = w->sink.open(a);
    if (w->open_status == RAVLO_OK) {
        size_t at = 0, piece = 1;
        while (at < data.size() && w->write_status == RAVLO_OK) {
            size_t n = std::min(piece, data.size() - at);
            w->write_status = __ravlo_write_output(wa, data.data() + at, n);
            at += n;
            piece = piece * 3 + 1;
        }
    }
    if (w->open_status != RAVLO_OK || w->write_status != RAVLO_OK)
        w->error = ravlo_error_string(a);
    w->close_status = ravlo_write_close(a);
    if (w->error.empty() && w->close_status != RAVLO_OK)
        w->error = ravlo_error_string(a);
    w->raw_position = ravlo_position_compressed(a);
    w->file_position = ravlo_position_uncompressed(a);
    ravlo_write_finish(a);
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

        std::string flag = std::string(stage.name) == "lzma" ? "--lzma " : "";
        RunResult r = sh("tar " + flag + "-xOf " + shell_quote(archive) + " dir/file.txt");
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
        const char *flag, *name;
    } cases[] = {{"-z", "gzip"}, {"-j", "bzip2"}, {"-J", "xz"}, {"--lzma", "lzma"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        RunOptions o;
        o.cwd = dir.path();
        RunResult r = ravtape({"-c", c.flag, "-f", "out.tar", "text.txt", "random.bin"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string test = c.name == std::string("lzma") ? "xz --format=lzma -t" :
                           c.name == std::string("xz")   ? "xz -t" :
                                                            std::string(c.name) + " -t";
        EXPECT_EQ(sh(test + " " + shell_quote(dir / "out.tar")).status, 0);
        // GNU tar recognises all but the magic-less lzma format by itself.
        std::string lzma = c.name == std::string("lzma") ? "--lzma " : "";
        RunResult d = sh("mkdir -p x && cd x && rm -f * && tar " + lzma + "-xf ../out.tar && "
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
    for (const Stage &stage : STAGES) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(stage.name) + " " + c.options);
            struct ravlo *a = ravlo_write_new();
            stage.select(a);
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
    std::string data = sh("head -c 100000 /dev/urandom").out;
    for (const Stage &stage : STAGES) {
        for (int fail_after : {0, 1}) {
            SCOPED_TRACE(std::string(stage.name) + " " + std::to_string(fail_after));
            Settings s;
            s.bytes_per_block = 1024;
            Written w;
            w.sink.fail_after = fail_after;
            compress(stage, data, s, &w);
            // 100 kB of noise make the output of gzip and lzma flow during
            // the writes, so the sink fails there and the close finds the
            // stage failed; bzip2 and xz hold that much input in their
            // first block, and the sink first hears from them at the close.
            const std::string name = stage.name;
            const bool output_flows = name == "gzip" || name == "lzma";
            EXPECT_EQ(w.write_status, output_flows ? RAVLO_FATAL : RAVLO_OK);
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
    EXPECT_EQ(ravlo_compression(a), RAVLO_COMPRESSION_LZMA);
    EXPECT_STREQ(ravlo_compression_name(a), "lzma");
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
