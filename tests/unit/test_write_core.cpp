// The write handle: blocking and last-block padding on the exact bytes, the
// sinks, the skip-file check, format selection and option strings.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlo_cpio_layout.h"
#include "core/ravlo_tar_layout.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/entry_owner.h"
#include "support/harness.h"
#include "support/memory_sink.h"
#include "write/ravlo_write_private.h"

using ravlo_test::MemorySink;
using ravlo_test::TempDir;

namespace {

// Owns a write handle for one test. Finishing a handle that is still open also closes it, so the
// destructor can push buffered bytes and call the sink's callbacks. Locals are destroyed in
// reverse order, so whatever those callbacks use must be declared before the Handle.
struct Handle {
    struct ravlo *a = ravlo_write_new();
    ~Handle()
    {
        if (a != nullptr)
            ravlo_write_finish(a);
    }
    // Gives the private view of the same handle, through which the tests reach internal slots and
    // feed __ravlo_write_output without a format writer in between.
    ravlo_write *w() { return ravlo_write_cast(a); }
};

using Entry = ravlo_test::EntryOwner;

// Writes the given pieces straight into the stage (no format), then closes.
struct BlockCase {
    // Doubles as the test name suffix, so it must be unique within the suite and hold letters,
    // digits or underscores.
    const char *name;
    // Zero switches blocking off: each non-empty write then reaches the client as it is.
    int bytes_per_block;
    // The last block is rounded up to a multiple of this, but not past the block size. 1 means no
    // padding; 0 and -1 both give a whole block.
    int bytes_in_last_block;
    std::vector<size_t> writes;
    std::vector<size_t> calls_before_close; // client calls seen after the writes
    // The full list of calls from the start, not just those made by the close.
    std::vector<size_t> calls_after_close;
};

// The parameterised cases run under the prefix Stage/Blocking, while the plain tests that share
// the suite name need no fixture and stay a separate suite.
class Blocking : public testing::TestWithParam<BlockCase> {};

TEST_P(Blocking, ClientSeesExactCalls)
{
    const BlockCase &c = GetParam();
    MemorySink sink; // outlives the handle, whose closing calls it
    Handle h;
    // Both block settings go in before the open, so they are in force from the first byte.
    ASSERT_EQ(ravlo_write_set_bytes_per_block(h.a, c.bytes_per_block), RAVLO_OK);
    ravlo_write_set_bytes_in_last_block(h.a, c.bytes_in_last_block);
    ASSERT_EQ(sink.open(h.a), RAVLO_OK);
    EXPECT_TRUE(sink.opened);

    // Holds what has been written so far; its length is also the stream offset of the next piece.
    std::string expected;
    for (size_t n : c.writes) {
        std::string piece(n, '\0');
        // The letter depends on the offset in the whole stream, not in the piece, so a lost,
        // repeated or swapped stretch shows up across piece borders. Letters are never zero, which
        // keeps data and padding apart.
        for (size_t i = 0; i < n; ++i)
            piece[i] = static_cast<char>('a' + (expected.size() + i) % 26);
        expected += piece;
        ASSERT_EQ(__ravlo_write_output(h.w(), piece.data(), piece.size()), RAVLO_OK);
    }
    // Checked before the close, to show what the stage still holds back. With 10240 bytes in a
    // block of 10240 the list is empty here, and the block goes out on close.
    EXPECT_EQ(sink.calls, c.calls_before_close);
    EXPECT_EQ(ravlo_write_close(h.a), RAVLO_OK);
    EXPECT_TRUE(sink.closed);
    EXPECT_EQ(sink.calls, c.calls_after_close);

    // Adds up the expected calls, so the total includes the padding.
    size_t total = 0;
    for (size_t n : c.calls_after_close)
        total += n;
    ASSERT_EQ(sink.bytes.size(), total);
    EXPECT_EQ(sink.bytes.substr(0, expected.size()), expected);
    // Searches from the end of the data for a byte that is not zero. When there is no padding the
    // search starts at the end of the string and also gives npos.
    EXPECT_EQ(sink.bytes.find_first_not_of('\0', expected.size()), std::string::npos)
        << "padding must be zeros";
    // The two positions differ by the padding: 3000 bytes with a whole last block give 3000
    // uncompressed and 10240 compressed.
    EXPECT_EQ(ravlo_position_uncompressed(h.a), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(ravlo_position_compressed(h.a), static_cast<int64_t>(total));
}

// A full buffer waits for the next write, even an empty one, before it goes out. In the join case
// 300 * 4 + 100 = 1300 bytes make one block of 1024 and a rest of 276. 3000 bytes rounded up to a
// multiple of 512 are 3072. 900 rounded up to a multiple of 768 would be 1536, so the block size
// of 1000 caps it. 25600 bytes are two blocks and 5120 bytes, which the close pads to a third
// block.
INSTANTIATE_TEST_SUITE_P(
    Stage, Blocking,
    testing::Values(
        BlockCase{"OneFullBlockWaitsForMore", 10240, -1, {10240}, {}, {10240}},
        BlockCase{"ZeroByteWriteFlushesFullBuffer", 10240, -1, {10240, 0}, {10240}, {10240}},
        BlockCase{"TwoAndAHalfBlocksDirect", 10240, -1, {25600}, {10240, 10240},
                  {10240, 10240, 10240}},
        BlockCase{"SmallPiecesJoinIntoBlocks", 1024, 1, {300, 300, 300, 300, 100}, {1024},
                  {1024, 276}},
        BlockCase{"LastBlockUnpadded", 10240, 1, {3000}, {}, {3000}},
        BlockCase{"LastBlockTo512", 10240, 512, {3000}, {}, {3072}},
        BlockCase{"LastBlockWholeByDefault", 10240, -1, {3000}, {}, {10240}},
        BlockCase{"LastBlockWholeWithZero", 10240, 0, {3000}, {}, {10240}},
        BlockCase{"PaddingNeverBeyondBlock", 1000, 768, {900}, {}, {1000}},
        BlockCase{"NoBlocking", 0, -1, {100, 20000, 0, 7}, {100, 20000, 7}, {100, 20000, 7}},
        BlockCase{"NothingWrittenNoOutput", 10240, -1, {}, {}, {}}),
    [](const testing::TestParamInfo<BlockCase> &info) { return std::string(info.param.name); });

TEST(Blocking, PartialAcceptanceIsCompleted)
{
    MemorySink sink; // outlives the handle, whose closing calls it
    Handle h;
    // The sink takes less than a block per call, so the stage must offer the rest again from where
    // the sink stopped: a block of 10240 needs 3000 + 3000 + 3000 + 1240.
    sink.accept_at_most = 3000;
    ravlo_write_set_bytes_per_block(h.a, 10240);
    // Without padding the sink must hold exactly the data, so the two strings can be compared
    // whole.
    ravlo_write_set_bytes_in_last_block(h.a, 1);
    ASSERT_EQ(sink.open(h.a), RAVLO_OK);
    std::string data(25000, 'x');
    // The value wraps at 256 and runs through all byte values, zero included. As 3000 is not a
    // multiple of 256, a chunk that was skipped or sent twice would not match its neighbours.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    ASSERT_EQ(__ravlo_write_output(h.w(), data.data(), data.size()), RAVLO_OK);
    ASSERT_EQ(ravlo_write_close(h.a), RAVLO_OK);
    EXPECT_EQ(sink.bytes, data);
}

TEST(Blocking, ClientFailureIsFatalAndSticky)
{
    MemorySink sink; // outlives the handle, whose closing calls it
    Handle h;
    sink.fail_after = 1; // the second block is refused
    ravlo_write_set_bytes_per_block(h.a, 512);
    ASSERT_EQ(sink.open(h.a), RAVLO_OK);
    std::string data(2048, 'y');
    // 2048 bytes are four blocks of 512. The first is accepted and the second refused, so the call
    // fails with two blocks still unsent.
    EXPECT_EQ(__ravlo_write_output(h.w(), data.data(), data.size()), RAVLO_FATAL);
    // Nothing after the gap reaches the client: a later success would hand
    // out an archive with a hole in it.
    EXPECT_EQ(__ravlo_write_output(h.w(), data.data(), 10), RAVLO_FATAL);
    // The close must report the failure as well, for a caller that looks at its result alone.
    EXPECT_EQ(ravlo_write_close(h.a), RAVLO_FATAL);
    // Just the first block arrived: neither the later write nor the close added anything.
    EXPECT_EQ(sink.bytes.size(), 512u);
}

TEST(Blocking, NoWriterIsReported)
{
    Handle h;
    // Opening without callbacks succeeds; the missing writer is noticed when output is first
    // handed to the stage.
    ASSERT_EQ(ravlo_write_open(h.a, nullptr, nullptr, nullptr, nullptr), RAVLO_OK);
    // One byte would fit in the default block of 10240 and need no client call yet, so the failure
    // shows that the writer is checked before anything is buffered.
    EXPECT_EQ(__ravlo_write_output(h.w(), "x", 1), RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(h.a),
                 "No write callback is registered?  This is probably an internal programming "
                 "error.");
}

TEST(Blocking, NegativeBlockSizeRefused)
{
    Handle h;
    EXPECT_EQ(ravlo_write_set_bytes_per_block(h.a, -5), RAVLO_FATAL);
    // A refused value leaves the earlier setting, here the default, in place.
    EXPECT_EQ(ravlo_write_get_bytes_per_block(h.a), 10240);
}

// A sink on a regular file takes many blocks per call. The bytes, the
// last-block padding and the positions must be exactly those of one-block
// blocking, whatever the pattern of writes.
struct GatherCase {
    const char *name;
    int bytes_per_block;
    int bytes_in_last_block;
    std::vector<size_t> writes;
    size_t accept_at_most; // 0: whole calls
};

// What a run leaves behind for comparison. The raw position counts padding, the uncompressed one
// does not.
struct BlockingRun {
    std::string bytes;
    std::vector<size_t> calls;
    int64_t raw = 0, uncompressed = 0;
};

// Runs one case from open to close and returns the results by value, since both the sink and the
// handle are gone afterwards.
BlockingRun run_blocking(const GatherCase &c, bool many_blocks)
{
    MemorySink sink;
    sink.accept_at_most = c.accept_at_most;
    BlockingRun out;
    {
        Handle h;
        ravlo_write_set_bytes_per_block(h.a, c.bytes_per_block);
        ravlo_write_set_bytes_in_last_block(h.a, c.bytes_in_last_block);
        // The slot is set by hand because a memory sink is no file. This makes the two runs differ
        // in nothing but the gathering.
        h.w()->sink_takes_many_blocks = many_blocks ? 1 : 0;
        EXPECT_EQ(sink.open(h.a), RAVLO_OK);
        size_t written = 0;
        for (size_t n : c.writes) {
            std::string piece(n, '\0');
            // The pattern repeats every 23 bytes, which divides neither 10240 nor 3000, so
            // neighbouring blocks of those sizes start on different letters and a swap is seen.
            for (size_t i = 0; i < n; ++i)
                piece[i] = static_cast<char>('a' + (written + i) % 23);
            written += n;
            EXPECT_EQ(__ravlo_write_output(h.w(), piece.data(), piece.size()), RAVLO_OK);
        }
        EXPECT_EQ(ravlo_write_close(h.a), RAVLO_OK);
        // Read after the close, so that the padding is counted, and before the handle is freed at
        // the end of the scope.
        out.raw = ravlo_position_compressed(h.a);
        out.uncompressed = ravlo_position_uncompressed(h.a);
    }
    out.bytes = sink.bytes;
    out.calls = sink.calls;
    return out;
}

class Gathering : public testing::TestWithParam<GatherCase> {};

TEST_P(Gathering, SameBytesInFewerCalls)
{
    const GatherCase &c = GetParam();
    // The run with one block per call is the reference; Blocking checks that behaviour against
    // exact numbers.
    BlockingRun one = run_blocking(c, false);
    BlockingRun many = run_blocking(c, true);
    EXPECT_EQ(many.bytes.size(), one.bytes.size());
    // Compared as a plain truth value so that a failure does not print megabytes of archive; the
    // sizes are compared first to give a useful number.
    EXPECT_TRUE(many.bytes == one.bytes) << "the archive bytes differ";
    EXPECT_EQ(many.raw, one.raw);
    EXPECT_EQ(many.uncompressed, one.uncompressed);
    // Not strictly fewer: with nothing written both runs make no calls.
    EXPECT_LE(many.calls.size(), one.calls.size());
    // Every call but the last starts and ends on the block grid.
    if (c.accept_at_most == 0 && !many.calls.empty()) {
        // The last call may end off the grid because of an unpadded or partly padded last block.
        // Cases with partial acceptance are left out, as calls that follow a short count need not
        // be whole blocks.
        for (size_t i = 0; i + 1 < many.calls.size(); ++i)
            EXPECT_EQ(many.calls[i] % static_cast<size_t>(c.bytes_per_block), 0u) << "call " << i;
    }
}

// The sizes aim at the borders of gathering. 700 pieces of 3001 bytes are 2100700 bytes, which is
// 205 blocks of 10240 and a rest of 1500, so the first case ends with 1500 bytes and the second
// with a padded block. 1044480 is exactly 102 blocks, so the multiples leave no part block behind.
// In the odd size case 1 + 2999 fills the first block of 3000 exactly.
INSTANTIATE_TEST_SUITE_P(
    Stage, Gathering,
    testing::Values(
        GatherCase{"SmallPiecesUnpadded", 10240, 1, std::vector<size_t>(700, 3001), 0},
        GatherCase{"SmallPiecesWholeLastBlock", 10240, -1, std::vector<size_t>(700, 3001), 0},
        GatherCase{"LastBlockTo512", 10240, 512, {512, 6000, 2500000, 700, 512}, 0},
        GatherCase{"HugeWriteIntoPartBuffer", 10240, 0, {100, 3 << 20, 5, 1 << 20, 10240}, 0},
        GatherCase{"ExactMultiples", 10240, -1, {1044480, 1044480, 10240, 2088960}, 0},
        GatherCase{"ExactMultiplesUnpadded", 10240, 1, {10240, 1044480, 20480}, 0},
        GatherCase{"OddBlockSize", 3000, 1, {1, 2999, 5000, 1500000, 17, 999999}, 0},
        GatherCase{"BlockLargerThanGather", 2 << 20, 512, {300, 5 << 20, 1000}, 0},
        GatherCase{"TinyBlocks", 1, 1, {1, 1000, 2 << 20, 3}, 0},
        GatherCase{"PartialAcceptance", 10240, 1, {4000, 2 << 20, 6000, 70000}, 7000},
        GatherCase{"NothingWritten", 10240, -1, {}, 0}),
    [](const testing::TestParamInfo<GatherCase> &info) { return std::string(info.param.name); });

TEST(Gathering, FileSinksGatherExceptOnDevices)
{
    TempDir dir;
    std::string name = dir / "a.tar";
    {
        Handle h;
        ASSERT_EQ(ravlo_write_open_filename(h.a, name.c_str()), RAVLO_OK);
        // Here the opener sets the slot itself, judging by what kind of file it opened.
        EXPECT_EQ(h.w()->sink_takes_many_blocks, 1);
        // 3 MiB are 307 blocks of 10240 and 2048 bytes over, so the four bytes of the next write
        // have to join a part block left from a gathered write.
        std::string data(3 << 20, 'q');
        ASSERT_EQ(__ravlo_write_output(h.w(), data.data(), data.size()), RAVLO_OK);
        ASSERT_EQ(__ravlo_write_output(h.w(), "tail", 4), RAVLO_OK);
        ASSERT_EQ(ravlo_write_close(h.a), RAVLO_OK);
    }
    // A regular file gets no last-block padding by default, so the contents must equal the data
    // exactly.
    EXPECT_EQ(ravlo_test::read_file(name), std::string(3 << 20, 'q') + "tail");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        Handle h;
        ASSERT_EQ(ravlo_write_open_fd(h.a, fds[1]), RAVLO_OK);
        EXPECT_EQ(h.w()->sink_takes_many_blocks, 1) << "a pipe passes on bytes, not records";
        // A Linux pipe normally holds 64 KiB, so a capacity of 512 KiB or more shows that the
        // opener enlarged it.
        EXPECT_GE(fcntl(fds[1], F_GETPIPE_SZ), 512 * 1024)
            << "and is widened to hold several gathered writes";
    }
    // The sink does not close a descriptor it was given, so the test closes both ends.
    close(fds[0]);
    close(fds[1]);
    {
        // A character device (a tape, here /dev/null) records each write.
        Handle h;
        ASSERT_EQ(ravlo_write_open_filename(h.a, "/dev/null"), RAVLO_OK);
        EXPECT_EQ(h.w()->sink_takes_many_blocks, 0) << "a device keeps one block per write";
    }
}

TEST(Handle, Defaults)
{
    Handle h;
    ASSERT_NE(h.a, nullptr);
    EXPECT_EQ(ravlo_write_get_bytes_per_block(h.a), 10240);
    // -1 stands for a choice not yet made. A file opener may replace it, with 1 for a regular file
    // or 0 for a pipe, while a value set by the caller stays.
    EXPECT_EQ(ravlo_write_get_bytes_in_last_block(h.a), -1);
    EXPECT_EQ(h.w()->zero_buffer_size, 1024);
    MemorySink sink;
    ASSERT_EQ(sink.open(h.a), RAVLO_OK);
    EXPECT_EQ(ravlo_compression(h.a), RAVLO_COMPRESSION_NONE);
    EXPECT_STREQ(ravlo_compression_name(h.a), "none");
}

TEST(Handle, FinishWithoutCloseWritesTheEnd)
{
    MemorySink sink;
    // A bare handle, because this test calls the finish itself and checks its result.
    struct ravlo *a = ravlo_write_new();
    ravlo_write_set_format_ustar(a);
    // Without padding the size shows exactly what the format wrote.
    ravlo_write_set_bytes_in_last_block(a, 1);
    ASSERT_EQ(sink.open(a), RAVLO_OK);
    Entry e;
    ravlo_entry_copy_pathname(e.e, "f");
    ravlo_entry_set_filetype(e.e, RAVLO_IFREG);
    ravlo_entry_set_size(e.e, 0);
    ASSERT_EQ(ravlo_write_header(a, e.e), RAVLO_OK);
    EXPECT_EQ(ravlo_write_finish(a), RAVLO_OK);
    // One header of 512 bytes for the empty file and 1024 zero bytes for the end of the archive.
    // They can have been written by the finish alone, as nobody called close.
    EXPECT_EQ(sink.bytes.size(), 1536u);
    EXPECT_TRUE(sink.closed);
}

TEST(Handle, HeaderAfterFailedOpenIsAnErrorNotACrash)
{
    TempDir dir;
    Handle h;
    ravlo_write_set_format_ustar(h.a);
    // The directory does not exist, so creating the file fails with ENOENT.
    std::string name = dir / "missing/a.tar";
    EXPECT_EQ(ravlo_write_open_filename(h.a, name.c_str()), RAVLO_FATAL);
    EXPECT_EQ(ravlo_errno(h.a), ENOENT);
    EXPECT_EQ(std::string(ravlo_error_string(h.a)), "Failed to open '" + name + "'");
    Entry e;
    ravlo_entry_copy_pathname(e.e, "f");
    ravlo_entry_set_filetype(e.e, RAVLO_IFREG);
    // The failed open left the handle fatal, so the header is refused before it needs a sink.
    EXPECT_EQ(ravlo_write_header(h.a, e.e), RAVLO_FATAL);
}

TEST(Sinks, FileSinkEndsAfterDataAndIsTheSkipFile)
{
    TempDir dir;
    std::string name = dir / "a.tar";
    Handle h;
    ravlo_write_set_format_ustar(h.a);
    ASSERT_EQ(ravlo_write_open_filename(h.a, name.c_str()), RAVLO_OK);
    // The opener turned the unset -1 into 1 because this is a regular file.
    EXPECT_EQ(ravlo_write_get_bytes_in_last_block(h.a), 1);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    // The device and inode pair identifies the archive; names play no part, since an entry may
    // reach the same file by another path.
    EXPECT_EQ(h.w()->skip_file_dev, st.st_dev);
    EXPECT_EQ(h.w()->skip_file_ino, static_cast<int64_t>(st.st_ino));
    // A new file gets 0666 less the umask. The umask can be read only by setting it, so the lambda
    // sets 0 and puts the old value straight back.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }());

    // The archive itself is refused; the next entry goes in normally.
    Entry self;
    ravlo_entry_copy_pathname(self.e, "a.tar");
    ravlo_entry_set_filetype(self.e, RAVLO_IFREG);
    ravlo_entry_set_dev(self.e, st.st_dev);
    ravlo_entry_set_ino64(self.e, static_cast<int64_t>(st.st_ino));
    ravlo_entry_set_size(self.e, 10);
    // FAILED, unlike FATAL, concerns this entry alone: the state is still ready for a header and
    // the archive goes on.
    EXPECT_EQ(ravlo_write_header(h.a, self.e), RAVLO_FAILED);
    EXPECT_STREQ(ravlo_error_string(h.a), "Can't add archive to itself");
    EXPECT_EQ(ravlo_errno(h.a), 0);
    EXPECT_EQ(h.a->state, RAVLO_STATE_HEADER);

    Entry other;
    ravlo_entry_copy_pathname(other.e, "b");
    ravlo_entry_set_filetype(other.e, RAVLO_IFREG);
    ravlo_entry_set_dev(other.e, st.st_dev);
    // Same device but another inode, so a match on the device alone must not refuse the entry.
    ravlo_entry_set_ino64(other.e, static_cast<int64_t>(st.st_ino) + 1);
    ravlo_entry_set_size(other.e, 3);
    ASSERT_EQ(ravlo_write_header(h.a, other.e), RAVLO_OK);
    EXPECT_EQ(ravlo_write_data(h.a, "abc", 3), 3);
    ASSERT_EQ(ravlo_write_close(h.a), RAVLO_OK);
    // The refused entry was counted as well, so the count is 2 with one entry in the archive.
    EXPECT_EQ(ravlo_file_count(h.a), 2);
    // A header, three data bytes filled up to 512, and the end marker of 1024. The refused entry
    // left no bytes.
    EXPECT_EQ(ravlo_test::read_file(name).size(), 512u + 512u + 1024u);
}

TEST(Sinks, CallerChoiceOfLastBlockIsKept)
{
    TempDir dir;
    std::string name = dir / "a.tar";
    Handle h;
    ravlo_write_set_bytes_in_last_block(h.a, 512);
    // A regular file would turn an unset value into 1; the explicit 512 has to survive the open.
    ASSERT_EQ(ravlo_write_open_filename(h.a, name.c_str()), RAVLO_OK);
    EXPECT_EQ(ravlo_write_get_bytes_in_last_block(h.a), 512);
}

TEST(Sinks, PipesAndStandardOutputGetWholeBlocks)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        Handle h;
        ASSERT_EQ(ravlo_write_open_fd(h.a, fds[1]), RAVLO_OK);
        // 0 rather than -1 shows that the opener made the choice: whole blocks for a pipe.
        EXPECT_EQ(ravlo_write_get_bytes_in_last_block(h.a), 0);
        // A pipe cannot be an entry's own archive file, so no skip file is recorded.
        EXPECT_EQ(h.w()->skip_file_dev, 0u);
    }
    // The descriptor sink leaves the descriptor open.
    EXPECT_EQ(write(fds[1], "x", 1), 1);
    close(fds[0]);
    close(fds[1]);

    // Descriptor 1 pads fully even when it is a regular file; nothing was
    // written, so nothing appears on it.
    Handle h;
    ASSERT_EQ(ravlo_write_open_filename(h.a, ""), RAVLO_OK);
    EXPECT_EQ(ravlo_write_get_bytes_in_last_block(h.a), 0);
}

