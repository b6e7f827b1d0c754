// The decoding thread of the read chain: which chains and sources get one,
// the same bytes and the same errors in the same order as on one thread,
// whole archives through it, closing while it is ahead, and a named file
// read ahead of it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "libravlo/ravlo.h"
#include "core/ravlo_block_ring.h"
#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"
#include "support/filter_drain.h"
#include "support/harness.h"
#include "support/tar_craft.h"

using namespace ravlo_test;

namespace {

// Runs the command through sh, so pipelines work. The status checked is the shell's, which for a
// pipeline is that of its last command. A failure is recorded without stopping the test, and
// whatever the command wrote is still returned.
std::string tool_output(const std::string &command, const std::string &input)
{
    RunOptions o;
    o.input = input;
    RunResult r = run({"sh", "-c", command}, o);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

std::string some_text(int lines)
{
    std::string text;
    for (int i = 0; i < lines; i++)
        text += "line " + std::to_string(i * 7919 % 100003) + " of the text\n";
    return text;
}

// A source of the caller's own that notes the thread of every read, and
// fails after `fail_after` bytes when that is set.
struct CallerSource {
    std::string data;
    size_t block = 4096;
    size_t position = 0;
    // The default is never reached, so such a source ends at the end of its data.
    size_t fail_after = SIZE_MAX;
    // Filled on whichever thread calls read; the test looks at it only after the stream has been
    // drained.
    std::vector<pthread_t> readers;

    static ssize_t read(struct ravlo *a, void *d, const void **buffer)
    {
        auto *s = static_cast<CallerSource *>(d);
        s->readers.push_back(pthread_self());
        // Checked before anything is handed out, so the failure comes on the call after the last
        // good bytes, never together with them.
        if (s->position >= s->fail_after) {
            ravlo_set_error(a, EIO, "Error reading the caller's source");
            return RAVLO_FATAL;
        }
        // Neither subtraction can wrap: position never passes the end of the data, and it is below
        // fail_after here. With 10000 bytes and no failure set, the reads give 4096, 4096, 1808
        // and then 0, which is the end of input. With fail_after at 5000 they give 4096 and 904,
        // and the next call fails.
        size_t n = std::min({s->block, s->data.size() - s->position, s->fail_after - s->position});
        *buffer = s->data.data() + s->position;
        // The buffer handed out points into data itself, so data has to stay unchanged while the
        // handle is open.
        s->position += n;
        return static_cast<ssize_t>(n);
    }

    // "Elsewhere" is relative to the thread that calls this method, so call it from the one that
    // opened the handle. A single read on another thread is enough, whatever was read on this one.
    bool read_elsewhere() const
    {
        for (pthread_t t : readers)
            if (!pthread_equal(t, pthread_self()))
                return true;
        return false;
    }
};

// Drains the last stage of a handle opened on `source`.
Drained drain_open(struct ravlo *a)
{
    // The status is changed only on failure; otherwise the value Drained starts with stands.
    Drained d;
    ravlo_read *r = ravlo_read_cast(a);
    // Each round asks for a single byte but takes all that is available, so the loop follows the
    // stage's own block sizes.
    for (;;) {
        ssize_t avail = 0;
        const void *p = __ravlo_read_ahead(r, 1, &avail);
        if (p == nullptr) {
            // A null pointer means two things: a negative count is an error, zero is the end of
            // the data.
            if (avail < 0) {
                d.status = RAVLO_FATAL;
                d.error = ravlo_error_string(a);
            }
            break;
        }
        d.bytes.append(static_cast<const char *>(p), static_cast<size_t>(avail));
        // Given up only after the copy above, since p points at bytes the stage holds.
        __ravlo_read_consume(r, avail);
    }
    return d;
}

// Reads every member's header and the data of every `every`th, from the
// first: how many members there were, the data read, and the last status.
struct ReadMembers {
    // Counts the skipped members too.
    int members = 0;
    std::string data;
    // The status that ended the loop: RAVLO_EOF when the whole archive was listed.
    int status = RAVLO_OK;
};

// Both `every` and `chunk` must be at least 1: the first is a divisor, and an empty buffer would
// read nothing.
ReadMembers read_members(struct ravlo *a, int every, size_t chunk)
{
    ReadMembers got;
    struct ravlo_entry *e;
    std::vector<char> buffer(chunk);
    while ((got.status = ravlo_read_next_header(a, &e)) == RAVLO_OK) {
        // The count before the increment decides, so with `every` at 3 the members 0, 3, 6 and so
        // on are read. The others are left for the next header call to skip.
        if (got.members++ % every != 0)
            continue;
        ssize_t n;
        // Ends at the member's end and at an error alike; an error in the data shows as data
        // shorter than the caller expects.
        while ((n = ravlo_read_data(a, buffer.data(), buffer.size())) > 0)
            got.data.append(buffer.data(), static_cast<size_t>(n));
    }
    return got;
}

} // namespace

// More than the bidders look at (the uudecode bidder scans a MiB of text),
// so that the open leaves decoding to be done.
constexpr int LONG_TEXT = 120000;

TEST(DecodingThread, ChainsAndSourcesThatGetOne)
{
    // The same text serves as the plain input and, compressed, as the input to decode, so each
    // case must drain to it.
    const std::string text = some_text(LONG_TEXT);
    const std::string gz = tool_output("gzip -6", text);
    struct Case {
        const char *what;
        std::string input;
        int setting;       // -1: the default
        bool callers_own;  // the caller's callbacks instead of the memory source
        bool expect_thread;
    };
    const Case cases[] = {
        {"the library's source, by default", gz, -1, false, true},
        {"the library's source, asked not to", gz, 0, false, false},
        {"the caller's callbacks, by default", gz, -1, true, false},
        {"the caller's callbacks, asked to", gz, 1, true, true},
        {"nothing to decode", text, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        // A setting of -1 makes no call at all, which is what tests the library's own default.
        if (c.setting >= 0)
            ravlo_read_set_decoding_thread(a, c.setting);
        CallerSource source;
        source.data = c.input;
        int r = c.callers_own
                    ? ravlo_read_open(a, &source, nullptr, CallerSource::read, nullptr)
                    : ravlo_read_open_memory2(a, c.input.data(), c.input.size(), 4096);
        ASSERT_EQ(r, RAVLO_OK) << ravlo_error_string(a);
        // Only the cases that rely on the default are dropped in such a build; those that ask for
        // 0 or 1 still run.
        if (!RAVLO_STAGE_THREADS_DEFAULT && c.setting < 0) {
            ravlo_read_finish(a);
            continue; // a build that keeps decoding on one thread by default
        }
        // Looked at before anything is drained: the open itself has to have started the thread.
        EXPECT_EQ(ravlo_read_cast(a)->decoding_thread != nullptr, c.expect_thread);
        Drained d = drain_open(a);
        EXPECT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_TRUE(d.bytes == text);
        if (c.callers_own) {
            // Where no thread is expected, this also proves that every read was made on the test's
            // own thread.
            EXPECT_EQ(source.read_elsewhere(), c.expect_thread);
        }
        // After a full drain the compressed position must cover the whole input, whichever thread
        // did the reading.
        EXPECT_EQ(ravlo_position_compressed(a), static_cast<int64_t>(c.input.size()));
        ravlo_read_finish(a);
    }
}

TEST(DecodingThread, SameBytesAndErrorsAsOnOneThread)
{
    const std::string text = some_text(LONG_TEXT);
    const std::string gz = tool_output("gzip -6", text);
    // A tiny member in front puts the boundary between members near the start of the output.
    const std::string two = tool_output("gzip -1", "first member\n") + gz;
    const std::string bz = tool_output("bzip2 -1", text);
    const std::string xz = tool_output("xz -1", text);
    const std::string zst = tool_output("zstd -q -3", text);
    const std::string lz = tool_output("lz4 -q", text);
    const std::string uu = tool_output("gzip | uuencode -m a.gz", text);
    // Changes one bit. The string is taken by value, so the undamaged original remains for the
    // other cases.
    auto flipped = [](std::string s, size_t at) {
        s[at] ^= 0x20;
        return s;
    };
    auto cut = [](const std::string &s, size_t keep) { return s.substr(0, keep); };
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"gzip", gz},
        {"two gzip members", two},
        {"gzip, damaged halfway", flipped(gz, gz.size() / 2)},
        {"gzip, trailer damaged", flipped(gz, gz.size() - 6)},
        {"gzip, cut in the trailer", cut(gz, gz.size() - 3)},
        {"gzip, cut halfway", cut(gz, gz.size() / 2)},
        {"bzip2, damaged halfway", flipped(bz, bz.size() / 2)},
        {"xz, cut halfway", cut(xz, xz.size() / 2)},
        {"zstd, damaged halfway", flipped(zst, zst.size() / 2)},
        {"lz4, cut halfway", cut(lz, lz.size() / 2)},
        {"uuencoded gzip, cut halfway", cut(uu, uu.size() / 2)},
    };
    for (const auto &[what, input] : inputs) {
        // Each input is drained twice per size, and the run on one thread is the reference. What
        // the damage leads to is never spelled out, only that both runs agree.
        for (size_t read_size : {size_t{0}, size_t{1}, size_t{777}}) {
            SCOPED_TRACE(what + ", read size " + std::to_string(read_size));
            Drained one = drain(input, read_size, ravlo_read_support_compression_all, 0);
            Drained two_threads = drain(input, read_size, ravlo_read_support_compression_all, 1);
            EXPECT_FALSE(one.threaded);
            // An input that fails may do so before a thread exists, so one is demanded only of a
            // drain that succeeded.
            EXPECT_TRUE(two_threads.threaded || two_threads.status != RAVLO_OK);
            EXPECT_EQ(two_threads.status, one.status);
            EXPECT_EQ(two_threads.error, one.error);
            EXPECT_EQ(two_threads.layers, one.layers);
            // Compared as a bool so that a mismatch prints the two sizes instead of megabytes of
            // text.
            EXPECT_TRUE(two_threads.bytes == one.bytes)
                << two_threads.bytes.size() << " bytes against " << one.bytes.size();
        }
    }
}

