// ravtape --progress: the status line on standard error, with the total when
// the archive is a file and without it from a pipe or when creating; plain
// lines when standard error is no terminal, a line redrawn in place a few
// times a second when it is one; the listing and the archive unchanged.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

const std::string rate_and_time = ", [0-9.]+ (B|KiB|MiB|GiB)/s, [0-9]+:[0-9][0-9]";
const std::string bytes = "[0-9.]+ (B|KiB|MiB|GiB)";
// The line with the total and the share of it that is done.
const std::regex with_total("ravtape: " + bytes + " of " + bytes + " \\(100%\\)" + rate_and_time +
                            "\n");
const std::regex without_total("ravtape: " + bytes + rate_and_time + "\n");

// Runs ravtape -t with standard error on a terminal and the archive fed
// through a pipe in twelve pieces a tenth of a second apart; prints what
// the terminal showed and exits with ravtape's status. The listing goes to
// the file named last.
constexpr const char *terminal_driver = R"(
import os, pty, select, subprocess, sys, time
prog, archive, listing = sys.argv[1:4]
master, slave = pty.openpty()
p = subprocess.Popen([prog, "-tf", "-", "--progress"], stdin=subprocess.PIPE,
                     stdout=open(listing, "wb"), stderr=slave)
os.close(slave)
data = open(archive, "rb").read()
piece = len(data) // 12 + 1
shown = b""
def drain(wait):
    global shown
    while select.select([master], [], [], wait)[0]:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            return
        if not chunk:
            return
        shown += chunk
        wait = 0
for at in range(0, len(data), piece):
    p.stdin.write(data[at:at + piece])
    p.stdin.flush()
    time.sleep(0.1)
    drain(0)
p.stdin.close()
status = p.wait()
drain(0.5)
sys.stdout.write(shown.decode("latin-1"))
sys.exit(status)
)";

class ProgressLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunResult made = sh("cd " + shell_quote(dir.path()) +
                            " && mkdir t && for i in $(seq 10 33); do head -c 40000 /dev/zero"
                            " > t/f$i; done");
        ASSERT_EQ(made.status, 0) << made.err;
    }
    TempDir dir;
};

} // namespace

TEST_F(ProgressLine, PlainLinesWhereStandardErrorIsNoTerminal)
{
    RunResult c = ravtape({"-czf", "a.tgz", "--progress", "t"}, run_in(dir.path()));
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(std::regex_match(c.err, without_total)) << c.err;

    RunResult t = ravtape({"-tzf", "a.tgz", "--progress"}, run_in(dir.path()));
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, ravtape({"-tzf", "a.tgz"}, run_in(dir.path())).out);
    EXPECT_TRUE(std::regex_match(t.err, with_total)) << t.err;

    RunResult x = ravtape({"-xzf", dir / "a.tgz", "--progress", "-C", dir / "t", "--strip", "1"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(std::regex_match(x.err, with_total)) << x.err;

    // From a pipe there is no total to show.
    RunResult piped = sh("cat a.tgz | " + shell_quote(RAVTAPE_PATH) + " -tzf - --progress",
                         run_in(dir.path()));
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(std::regex_match(piped.err, without_total)) << piped.err;
}

TEST_F(ProgressLine, OneLineRedrawnOnATerminal)
{
    if (!have_tool("python3"))
        GTEST_SKIP() << "python3 is needed to give the program a terminal";
    ASSERT_EQ(ravtape({"-cf", "a.tar", "t"}, run_in(dir.path())).status, 0);
    RunResult r = run({"python3", "-c", terminal_driver, RAVTAPE_PATH, dir / "a.tar",
                       dir / "listing"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(occurrences(read_file(dir / "listing"), "\n"), 25u);
    // Over about a second and a quarter: redrawn in place a few times a
    // second, the last state ended by a line feed (the terminal shows it as
    // a carriage return and a line feed).
    const size_t drawn = occurrences(r.out, "\rravtape: ");
    EXPECT_GE(drawn, 3u) << r.out;
    EXPECT_LE(drawn, 10u) << r.out;
    EXPECT_EQ(occurrences(r.out, "\n"), 1u) << r.out;
    EXPECT_TRUE(r.out.ends_with("\r\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\rravtape: " + bytes + rate_and_time)));
}

TEST(ProgressLineHelp, HelpNamesTheLineAndTheSignal)
{
    RunResult h = ravtape({"--help"});
    EXPECT_NE(h.out.find("--progress"), std::string::npos);
    EXPECT_NE(h.out.find("SIGUSR1"), std::string::npos);
}
