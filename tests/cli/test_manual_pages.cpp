// The manual pages: mandoc finds nothing to warn about in them, and after
// `cmake --install` into a scratch prefix `man` finds and shows each one.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

const char *const pages[] = {"ravtape.1", "ravcopy.1", "libravlo.3"};

std::string source_page(const char *name) { return std::string(RAVLO_SOURCE_DIR) + "/man/" + name; }

// The build tree: the programs live in its tar/ and cpio/ folders.
std::string build_dir()
{
    std::string path = RAVTAPE_PATH;
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/'));
}

} // namespace

TEST(ManualPages, LintWithoutWarnings)
{
    if (!have_tool("mandoc"))
        GTEST_SKIP() << "mandoc is not installed";
    for (const char *page : pages) {
        RunResult r = run({"mandoc", "-T", "lint", "-W", "warning", source_page(page)});
        EXPECT_EQ(r.status, 0) << page << "\n" << r.out << r.err;
        EXPECT_EQ(r.out + r.err, "") << page;
    }
}

TEST(ManualPages, ManShowsThemAfterInstall)
{
    if (!have_tool("man") || !have_tool("cmake"))
        GTEST_SKIP() << "man and cmake are needed";
    TempDir prefix;
    RunResult installed = run({"cmake", "--install", build_dir(), "--prefix", prefix.path()});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    RunOptions o;
    o.env = {"MANPATH=" + prefix / "share/man", "MANPAGER=cat", "MANWIDTH=80"};
    const std::pair<std::vector<std::string>, std::string> shown[] = {
        {{"man", "ravtape"}, "create, list, update and extract tar archives"},
        {{"man", "ravcopy"}, "copy files into and out of cpio archives"},
        {{"man", "3", "libravlo"}, "read and write archives of files"}};
    for (const auto &[argv, name_line] : shown) {
        RunResult r = run(argv, o);
        EXPECT_EQ(r.status, 0) << argv.back() << "\n" << r.err;
        EXPECT_NE(r.out.find(name_line), std::string::npos) << r.out.substr(0, 400);
    }
}
