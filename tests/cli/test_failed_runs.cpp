// Runs that fail part way: the mode returns its status to main instead of
// leaving the process, so handles are closed (an extraction's directories
// get their modes), the failure is reported once with the system's reason,
// and ravtape ends with its delayed-error line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// A read-only directory and a file in it, then a member cut short: copy-in
// stops at the damage but still applies the directory's mode at close.
TEST(FailedRuns, CopyInClosesTheDiskWriterAfterADamagedArchive)
{
    if (!have_tool("cpio"))
        GTEST_SKIP() << "GNU cpio makes the fixture";
    TempDir dir;
    ASSERT_EQ(sh("set -e; mkdir -p src/d out; echo data > src/d/f; head -c 5000 /dev/zero > src/e;"
                 " chmod 555 src/d; cd src; printf 'd\\nd/f\\ne\\n' | cpio -o --quiet > ../a.cpio;"
                 " cd ..; truncate -s 1500 a.cpio",
                 run_in(dir.path()))
                  .status,
              0);
    RunResult r = ravcopy({"-id", "-I", "../a.cpio"}, run_in(dir / "out"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ravcopy: Truncated cpio archive\n");
    struct stat st {};
    ASSERT_EQ(stat((dir / "out/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555U);
    EXPECT_EQ(read_file(dir / "out/d/f"), "data\n");
}

// The archive's sink fails: one message with the reason, a failed run, and
// for ravtape the delayed-error line main prints.
TEST(FailedRuns, ArchiveWriteFailureIsReportedOnceWithItsReason)
{
    TempDir dir;
    write_file(dir / "f", "some data\n");
    RunResult tape = ravtape({"-cf", "/dev/full", "f"}, run_in(dir.path()));
    EXPECT_EQ(tape.status, 1);
    EXPECT_EQ(tape.err, "ravtape: Write error: No space left on device\n"
                        "ravtape: Error exit delayed from previous errors.\n");
    RunResult copy = ravcopy({"-o", "-O", "/dev/full"}, run_in(dir.path(), "f\n"));
    EXPECT_EQ(copy.status, 1);
    EXPECT_EQ(copy.err, "ravcopy: Write error: No space left on device\n");
}

} // namespace