TEST(DecodingThread, SourceErrorArrivesAfterTheBytesBeforeIt)
{
    const std::string text = some_text(LONG_TEXT);
    const std::string gz = tool_output("gzip -1", text);
    for (int setting : {0, 1}) {
        SCOPED_TRACE(setting ? "on its own thread" : "on one thread");
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        ravlo_read_set_decoding_thread(a, setting);
        CallerSource source;
        source.data = gz;
        // Half the compressed data is enough for the open to succeed, so the failure falls in the
        // drain.
        source.fail_after = gz.size() / 2;
        ASSERT_EQ(ravlo_read_open(a, &source, nullptr, CallerSource::read, nullptr), RAVLO_OK);
        Drained d = drain_open(a);
        EXPECT_EQ(d.status, RAVLO_FATAL);
        EXPECT_EQ(d.error, "Error reading the caller's source");
        // The callback may have set the error on another thread; its text and number must both
        // reach the handle the caller holds.
        EXPECT_EQ(ravlo_errno(a), EIO);
        // Half the input should decode to about half the text. A third leaves room for what the
        // decoder still holds back when its source fails.
        EXPECT_GT(d.bytes.size(), text.size() / 3);
        EXPECT_TRUE(d.bytes == text.substr(0, d.bytes.size()));
        ravlo_read_finish(a);
    }
}

