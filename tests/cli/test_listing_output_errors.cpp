// Listings whose standard output fails (a full device, a pipe whose reader
// is gone while SIGPIPE is ignored): both programs report the failure once
// with its reason and end with a non-zero status, whether the failure comes
// in the middle of a long listing or only with the final flush. And a
// listing sent with its warnings to one file keeps them in their places.
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// Runs the command with standard output on a pipe whose reading end is
// already closed, and SIGPIPE ignored, so every write fails with EPIPE.
constexpr const char closed_pipe[] =
    "import os, signal, subprocess, sys\n"
    "r, w = os.pipe()\n"
    "os.close(r)\n"
    "signal.signal(signal.SIGPIPE, signal.SIG_IGN)\n"
    "sys.exit(subprocess.call(sys.argv[1:], stdout=w, restore_signals=False))\n";

TEST(ListingOutputErrors, ReportedOnceAndTheRunFails)
{
    if (!have_tool("python3"))
        GTEST_SKIP() << "python3 makes the fixtures";
    TempDir dir;
    // A listing of thousands of lines fails in the middle; one of a few
    // names fails only when the program flushes its output at the end.
    ASSERT_EQ(run({"python3", "-c", R"(
import io, tarfile
with tarfile.open("many.tar", "w", format=tarfile.USTAR_FORMAT) as t:
    for i in range(3000):
        t.addfile(tarfile.TarInfo("member-%05d" % i))
with tarfile.open("few.tar", "w", format=tarfile.USTAR_FORMAT) as t:
    info = tarfile.TarInfo("only")
    info.size = 4
    t.addfile(info, io.BytesIO(b"data"))
)"},
                  run_in(dir.path()))
                  .status,
              0);
    ASSERT_EQ(sh("mkdir out", run_in(dir.path())).status, 0);

    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const std::string tape = RAVTAPE_PATH;
    const std::string copy = RAVCOPY_PATH;
    const Case cases[] = {
        {tape, {"-tf", "many.tar"}},
        {tape, {"-tvf", "many.tar"}},
        {tape, {"-tvvvf", "few.tar"}},
        {tape, {"--version"}},
        {copy, {"-it", "-I", "many.tar"}},
        {copy, {"-itv", "-I", "few.tar"}},
        {copy, {"-iv", "-I", "../few.tar"}},
        {copy, {"--version"}},
    };
    struct Sink {
        const char *reason;
        bool pipe;
    };
    for (const Sink &sink : {Sink{"No space left on device", false}, Sink{"Broken pipe", true}}) {
        for (const Case &c : cases) {
            const std::string what = c.program + " " + c.args[0] + " " + c.args.back() +
                                     (sink.pipe ? " | closed" : " > /dev/full");
            RunOptions o = run_in(c.args.back() == "../few.tar" ? dir / "out" : dir.path());
            RunResult r;
            if (sink.pipe) {
                std::vector<std::string> argv = {"python3", "-c", closed_pipe, c.program};
                argv.insert(argv.end(), c.args.begin(), c.args.end());
                r = run(argv, o);
            } else {
                std::string command = shell_quote(c.program);
                for (const std::string &a : c.args)
                    command += " " + shell_quote(a);
                r = sh(command + " > /dev/full", o);
            }
            EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
            const std::string program = c.program == tape ? "ravtape" : "ravcopy";
            EXPECT_EQ(occurrences(r.err, program + ": Write error on standard output: " + sink.reason +
                                       "\n"),
                      1U)
                << what << "\n" << r.err;
        }
        // Copy-in goes on extracting when only its list of names fails.
        EXPECT_EQ(read_file(dir / "out/only"), "data");
        ASSERT_EQ(sh("rm -f out/only", run_in(dir.path())).status, 0);
    }
}

// The listing is written in large pieces, but a warning about a member
// still follows the names listed before it, with both streams in one file.
TEST(ListingOutputErrors, WarningsStayInPlaceAmongTheNames)
{
    TempDir dir;
    ASSERT_EQ(sh("mkdir t && for i in 1 2 3 4; do head -c 30000 /dev/zero > t/f$i; done && "
                 "tar -cf whole.tar t && head -c 100000 whole.tar > cut.tar",
                 run_in(dir.path()))
                  .status,
              0);
    RunResult r = sh(shell_quote(RAVTAPE_PATH) + " -tf cut.tar > both 2>&1", run_in(dir.path()));
    EXPECT_EQ(r.status, 1);
    // The fourth file's data is cut short.
    const std::vector<std::string> got = lines(read_file(dir / "both"));
    ASSERT_EQ(got.size(), 7u) << read_file(dir / "both");
    EXPECT_EQ(got[0], "t/");
    for (size_t i = 1; i <= 4; i++)
        EXPECT_EQ(got[i].rfind("t/f", 0), 0u) << got[i];
    EXPECT_EQ(got[5].rfind("ravtape: Truncated input file", 0), 0u) << got[5];
    EXPECT_EQ(got[6], "ravtape: Error exit delayed from previous errors.");
}

} // namespace
