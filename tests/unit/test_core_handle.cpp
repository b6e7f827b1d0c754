// The handle head: versions, errors, and the state check's abort messages,
// also through a real read handle.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlo_private.h"
#include "read/ravlo_read_private.h"

namespace {

// Checks the handle head mostly on handles built in place with just a magic and a state, so error
// text and the state check can be tested without opening an archive. The head starts zeroed, and
// its error text is freed with the object. Calls that end the process run in a child, through
// death tests or a plain fork, and the parent checks the message, exit status or output. The last
// test repeats the state check on real read and write handles.
struct FakeHandle {
    struct ravlo head {};
    FakeHandle(uint32_t magic, uint32_t state)
    {
        head.magic = magic;
        head.state = state;
    }
    ~FakeHandle() { __ravlo_string_free(&head.error_text); }
};

TEST(Version, NumbersAndText)
{
    EXPECT_STREQ(ravlo_version_string(), "libravlo 2.8.4");
    EXPECT_STREQ(ravlo_version(), "libravlo 2.8.4");
    // Major * 1000000 + minor * 1000 + revision: 2.8.4 gives 2008004.
    EXPECT_EQ(ravlo_version_number(), 2008004);
    EXPECT_EQ(ravlo_version_stamp(), 2008004);
    EXPECT_EQ(ravlo_api_version(), 2);
    EXPECT_EQ(ravlo_api_feature(), 8);
}

TEST(Errors, EmptyMessageJoinAndClear)
{
    FakeHandle h(RAVLO_READ_MAGIC, RAVLO_STATE_NEW);
    EXPECT_STREQ(ravlo_error_string(&h.head), "(Empty error message)");

    // Without a clear in between, the second message is appended to the first with no separator,
    // while the error number is simply replaced.
    ravlo_set_error(&h.head, EIO, "first %d", 1);
    ravlo_set_error(&h.head, ENOSPC, "second %s", "two");
    EXPECT_STREQ(ravlo_error_string(&h.head), "first 1second two");
    EXPECT_EQ(ravlo_errno(&h.head), ENOSPC);

    // Clearing drops the text but keeps the number, so ENOSPC is still reported afterwards.
    ravlo_clear_error(&h.head);
    EXPECT_STREQ(ravlo_error_string(&h.head), "(Empty error message)");
    EXPECT_EQ(ravlo_errno(&h.head), ENOSPC);

    // A null format sets the number alone and adds no text.
    ravlo_set_error(&h.head, 0, nullptr);
    EXPECT_EQ(ravlo_errno(&h.head), 0);
    EXPECT_STREQ(ravlo_error_string(&h.head), "(Empty error message)");
}

TEST(Errors, CopyReplacesDestinationText)
{
    FakeHandle src(RAVLO_READ_MAGIC, RAVLO_STATE_NEW);
    FakeHandle dst(RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW);
    // The old text is there to show that a copy overwrites, where setting an error would append.
    // The two handles also differ in magic, so the copy works across kinds.
    ravlo_set_error(&dst.head, 1, "old");
    ravlo_set_error(&src.head, EEXIST, "File exists: %s", "x");
    ravlo_copy_error(&dst.head, &src.head);
    EXPECT_STREQ(ravlo_error_string(&dst.head), "File exists: x");
    EXPECT_EQ(ravlo_errno(&dst.head), EEXIST);
}

TEST(Errors, FailHelperSetsAndReturns)
{
    FakeHandle h(RAVLO_READ_MAGIC, RAVLO_STATE_NEW);
    // The second argument comes back unchanged, so a caller can record the error and return its
    // status in one statement.
    EXPECT_EQ(ravlo_fail(&h.head, RAVLO_FATAL, ENOMEM, "Can't allocate %s data", "tar"),
              RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(&h.head), "Can't allocate tar data");
}

TEST(StateCheckDeathTest, WrongStateNamesBothStateSets)
{
    FakeHandle h(RAVLO_READ_MAGIC, RAVLO_STATE_NEW);
    // The two accepted state bits are printed as names joined by a slash.
    EXPECT_DEATH(__ravlo_check_magic(&h.head, RAVLO_READ_MAGIC,
                                     RAVLO_STATE_HEADER | RAVLO_STATE_DATA,
                                     "ravlo_read_next_header"),
                 "INTERNAL ERROR: Function 'ravlo_read_next_header' invoked with archive "
                 "structure in state 'new', should be in state 'header/data'");
}

TEST(StateCheckDeathTest, WrongMagic)
{
    FakeHandle h(RAVLO_WRITE_MAGIC, RAVLO_STATE_HEADER);
    // Every state is accepted here, so only the magic can trigger the abort.
    EXPECT_DEATH(__ravlo_check_magic(&h.head, RAVLO_READ_MAGIC, RAVLO_STATE_ANY,
                                     "ravlo_read_data_skip"),
                 "INTERNAL ERROR: Function ravlo_read_data_skip invoked with invalid struct "
                 "ravlo structure.");
}

TEST(StateCheckDeathTest, UnknownBitPrintsQuestionMarks)
{
    // 0x0008 has no state name, so it prints as two question marks, escaped in the pattern because
    // ? is a regex operator.
    FakeHandle h(RAVLO_WRITE_MAGIC, 0x0008);
    EXPECT_DEATH(__ravlo_check_magic(&h.head, RAVLO_WRITE_MAGIC, RAVLO_STATE_FATAL, "f"),
                 "in state '\\?\\?', should be in state 'fatal'");
}

// An accepted state returns and leaves the handle as it was.
TEST(StateCheck, AcceptedStatesReturn)
{
    FakeHandle h(RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_DATA);
    __ravlo_check_magic(&h.head, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_HEADER | RAVLO_STATE_DATA, "f");
    __ravlo_check_magic(&h.head, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_ANY, "f");
    EXPECT_EQ(h.head.state, RAVLO_STATE_DATA);
    // A handle in the fatal state also passes when any state is accepted.
    h.head.state = RAVLO_STATE_FATAL;
    __ravlo_check_magic(&h.head, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_ANY, "f");
    EXPECT_EQ(h.head.state, RAVLO_STATE_FATAL);
    EXPECT_EQ(h.head.error, nullptr);
    EXPECT_STREQ(ravlo_error_string(&h.head), "(Empty error message)");
}

TEST(ErrxDeathTest, PrintsAndExits)
{
    // Unlike a plain death check, this also pins a normal exit with status 1, not a signal.
    EXPECT_EXIT(__ravlo_errx(1, "Out of memory"), testing::ExitedWithCode(1),
                "Fatal Internal Error in libravlo: Out of memory");
}

// What a program already printed (a listing sitting in a full stdout buffer)
// still reaches its output when the library gives up.
TEST(ErrxDeathTest, BufferedOutputIsNotLost)
{
    // mkstemp fills in the X characters in place, so this must be a writable array.
    char path[] = "/tmp/ravlo-errx-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only the child's stdout is redirected; 99 keeps a failed reopen apart from the expected
        // status 1.
        if (freopen(path, "w", stdout) == nullptr)
            _exit(99);
        // Full buffering with 64 KiB holds the short line in memory, so it reaches the file only
        // if the exit path flushes stdio.
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        fputs("listed so far\n", stdout);
        __ravlo_errx(1, "Out of memory");
    }
    int status = 0;
    // The file is read only after the child has ended, when its output is complete.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    char buf[64] = {};
    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    unlink(path);
    EXPECT_EQ(std::string(buf, n), "listed so far\n");
}

TEST(ReadStateDeathTest, NextHeaderBeforeOpenAndWrongKind)
{
    // The statement runs in the child process, so the handle it creates disappears with that
    // process.
    EXPECT_DEATH(
        {
            struct ravlo *a = ravlo_read_new();
            struct ravlo_entry *e = nullptr;
            ravlo_read_next_header(a, &e);
        },
        "INTERNAL ERROR: Function 'ravlo_read_next_header' invoked with archive structure in "
        "state 'new', should be in state 'header/data'");
    // A write handle given to a read function fails on its magic.
    EXPECT_DEATH(
        {
            struct ravlo *w = ravlo_write_new();
            ravlo_read_set_options(w, "x");
        },
        "INTERNAL ERROR: Function ravlo_read_set_options invoked with invalid struct ravlo "
        "structure.");
}

} // namespace