TEST(Sinks, DescriptorThatCannotBeStatted)
{
    Handle h;
    // Relies on the test process having no descriptor 1000 open.
    EXPECT_EQ(ravlo_write_open_fd(h.a, 1000), RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(h.a), "Couldn't stat fd 1000");
    EXPECT_EQ(ravlo_errno(h.a), EBADF);
}

// Does nothing, but must exist: by default SIGALRM ends the process, and an ignored signal would
// not interrupt a write.
void on_alarm(int) {}

// A progress signal while the sink waits on a full pipe must not end the
// archive with a write error.
TEST(Sinks, WritesAreRetriedWhenASignalInterrupts)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child is the slow reader. It is forked before the handler and the timer are set up, so
    // the signals hit the writer alone.
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // The child must drop its copy of the write end, or its read would never see the end of
        // the data.
        close(fds[1]);
        char buf[4096];
        size_t total = 0;
        ssize_t n;
        // Gives the writer time to fill the pipe and block before the first read.
        usleep(50000);
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            total += static_cast<size_t>(n);
            // With full reads this pauses about once per 64 KiB, so the pipe keeps filling up and
            // the writer keeps blocking while the timer fires.
            if (total % (64 * 1024) < sizeof buf)
                usleep(2000);
        }
        // Reports through the exit status whether exactly 2 MiB came through. _exit skips the exit
        // handlers and buffered output that the child inherited from the test program.
        _exit(total == 2 * 1024 * 1024 ? 0 : 1);
    }
    // With the child as sole reader, a reader that dies breaks the pipe instead of leaving the
    // writer blocked for good.
    close(fds[0]);

    struct sigaction sa {}, old {};
    sa.sa_handler = on_alarm;
    sa.sa_flags = 0; // no SA_RESTART: blocked writes fail with EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    // The first expiry and the interval are both one millisecond; a zero it_value would leave the
    // timer off.
    struct itimerval tv {};
    tv.it_interval.tv_usec = 1000;
    tv.it_value.tv_usec = 1000;
    setitimer(ITIMER_REAL, &tv, nullptr);

    int result;
    {
        Handle h;
        // 2 MiB are exactly 32 blocks of 65536. A pipe gets whole blocks, so any rest would be
        // padded and the reader's count would no longer match.
        ravlo_write_set_bytes_per_block(h.a, 65536);
        ASSERT_EQ(ravlo_write_open_fd(h.a, fds[1]), RAVLO_OK);
        std::string data(2 * 1024 * 1024, 'z');
        result = __ravlo_write_output(h.w(), data.data(), data.size());
        // Closes only after a good write, so that result keeps the first failure.
        if (result == RAVLO_OK)
            result = ravlo_write_close(h.a);
    }
    struct itimerval off {};
    // The timer stops before the old handler returns; the other way round, a late alarm could meet
    // the default action and end the test program.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    // The sink left the descriptor open, so this close is what gives the reader its end of data.
    // Waiting for the child first would hang.
    close(fds[1]);

    int status = 0;
    waitpid(reader, &status, 0);
    // Checked after the child has been reaped, so a failure leaves no process behind.
    EXPECT_EQ(result, RAVLO_OK);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader saw a short archive";
}

