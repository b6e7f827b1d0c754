// Files that change between the status their header is made from and the
// reading of their data: the archive stays consistent (a file that shrank is
// padded, one that grew is cut at its header's size), the change is reported
// once per file, and the run fails, in ravtape -c and ravcopy -o.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/read_interposer.h"

using namespace ravlo_test;

namespace {

// An interposer for read(): the first time a file named "shrinks", "grows"
// or "rewritten" is read, it changes under the caller, which has taken its
// status and opened it already. Deterministic, unlike a racing writer.
const char shim_source[] = R"C(
#define _GNU_SOURCE
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int done_shrinks, done_grows, done_rewritten;

static int before_read(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (strcmp(name, "shrinks") == 0 && !done_shrinks++) {
        truncate(path, 1000);
    } else if (strcmp(name, "grows") == 0 && !done_grows++) {
        int fd = open(path, O_WRONLY | O_APPEND);
        static char more[100000];
        write(fd, more, sizeof more);
        close(fd);
    } else if (strcmp(name, "rewritten") == 0 && !done_rewritten++) {
        int fd = open(path, O_WRONLY);
        write(fd, "NEW", 3);
        close(fd);
        struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
        utimensat(AT_FDCWD, path, later, 0);
    }
    return 0;
}
)C";

TEST(FileChangesWhileArchived, ReportedOncePerFileAndTheArchiveStaysWhole)
{
    if (!have_tool("cc") || !have_tool("cpio"))
        GTEST_SKIP() << "cc builds the interposer, GNU cpio reads the archive";
    TempDir dir;
    write_file(dir / "shim.c", std::string(shim_source) + read_interposer_source);
    RunResult cc = sh("cc -shared -fPIC -o shim.so shim.c -ldl", run_in(dir.path()));
    ASSERT_EQ(cc.status, 0) << cc.err;

    struct Run {
        const char *what;
        bool cpio;
        const char *list; // lists the archive "out" with sizes, via a peer
    };
    for (const Run &run : {Run{"ravtape -c", false, "tar -tvf out"},
                           Run{"ravcopy -o", true, "cpio -itv < out"}}) {
        SCOPED_TRACE(run.what);
        ASSERT_EQ(sh("rm -rf d out && mkdir d && head -c 50000 /dev/urandom > d/shrinks &&"
                     " head -c 50000 /dev/urandom > d/grows && echo original > d/rewritten &&"
                     " echo fine > d/steady",
                     run_in(dir.path()))
                      .status,
                  0);
        RunOptions o = run_in(dir.path(), "d/shrinks\nd/grows\nd/rewritten\nd/steady\n");
        o.env = {"LD_PRELOAD=" + dir / "shim.so", "ASAN_OPTIONS=verify_asan_link_order=0"};
        RunResult r = run.cpio ? ravcopy({"-o", "-O", "out", "--quiet"}, o)
                               : ravtape({"-cf", "out", "d"}, o);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(
            occurrences(r.err, "d/shrinks: file shrank by 49000 bytes; padded with zeros\n"), 1U)
            << r.err;
        EXPECT_EQ(occurrences(r.err, "d/grows: file changed as we read it\n"), 1U) << r.err;
        EXPECT_EQ(occurrences(r.err, "d/rewritten: file changed as we read it\n"), 1U) << r.err;
        EXPECT_EQ(r.err.find("steady"), std::string::npos) << r.err;

        // Every member holds the size its header was made with.
        RunResult listed = sh(run.list, run_in(dir.path()));
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(occurrences(listed.out, " 50000 "), 2U) << listed.out;
        RunResult shrunk = sh(run.cpio ? "cpio -i --to-stdout d/shrinks < out 2>/dev/null | wc -c"
                                       : "tar -xOf out d/shrinks | wc -c",
                              run_in(dir.path()));
        EXPECT_EQ(std::stoi(shrunk.out), 50000);
    }
}

} // namespace
