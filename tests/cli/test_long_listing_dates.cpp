// The date column of both long listings for times at the ends of what an
// archive can carry: a column of its own width and no arithmetic overflow
// (the sanitizer build stops on one).
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

TEST(LongListingDates, TimesAtTheLimitsAreListed)
{
    if (!have_tool("python3"))
        GTEST_SKIP() << "python3 makes the fixture";
    TempDir dir;
    ASSERT_EQ(run({"python3", "-c", R"(
import tarfile
with tarfile.open("t.tar", "w", format=tarfile.PAX_FORMAT) as t:
    for name, mtime in [("min", -2**63 + 1), ("max", 2**63 - 1), ("epoch", 0)]:
        info = tarfile.TarInfo(name)
        info.mtime = mtime
        t.addfile(info)
)"},
                  run_in(dir.path()))
                  .status,
              0);
    RunResult tape = ravtape({"-tvf", "t.tar"}, run_in(dir.path()));
    EXPECT_EQ(tape.status, 0) << tape.err;
    EXPECT_NE(tape.out.find(" ??? ?? ????? min\n"), std::string::npos) << tape.out;
    EXPECT_NE(tape.out.find(" ??? ?? ????? max\n"), std::string::npos) << tape.out;
    EXPECT_NE(tape.out.find(" Jan  1  1970 epoch\n"), std::string::npos) << tape.out;

    RunResult copy = ravcopy({"-itv", "-I", "t.tar"}, run_in(dir.path()));
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_NE(copy.out.find(" Jan  1  1970 epoch\n"), std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find(" min\n"), std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find(" max\n"), std::string::npos) << copy.out;
}

} // namespace