TEST(DecodingThread, ArchiveReadsThroughIt)
{
    std::string tar;
    // Bodies run from 0 to 640 lines. Every 17th is empty, and those fall on members that are read
    // (0, 34) as well as on skipped ones (17, 51).
    for (int i = 0; i < 300; i++) {
        std::string body = some_text(i % 17 * 40);
        tar += TarHeader("f" + std::to_string(i), '0', body.size()).record() + tar_body(body);
    }
    tar += tar_end();
    const std::string gz = tool_output("gzip -1", tar);
    for (size_t read_size : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE("read size " + std::to_string(read_size));
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        ravlo_read_support_format_all(a);
        ravlo_read_set_decoding_thread(a, 1);
        ASSERT_EQ(ravlo_read_open_memory2(a, gz.data(), gz.size(), read_size), RAVLO_OK);
        EXPECT_NE(ravlo_read_cast(a)->decoding_thread, nullptr);
        // Every other member is read, the others skipped.
        ReadMembers got = read_members(a, 2, 333);
        EXPECT_EQ(got.status, RAVLO_EOF) << ravlo_error_string(a);
        EXPECT_EQ(got.members, 300);
        std::string expected;
        // The step has to match the `every` given to read_members.
        for (int i = 0; i < 300; i += 2)
            expected += some_text(i % 17 * 40);
        EXPECT_TRUE(got.data == expected);
        EXPECT_EQ(ravlo_read_close(a), RAVLO_OK);
        ravlo_read_finish(a);
    }
}

