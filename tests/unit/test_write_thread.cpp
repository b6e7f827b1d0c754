// The compression thread of the write chain: the same bytes as on one
// thread for every stage that gets it, which stages and sinks get it, and a
// sink that fails behind it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

#include "core/ravlo_block_ring.h"
#include "libravlo/ravlo.h"
#include "support/harness.h"
#include "support/memory_sink.h"
#include "write/ravlo_write_private.h"

using namespace ravlo_test;

namespace {

using Selector = int (*)(struct ravlo *);

struct Stage {
    const char *name;
    Selector select;
};

// The stages whose encoders have no threads of their own (as they are
// configured by default).
const Stage STAGES[] = {
    {"gzip", ravlo_write_set_compression_gzip},   {"bzip2", ravlo_write_set_compression_bzip2},
    {"xz", ravlo_write_set_compression_xz},       {"lzma", ravlo_write_set_compression_lzma},
    {"zstd", ravlo_write_set_compression_zstd},   {"lz4", ravlo_write_set_compression_lz4},
    {"compress", ravlo_write_set_compression_compress},
};

std::string sample(size_t lines)
{
    std::string text;
    for (size_t i = 0; i < lines; i++)
        text += "record " + std::to_string(i * 7919 % 100003) + " of a long text\n";
    return text;
}

// Writes `data` through the open handle in pieces of growing size; the
// status of the first write that failed, else of the close.
int write_all_and_close(struct ravlo *a, const std::string &data)
{
    ravlo_write *w = ravlo_write_cast(a);
    size_t at = 0, piece = 1;
    while (at < data.size()) {
        size_t n = std::min(piece, data.size() - at);
        int r = __ravlo_write_output(w, data.data() + at, n);
        if (r != RAVLO_OK) {
            ravlo_write_close(a);
            return r;
        }
        at += n;
        piece = piece * 5 + 3;
    }
    return ravlo_write_close(a);
}

struct FileRun {
    std::string bytes;
    bool threaded = false;
    int status = RAVLO_OK;
};

FileRun write_file_with(const Stage &stage, const std::string &path, const std::string &data,
                        int setting)
{
    FileRun run;
    struct ravlo *a = ravlo_write_new();
    stage.select(a);
    // The gzip header's time would make two runs a second apart differ.
    if (std::string_view(stage.name) == "gzip") {
        EXPECT_EQ(ravlo_write_set_options(a, "gzip:!timestamp"), RAVLO_OK);
    }
    ravlo_write_cast(a)->pad_to_block = 1;
    if (setting >= 0)
        ravlo_write_set_compression_thread(a, setting);
    EXPECT_EQ(ravlo_write_open_filename(a, path.c_str()), RAVLO_OK) << ravlo_error_string(a);
    run.threaded = ravlo_write_cast(a)->compression_thread != nullptr;
    run.status = write_all_and_close(a, data);
    ravlo_write_finish(a);
    run.bytes = read_file(path);
    return run;
}

} // namespace

TEST(CompressionThread, SameBytesAsOnOneThread)
{
    TempDir dir;
    // A few of the thread's blocks.
    const std::string data = sample(40000);
    for (const Stage &stage : STAGES) {
        SCOPED_TRACE(stage.name);
        FileRun one = write_file_with(stage, dir / "one", data, 0);
        FileRun two = write_file_with(stage, dir / "two", data, -1);
        EXPECT_EQ(one.status, RAVLO_OK);
        EXPECT_EQ(two.status, RAVLO_OK);
        EXPECT_FALSE(one.threaded);
        EXPECT_EQ(two.threaded, RAVLO_STAGE_THREADS_DEFAULT != 0);
        EXPECT_GT(one.bytes.size(), 0u);
        EXPECT_TRUE(one.bytes == two.bytes)
            << two.bytes.size() << " bytes against " << one.bytes.size();
    }
}

