// ravtape -x stops when the disk writer cannot go back to its start
// directory after a long path: the later members would otherwise land in
// the deep directory. The refusal is real (the start directory loses its
// search permission), brought about at the right moment by a small
// preloaded fchdir, since nothing in between waits on anything outside.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

constexpr const char *shim = R"(
#define _GNU_SOURCE
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
static int armed = 1;
int fchdir(int fd)
{
    if (armed) {
        armed = 0;
        fchmod(fd, 0600);
    }
    return (int)syscall(SYS_fchdir, fd);
}
)";

RunOptions in_dir(const std::string &cwd)
{
    RunOptions o;
    o.cwd = cwd;
    return o;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(ExtractStartDir, RefusedReturnStopsTheRun)
{
    if (!have_tool("cc") || !have_tool("python3"))
        GTEST_SKIP() << "cc and python3 are needed";
    TempDir dir;
    write_file(dir / "shim.c", shim);
    RunResult cc = sh("cc -shared -fPIC -o shim.so shim.c", in_dir(dir.path()));
    ASSERT_EQ(cc.status, 0) << cc.err;

    std::string deep;
    for (int i = 0; i < 60; ++i)
        deep += std::string(48, static_cast<char>('a' + i % 26)) + "/";
    deep.pop_back();
    RunResult made = sh("python3 -c " + shell_quote(R"(
import io, sys, tarfile
with tarfile.open("in.tar", "w", format=tarfile.PAX_FORMAT) as t:
    for name in ["first", sys.argv[1] + "/far", "after"]:
        info = tarfile.TarInfo(name)
        info.size = 4
        t.addfile(info, io.BytesIO(b"data"))
)") + " " + shell_quote(deep),
                        in_dir(dir.path()));
    ASSERT_EQ(made.status, 0) << made.err;

    const std::string start = dir / "start";
    ASSERT_EQ(mkdir(start.c_str(), 0700), 0);
    ASSERT_EQ(chown(start.c_str(), 65534, 65534), 0);
    RunOptions o;
    o.cwd = start;
    o.unprivileged = true;
    o.env = {"LD_PRELOAD=" + dir / "shim.so", "ASAN_OPTIONS=verify_asan_link_order=0"};
    RunResult r = ravtape({"-xvf", dir / "in.tar"}, o);
    chmod(start.c_str(), 0700);

    EXPECT_EQ(r.status, 1) << r.err;
    // The member after the long one is not even tried; closing says why the
    // directory fix-ups were left undone rather than printing an empty text.
    EXPECT_EQ(r.err, "x first\n"
                     "x " + deep + "/far: chdir() failure\n"
                     "ravtape: chdir() failure\n"
                     "ravtape: Error exit delayed from previous errors.\n");
    EXPECT_EQ(read_file(start + "/first"), "data");
    EXPECT_FALSE(exists(start + "/after"));
    EXPECT_FALSE(exists(start + "/" + deep + "/after"));
    sh("rm -rf " + shell_quote(start));
}

} // namespace