TEST(DecodingThread, ClosingWhileItIsAheadStopsIt)
{
    // A member that inflates to 64 MiB: the thread fills its queue and
    // waits; closing after a few bytes must end it at once.
    const std::string bomb = tool_output("head -c 67108864 /dev/zero | gzip -1", "");
    // Closes with nothing consumed, after one byte, and after 1 MiB, which is still a small part
    // of the output.
    for (int bytes_read : {0, 1, 1 << 20}) {
        SCOPED_TRACE(bytes_read);
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        ravlo_read_set_decoding_thread(a, 1);
        ASSERT_EQ(ravlo_read_open_memory(a, bomb.data(), bomb.size()), RAVLO_OK);
        ravlo_read *r = ravlo_read_cast(a);
        EXPECT_NE(r->decoding_thread, nullptr);
        ssize_t avail = 0;
        if (bytes_read > 0) {
            // Success promises at least the bytes asked for in one piece, so exactly that many can
            // be consumed.
            ASSERT_NE(__ravlo_read_ahead(r, static_cast<size_t>(bytes_read), &avail), nullptr);
            __ravlo_read_consume(r, bytes_read);
        }
        EXPECT_EQ(ravlo_read_close(a), RAVLO_OK);
        // r is the handle itself, which stays allocated until the finish below, so it can still be
        // inspected after the close.
        EXPECT_EQ(r->decoding_thread, nullptr);
        ravlo_read_finish(a);
    }
}

// A file named to the library is read ahead of the decoders once they have
// their thread: the same members and bytes, and a file cut short while it
// is read still fails after the bytes before the cut.
TEST(DecodingThread, NamedFileIsReadAheadOfTheDecoders)
{
    TempDir dir;
    std::string tar;
    // Bodies run from 0 to 1980 lines, and every 23rd is empty.
    for (int i = 0; i < 200; i++) {
        std::string body = some_text(i % 23 * 90);
        tar += TarHeader("f" + std::to_string(i), '0', body.size()).record() + tar_body(body);
    }
    tar += tar_end();
    const std::string path = dir / "a.tar.gz";
    write_file(path, tool_output("gzip -1", tar));
    for (size_t block : {size_t{512}, size_t{10240}, size_t{1} << 20}) {
        SCOPED_TRACE("block " + std::to_string(block));
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        ravlo_read_support_format_all(a);
        ravlo_read_set_decoding_thread(a, 1);
        ASSERT_EQ(ravlo_read_open_filename(a, path.c_str(), block), RAVLO_OK);
        EXPECT_NE(ravlo_read_cast(a)->decoding_thread, nullptr);
        ReadMembers got = read_members(a, 3, 4096);
        EXPECT_EQ(got.status, RAVLO_EOF) << ravlo_error_string(a);
        EXPECT_EQ(got.members, 200);
        std::string expected;
        for (int i = 0; i < 200; i += 3)
            expected += some_text(i % 23 * 90);
        EXPECT_TRUE(got.data == expected);
        EXPECT_EQ(ravlo_read_close(a), RAVLO_OK);
        ravlo_read_finish(a);
    }

    // 16 MiB that does not compress: far more than is ever read ahead.
    const std::string noise = tool_output("head -c 16777216 /dev/urandom", "");
    const std::string cut = dir / "cut.gz";
    write_file(cut, tool_output("gzip -1", noise));
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_compression_all(a);
    ravlo_read_set_decoding_thread(a, 1);
    ASSERT_EQ(ravlo_read_open_filename(a, cut.c_str(), 10240), RAVLO_OK);
    ravlo_read *r = ravlo_read_cast(a);
    ssize_t avail = 0;
    // Proves that decoding works before the file is cut. Nothing is consumed, so the drain below
    // still starts at the first byte and can be compared with the start of the noise.
    ASSERT_NE(__ravlo_read_ahead(r, 1, &avail), nullptr);
    // Cuts the file to nothing while the handle has it open.
    ASSERT_EQ(truncate(cut.c_str(), 0), 0);
    Drained d = drain_open(a);
    EXPECT_EQ(d.status, RAVLO_FATAL);
    EXPECT_NE(d.error.find("shrank while it was read"), std::string::npos) << d.error;
    // What was decoded before the cut must still be delivered; failing at once with no data would
    // not do.
    EXPECT_GT(d.bytes.size(), 0u);
    EXPECT_TRUE(d.bytes == noise.substr(0, d.bytes.size()));
    ravlo_read_finish(a);
}