TEST(CompressionThread, StagesAndSinksThatGetOne)
{
    TempDir dir;
    const std::string path = dir / "out";
    struct Case {
        const char *what;
        Selector select;
        const char *options;
        int setting;      // -1: the default
        bool callers_own; // a memory sink of the caller's instead of the file sink
        bool expect_thread;
    };
    const Case cases[] = {
        {"gzip with threads of its own", ravlo_write_set_compression_gzip, "threads=2", 1, false,
         false},
        {"zstd with workers of its own", ravlo_write_set_compression_zstd, "threads=2", 1, false,
         false},
        {"no compression", ravlo_write_set_compression_none, "", 1, false, false},
        {"the caller's sink, by default", ravlo_write_set_compression_gzip, "", -1, true, false},
        {"the caller's sink, asked to", ravlo_write_set_compression_gzip, "", 1, true, true},
        {"the library's sink, asked not to", ravlo_write_set_compression_lz4, "", 0, false,
         false},
    };
    const std::string data = sample(30000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct ravlo *a = ravlo_write_new();
        c.select(a);
        if (*c.options != '\0') {
            ASSERT_EQ(ravlo_write_set_compressor_options(a, c.options), RAVLO_OK);
        }
        if (c.setting >= 0)
            ravlo_write_set_compression_thread(a, c.setting);
        struct Sink : MemorySink {
            std::vector<pthread_t> writers;
            static ssize_t noting_write(struct ravlo *a, void *d, const void *b, size_t n)
            {
                static_cast<Sink *>(d)->writers.push_back(pthread_self());
                return write_cb(a, d, b, n);
            }
        } sink;
        int r = c.callers_own
                    ? ravlo_write_open(a, &sink, MemorySink::open_cb, Sink::noting_write,
                                       MemorySink::close_cb)
                    : ravlo_write_open_filename(a, path.c_str());
        ASSERT_EQ(r, RAVLO_OK) << ravlo_error_string(a);
        EXPECT_EQ(ravlo_write_cast(a)->compression_thread != nullptr, c.expect_thread);
        EXPECT_EQ(write_all_and_close(a, data), RAVLO_OK) << ravlo_error_string(a);
        EXPECT_EQ(ravlo_position_uncompressed(a), static_cast<int64_t>(data.size()));
        if (c.callers_own) {
            bool elsewhere = false;
            for (pthread_t t : sink.writers)
                elsewhere = elsewhere || !pthread_equal(t, pthread_self());
            EXPECT_EQ(elsewhere, c.expect_thread);
            EXPECT_EQ(ravlo_position_compressed(a), static_cast<int64_t>(sink.bytes.size()));
        }
        ravlo_write_finish(a);
    }
}

TEST(CompressionThread, SinkFailureBehindItIsReportedWithoutAHang)
{
    // Random data, so that the sink hears from every stage long before the
    // end; whether a write or the close hears of the failure first depends
    // on the thread's timing, that it is heard, with the sink's error, does
    // not.
    const std::string data = run({"head", "-c", "3000000", "/dev/urandom"}).out;
    for (const Stage &stage : STAGES) {
        for (int fail_after : {0, 5}) {
            SCOPED_TRACE(std::string(stage.name) + ", sink fails at call " +
                         std::to_string(fail_after));
            struct ravlo *a = ravlo_write_new();
            stage.select(a);
            ravlo_write_set_compression_thread(a, 1);
            MemorySink sink;
            sink.fail_after = fail_after;
            ASSERT_EQ(sink.open(a), RAVLO_OK);
            EXPECT_EQ(write_all_and_close(a, data), RAVLO_FATAL);
            EXPECT_STREQ(ravlo_error_string(a), "Write error");
            EXPECT_EQ(ravlo_errno(a), 28);
            EXPECT_EQ(sink.calls.size(), static_cast<size_t>(fail_after));
            EXPECT_TRUE(sink.closed);
            ravlo_write_finish(a);
        }
    }
    // The library's own sink on a device that is always full.
    struct ravlo *a = ravlo_write_new();
    ravlo_write_set_compression_lz4(a);
    ASSERT_EQ(ravlo_write_open_filename(a, "/dev/full"), RAVLO_OK);
    EXPECT_EQ(write_all_and_close(a, data), RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(a), "Write error");
    EXPECT_EQ(ravlo_errno(a), ENOSPC);
    ravlo_write_finish(a);
}