// Rows that fail leave the code at 0 and rows that succeed leave the message null, because the
// test looks at just the one that fits the result.
struct NameCase {
    const char *name;
    int result;
    int code;            // format code after a success
    const char *message; // error text after a failure
};

class FormatByName : public testing::TestWithParam<NameCase> {};

TEST_P(FormatByName, Selects)
{
    const NameCase &c = GetParam();
    Handle h;
    // A known format comes first, so that a failed selection has something to keep.
    ASSERT_EQ(ravlo_write_set_format_ustar(h.a), RAVLO_OK);
    int r = ravlo_write_set_format_by_name(h.a, c.name);
    EXPECT_EQ(r, c.result) << c.name;
    if (r == RAVLO_OK) {
        EXPECT_EQ(ravlo_format(h.a), c.code) << c.name;
    } else {
        EXPECT_STREQ(ravlo_error_string(h.a), c.message);
        // A failed selection keeps the format there was.
        EXPECT_EQ(ravlo_format(h.a), RAVLO_FORMAT_TAR_USTAR);
    }
}

// Matching is by exact case: "ustar" is found and "USTAR" is not. "pax" and "posix" select the
// same format.
INSTANTIATE_TEST_SUITE_P(
    Names, FormatByName,
    testing::Values(NameCase{"ustar", RAVLO_OK, RAVLO_FORMAT_TAR_USTAR, nullptr},
                    NameCase{"pax", RAVLO_OK, RAVLO_FORMAT_TAR_PAX_INTERCHANGE, nullptr},
                    NameCase{"posix", RAVLO_OK, RAVLO_FORMAT_TAR_PAX_INTERCHANGE, nullptr},
                    NameCase{"gnutar", RAVLO_FATAL, 0, "No such format 'gnutar'"},
                    NameCase{"USTAR", RAVLO_FATAL, 0, "No such format 'USTAR'"},
                    NameCase{"zip", RAVLO_OK, RAVLO_FORMAT_ZIP, nullptr},
                    NameCase{"ar", RAVLO_OK, RAVLO_FORMAT_AR_BSD, nullptr},
                    NameCase{"argnu", RAVLO_OK, RAVLO_FORMAT_AR_GNU, nullptr},
                    NameCase{"shardump", RAVLO_OK, RAVLO_FORMAT_SHAR_DUMP, nullptr},
                    NameCase{"mtree", RAVLO_OK, RAVLO_FORMAT_MTREE, nullptr}));

