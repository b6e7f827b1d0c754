// Front-end diagnostics: program name, message, system text.
#include <cerrno>

#include <gtest/gtest.h>

#include "libravlo/ravlo.h"
#include "libravlo_fe/ravfe.h"

namespace {

// Runs each fatal-error call in a child process and checks exit status and standard error against
// an anchored pattern, so system text added for 0 or RAVLO_ERRNO_MISC would fail the test.
TEST(FrontEndDiagnosticsDeathTest, SystemTextOnlyForSystemErrorNumbers)
{
    ravfe_progname = "prog";
    EXPECT_EXIT(ravfe_errc(1, ENOENT, "Couldn't open %s", "x"), testing::ExitedWithCode(1),
                "^prog: Couldn't open x: No such file or directory\n$");
    EXPECT_EXIT(ravfe_errc(1, RAVLO_ERRNO_MISC, "Error reading archive"),
                testing::ExitedWithCode(1), "^prog: Error reading archive\n$");
    EXPECT_EXIT(ravfe_errc(2, 0, "plain"), testing::ExitedWithCode(2), "^prog: plain\n$");
}

} // namespace
