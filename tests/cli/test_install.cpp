// What `cmake --install` puts into a scratch prefix is enough to build a C
// program against the library with pkg-config, and the shared library
// exports its C API and nothing of the C++ inside.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// The build tree: the programs live in its tar/ and cpio/ folders.
std::string build_dir()
{
    std::string path = RAVTAPE_PATH;
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/'));
}

// Lists an archive through the installed headers and library: one line per
// member, then the format and compression.
const char list_program[] = R"(#include <stdio.h>
#include <libravlo/ravlo.h>
#include <libravlo/ravlo_entry.h>

int main(int argc, char **argv)
{
    struct ravlo *a = ravlo_read_new();
    struct ravlo_entry *e;
    int r;
    (void)argc;
    ravlo_read_support_compression_all(a);
    ravlo_read_support_format_all(a);
    if (ravlo_read_open_filename(a, argv[1], 10240) != RAVLO_OK)
        return 2;
    while ((r = ravlo_read_next_header(a, &e)) == RAVLO_OK)
        printf("%s %lld\n", ravlo_entry_pathname(e), (long long)ravlo_entry_size(e));
    printf("%s, %s\n", ravlo_format_name(a), ravlo_compression_name(a));
    ravlo_read_finish(a);
    return r == RAVLO_EOF ? 0 : 1;
}
)";

// The library of a sanitizer build needs the sanitizers' runtimes in the
// program that links it.
#if defined(__SANITIZE_ADDRESS__)
const std::string sanitizer_flags = " -fsanitize=address,undefined";
#else
const std::string sanitizer_flags;
#endif

class Installed : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tool("cmake") || !have_tool("pkg-config") || !have_tool("cc"))
            GTEST_SKIP() << "cmake, pkg-config and cc are needed";
        RunResult installed = run({"cmake", "--install", build_dir(), "--prefix", prefix.path()});
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    }
    TempDir prefix;
    TempDir work;
};

} // namespace

TEST_F(Installed, CProgramBuildsWithPkgConfigAndReadsAnArchive)
{
    write_file(work / "list.c", list_program);
    write_file(work / "hello", "hello\n");
    RunResult made = ravtape({"-czf", "a.tgz", "hello"}, run_in(work.path()));
    ASSERT_EQ(made.status, 0) << made.err;

    // The .pc file is found by its place under the prefix, wherever that is.
    const std::string env = "PKG_CONFIG_PATH=" + shell_quote(prefix / "lib/pkgconfig");
    for (const char *link : {"", "--static"}) {
        SCOPED_TRACE(*link ? "static" : "shared");
        std::string libs = std::string("$(") + env + " pkg-config --cflags --libs " + link +
                           " libravlo)";
        if (*link)
            libs = prefix / "lib/libravlo.a " + libs; // the archive before -lravlo
        RunResult built =
            sh("cc -std=c99 -Wall -Werror" + sanitizer_flags + " -o list list.c " + libs,
               run_in(work.path()));
        ASSERT_EQ(built.status, 0) << built.err;
        RunOptions o = run_in(work.path());
        o.env = {"LD_LIBRARY_PATH=" + prefix / "lib"};
        RunResult listed = run({work / "list", "a.tgz"}, o);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, "hello 6\nPOSIX ustar format, gzip\n");
    }
}

TEST_F(Installed, SharedLibraryExportsOnlyTheCApi)
{
    if (!have_tool("nm"))
        GTEST_SKIP() << "nm is needed";
    RunResult symbols = run({"nm", "-D", "--defined-only", prefix / "lib/libravlo.so"});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    std::istringstream lines(symbols.out);
    std::string line;
    int api = 0;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(line.rfind(' ') + 1);
        EXPECT_EQ(name.rfind("ravlo_", 0), 0u) << "exported: " << name;
        api += name == "ravlo_read_new" || name == "ravlo_write_new";
    }
    EXPECT_EQ(api, 2);
}