TEST(FormatByCode, TableChoices)
{
    Handle h;
    // The general tar code selects the restricted pax writer, not plain ustar.
    EXPECT_EQ(ravlo_write_set_format(h.a, RAVLO_FORMAT_TAR), RAVLO_OK);
    EXPECT_EQ(ravlo_format(h.a), RAVLO_FORMAT_TAR_PAX_RESTRICTED);
    EXPECT_STREQ(ravlo_format_name(h.a), "restricted POSIX pax interchange");
    EXPECT_EQ(ravlo_write_set_format(h.a, RAVLO_FORMAT_TAR_PAX_INTERCHANGE), RAVLO_OK);
    EXPECT_STREQ(ravlo_format_name(h.a), "POSIX pax interchange");
    EXPECT_EQ(ravlo_write_set_format(h.a, RAVLO_FORMAT_TAR_USTAR), RAVLO_OK);
    EXPECT_STREQ(ravlo_format_name(h.a), "POSIX ustar");
    // The lookup by code does not offer this format, although the name "ar" selects it. The ustar
    // choice made just before must survive the refusal.
    EXPECT_EQ(ravlo_write_set_format(h.a, RAVLO_FORMAT_AR_BSD), RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(h.a), "No such format");
    EXPECT_EQ(ravlo_errno(h.a), EINVAL);
    EXPECT_EQ(ravlo_format(h.a), RAVLO_FORMAT_TAR_USTAR);
}

// A format writer with an options handler that takes only "good".
int only_good(ravlo_write *, const char *key, const char *)
{
    // A warning means the key was not taken; the caller turns it into the "Unsupported option"
    // message.
    return strcmp(key, "good") == 0 ? RAVLO_OK : RAVLO_WARN;
}
// Stands for a handler that breaks down rather than one that does not know the key.
int fatal_option(ravlo_write *, const char *, const char *) { return RAVLO_FATAL; }

TEST(Options, FormatAndCompressorSides)
{
    Handle h;
    ravlo_write_set_format_ustar(h.a);
    // ustar has no options; the pass-through stage has none either.
    EXPECT_EQ(ravlo_write_set_format_options(h.a, "compression-level=9"), RAVLO_OK);
    EXPECT_EQ(ravlo_write_set_compressor_options(h.a, "compression-level=9"), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(h.a), "Unsupported option ``compression-level=9''");
    // One side accepting is enough: the format side returns OK, which outweighs the warning from
    // the compressor side.
    EXPECT_EQ(ravlo_write_set_options(h.a, "compression-level=9"), RAVLO_OK);
    EXPECT_EQ(ravlo_write_set_options(h.a, ""), RAVLO_OK);
    EXPECT_EQ(ravlo_write_set_options(h.a, nullptr), RAVLO_OK);

    // Puts a handler into the private slot, so the parsing can be tested apart from any real
    // format's options.
    h.w()->format_options = only_good;
    // A key may carry the name of the module it is meant for. "ustar:good=2" reaches the handler,
    // while "cpio:bad" is for another format and is passed over without a warning.
    EXPECT_EQ(ravlo_write_set_format_options(h.a, "good,ustar:good=2,cpio:bad"), RAVLO_OK);
    EXPECT_EQ(ravlo_write_set_format_options(h.a, "good,bad"), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(h.a), "Unsupported option ``bad''");
    // The string is rejected by the parser, not by the handler, as the different message shows.
    EXPECT_EQ(ravlo_write_set_format_options(h.a, "Bad"), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(h.a), "Malformed options string.");

    h.w()->compressor.options = only_good;
    // Also stopped in parsing: had the handler seen the key, the message would have named an
    // unsupported option.
    EXPECT_EQ(ravlo_write_set_compressor_options(h.a, "9x"), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(h.a), "Illegal format options.");
    EXPECT_EQ(ravlo_write_set_options(h.a, "good"), RAVLO_OK);
    // Now both sides have a handler and both refuse the key, so the warning comes through.
    EXPECT_EQ(ravlo_write_set_options(h.a, "bad"), RAVLO_WARN);

    h.w()->format_options = fatal_option;
    // The compressor's handler merely warns about "x"; the fatal result from the format side wins.
    EXPECT_EQ(ravlo_write_set_options(h.a, "x"), RAVLO_FATAL);
    h.w()->compressor.options = nullptr;
}

TEST(CallingSequence, HeaderFinishesTheEntryBefore)
{
    MemorySink sink; // outlives the handle, whose closing calls it
    Handle h;
    ravlo_write_set_format_ustar(h.a);
    // Without blocking each write arrives at once, so the sink can be inspected in the middle of
    // the archive.
    ravlo_write_set_bytes_per_block(h.a, 0);
    ASSERT_EQ(sink.open(h.a), RAVLO_OK);
    Entry e;
    ravlo_entry_copy_pathname(e.e, "a");
    ravlo_entry_set_filetype(e.e, RAVLO_IFREG);
    ravlo_entry_set_size(e.e, 5);
    ASSERT_EQ(ravlo_write_header(h.a, e.e), RAVLO_OK);
    // More data than declared: only the declared size is taken.
    EXPECT_EQ(ravlo_write_data(h.a, "0123456789", 10), 5);
    // The five declared bytes are used up, so the entry takes nothing more and the result is 0,
    // not an error.
    EXPECT_EQ(ravlo_write_data(h.a, "x", 1), 0);
    ravlo_entry_copy_pathname(e.e, "b");
    // No finish of the entry comes before this; the header call itself fills the first entry up to
    // 512 bytes.
    ASSERT_EQ(ravlo_write_header(h.a, e.e), RAVLO_OK);
    EXPECT_EQ(sink.bytes.size(), 512u + 512u + 512u);
    EXPECT_EQ(sink.bytes.substr(512, 5), "01234");
    // The data ends at 512 + 5 = 517. From there to 1024 all is zero fill, and the first other
    // byte is the start of the second header.
    EXPECT_EQ(sink.bytes.find_first_not_of('\0', 517), 1024u);
}

// A format writer that runs out of memory on its second header.
int header_fails_second_time(ravlo_write *a, struct ravlo_entry *)
{
    // The count already includes the entry being written: it is 1 during the first header, which
    // passes, and 2 during the second, which fails.
    if (a->archive.file_count < 2)
        return RAVLO_OK;
    return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate test data");
}

// After a fatal header, data or stage failure the handle stays fatal: every
// later header, data and end of entry fails with the first error, nothing
// more reaches the sink, and close fails too without writing the end of the
// archive (which would make the archive with a gap look whole).
TEST(CallingSequence, FatalIsSticky)
{
    // The two cases fail at different depths, one in the output stage and one in the format
    // writer, and must leave the handle in the same state.
    struct Case {
        const char *what;
        int fail_sink_after; // -1: the sink never fails
        bool failing_format;
        const char *error;
        int error_number;
    } cases[] = {
        {"sink", 1, false, "Write error", 28},
        {"format writer", -1, true, "Can't allocate test data", ENOMEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemorySink sink; // outlives the handle, whose closing calls it
        Handle h;
        ravlo_write_set_format_ustar(h.a);
        // Blocks as large as a tar header, so the header is the one block the sink accepts and the
        // data meets the refusal.
        ravlo_write_set_bytes_per_block(h.a, 512);
        sink.fail_after = c.fail_sink_after;
        ASSERT_EQ(sink.open(h.a), RAVLO_OK);
        if (c.failing_format)
            h.w()->format_write_header = header_fails_second_time;
        Entry e;
        ravlo_entry_copy_pathname(e.e, "a");
        ravlo_entry_set_filetype(e.e, RAVLO_IFREG);
        ravlo_entry_set_size(e.e, 1000);
        ASSERT_EQ(ravlo_write_header(h.a, e.e), RAVLO_OK);
        const std::string data(1000, 'd');
        ssize_t n = ravlo_write_data(h.a, data.data(), data.size());
        if (!c.failing_format) {
            // The second block is refused: the data fails.
            EXPECT_EQ(n, RAVLO_FATAL);
        } else {
            // The ustar data slot was kept, but this "format" took no data.
            EXPECT_EQ(n, 0);
            EXPECT_EQ(ravlo_write_header(h.a, e.e), RAVLO_FATAL);
        }
        // Taken after the first failure, so any growth comes from the calls below: 512 bytes in
        // the sink case and none in the format case, whose header wrote nothing.
        const size_t bytes = sink.bytes.size();
        EXPECT_EQ(ravlo_write_data(h.a, "x", 1), RAVLO_FATAL);
        EXPECT_EQ(ravlo_write_header(h.a, e.e), RAVLO_FATAL);
        EXPECT_EQ(ravlo_write_finish_entry(h.a), RAVLO_FATAL);
        // The later failures must not replace the text or the number of the first one.
        EXPECT_STREQ(ravlo_error_string(h.a), c.error);
        EXPECT_EQ(ravlo_errno(h.a), c.error_number);
        EXPECT_EQ(ravlo_write_close(h.a), RAVLO_FATAL);
        EXPECT_STREQ(ravlo_error_string(h.a), c.error);
        EXPECT_EQ(sink.bytes.size(), bytes) << "nothing after the gap";
        // At most a 512-byte header has arrived, which is too short to hold 1024 zeros by itself.
        EXPECT_EQ(sink.bytes.find(std::string(1024, '\0')), std::string::npos)
            << "no end-of-archive marker";
    }
}

// Write callback that appends to the string passed as client data. Returning the full length tells
// the stage that everything was taken.
ssize_t to_string(struct ravlo *, void *client_data, const void *buffer, size_t length)
{
    static_cast<std::string *>(client_data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

struct Selector {
    const char *label;
    // The selectors share this signature, so one test body can run on each of them.
    int (*select)(struct ravlo *);
};

class FormatSelectors : public ::testing::TestWithParam<Selector> {};

// A selector fills the slots of a write handle: given another kind of
// handle it stops the process instead of writing past that handle's head.
TEST_P(FormatSelectors, RefuseAHandleOfAnotherKind)
{
    // This style starts the test binary afresh for the child instead of running the statement
    // straight after a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process that is expected to die, so the read handle needs no
    // freeing. The text is matched against what the child wrote to standard error.
    EXPECT_DEATH(
        {
            struct ravlo *r = ravlo_read_new();
            GetParam().select(r);
        },
        "invalid struct ravlo structure");
}

// Selectors make no state check: a format chosen after open replaces the
// one before, and the archive is of the new format.
TEST_P(FormatSelectors, AcceptAnOpenHandle)
{
    struct ravlo *a = ravlo_write_new();
    // Selected first so that there is a format to replace, and the output can show which of the
    // two was used.
    ASSERT_EQ(ravlo_write_set_format_ustar(a), RAVLO_OK);
    // Turns last-block padding off, so the length checked below comes from the format alone.
    ravlo_write_set_bytes_in_last_block(a, 1);
    std::string out;
    ASSERT_EQ(ravlo_write_open(a, &out, nullptr, to_string, nullptr), RAVLO_OK);
    EXPECT_EQ(GetParam().select(a), RAVLO_OK);

    struct ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_copy_pathname(e, "f");
    ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
    ravlo_entry_set_size(e, 3);
    EXPECT_EQ(ravlo_write_header(a, e), RAVLO_OK);
    EXPECT_EQ(ravlo_write_data(a, "abc", 3), 3);
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    // The handle goes first; the string it wrote to is read only after that.
    ravlo_write_finish(a);
    ravlo_entry_free(e);

    const std::string label = GetParam().label;
    // The cpio formats are told apart by the magic at the very start, which also proves that no
    // ustar header was written before the switch. The trailer entry appears only if the close used
    // the new format's ending.
    if (label == "odc" || label == "newc") {
        EXPECT_EQ(out.substr(0, ravlo_cpio::MAGIC_SIZE),
                  label == "odc" ? ravlo_cpio::ODC_MAGIC : ravlo_cpio::NEWC_MAGIC);
        EXPECT_NE(out.find("TRAILER!!!"), std::string::npos);
    } else {
        // Tar output must come in whole records even without padding from the stage.
        ASSERT_EQ(out.size() % ravlo_tar::RECORD, 0U);
        EXPECT_TRUE(ravlo_tar::has_posix_magic_prefix(out.data()));
    }
}

// The labels serve both as test names and as the key by which the test picks its checks, so
// renaming "odc" or "newc" here would send them to the tar branch.
INSTANTIATE_TEST_SUITE_P(All, FormatSelectors,
                         ::testing::Values(Selector{"ustar", ravlo_write_set_format_ustar},
                                           Selector{"pax", ravlo_write_set_format_pax},
                                           Selector{"restricted",
                                                    ravlo_write_set_format_pax_restricted},
                                           Selector{"odc", ravlo_write_set_format_cpio},
                                           Selector{"newc", ravlo_write_set_format_cpio_newc}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
