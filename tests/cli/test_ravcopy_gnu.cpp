// ravcopy side by side with GNU cpio: archives of one extracted by the other
// to an identical tree, pass mode, and listings.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// Quoted because the commands below are pasted together as shell text, where a space in the path
// would split it into two words.
const std::string ravcopy_bin = shell_quote(RAVCOPY_PATH);

// Builds a fresh source tree for each test. Both early exits from SetUp, the skip and the failed
// assertion, keep the test body from running, so the tests can rely on a complete tree.
class SideBySide : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override
    {
        if (!have_tool("cpio"))
            GTEST_SKIP() << "GNU cpio is not installed";
        // The size 100003 is 3 over a multiple of 4 and 1 over a multiple of 2, so the data needs
        // padding in formats that align it. set -e stops at the first failing step, such as chown
        // or mknod without privilege. touch runs last because making names in tree/sub would move
        // that directory's time; -h stamps the link sub/rel itself.
        auto r = sh("set -e; cd " + dir.path() +
                    "; mkdir -p tree/sub/deep tree/empty-dir"
                    "; printf 'hello\\n' > tree/a; head -c 100003 /dev/urandom > tree/sub/big"
                    "; : > tree/zero; printf x > tree/sub/deep/x"
                    "; ln -s ../a tree/sub/rel; ln -s /nowhere tree/dangling"
                    "; printf linked > tree/l1; ln tree/l1 tree/sub/l2; ln tree/l1 tree/l3"
                    "; mkfifo tree/fifo; mknod tree/null c 1 3"
                    "; chown 123:456 tree/a; chmod 0700 tree/sub/deep; chmod 4755 tree/sub/deep/x"
                    "; touch -h -d @1500000000 tree/a tree/sub tree/sub/rel");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Compares two trees: contents, link targets, and the status of every
    // name (directory times are left out: extraction order sets them).
    void expect_same_tree(const std::string &a, const std::string &b)
    {
        // fifo and null are left out by name, as they hold no contents to compare; the stat pass
        // below still checks their type and device numbers. --no-dereference compares the text of
        // links, so dangling needs no target.
        auto diff = sh("diff -r --no-dereference -x fifo -x null " + a + " " + b);
        EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
        // Sorting removes the order in which find happens to meet the names, which may differ
        // between two equal trees. The second pass adds modification times for whatever is neither
        // a directory nor a symbolic link.
        auto status = [&](const std::string &root) {
            return sh("cd " + root +
                      " && find . -mindepth 1 -exec stat -c '%n %A %u %g %h %t %T' {} + | sort"
                      " && find . -mindepth 1 ! -type d ! -type l -exec stat -c '%n %Y' {} + | sort")
                .out;
        };
        EXPECT_EQ(status(a), status(b));
        struct stat l1, l2;
        // A failed assertion here leaves this helper but not the calling test. Equal link counts
        // were compared above through %h; the inode check adds that two of the names in b really
        // are one file.
        ASSERT_EQ(stat((b + "/l1").c_str(), &l1), 0);
        ASSERT_EQ(stat((b + "/sub/l2").c_str(), &l2), 0);
        EXPECT_EQ(l1.st_ino, l2.st_ino) << "hard links stay one file";
    }
};

TEST_F(SideBySide, OurArchivesExtractWithGnuCpio)
{
    for (const std::string format : {"newc", "odc"}) {
        SCOPED_TRACE(format);
        std::string out = dir / ("gnu-" + format);
        auto made = sh("cd " + dir.path() + "/tree && find . -mindepth 1 | " + ravcopy_bin +
                       " -o --quiet -H " + format + " > ../" + format + ".cpio");
        ASSERT_EQ(made.status, 0) << made.err;
        // -m restores the modification times that expect_same_tree compares, and -d makes missing
        // parent directories.
        auto got = sh("mkdir " + out + " && cd " + out + " && cpio -idm --quiet < ../" + format +
                      ".cpio");
        ASSERT_EQ(got.status, 0) << got.err;
        expect_same_tree(dir / "tree", out);
    }
}

TEST_F(SideBySide, GnuArchivesExtractWithRavcopy)
{
    for (const std::string format : {"newc", "odc", "crc", "bin"}) {
        SCOPED_TRACE(format);
        std::string out = dir / ("ours-" + format);
        auto made = sh("cd " + dir.path() + "/tree && find . -mindepth 1 | cpio -o --quiet -H " +
                       format + " > ../" + format + ".cpio");
        ASSERT_EQ(made.status, 0) << made.err;
        // ravcopy gets no -H here, so it has to recognise each of the four formats from the
        // archive itself.
        auto got = sh("mkdir " + out + " && cd " + out + " && " + ravcopy_bin +
                      " -idm --quiet < ../" + format + ".cpio");
        ASSERT_EQ(got.status, 0) << got.err;
        expect_same_tree(dir / "tree", out);
    }
    // GNU tar's incremental dump gives each directory a body, the names it
    // held: nothing to write into the directory, and nothing to warn about.
    if (!have_tool("tar"))
        return;
    // The snapshot file does not exist yet, so tar makes a full dump that holds the whole tree. It
    // is written beside the tree, as is the archive, to stay out of the dump.
    auto made = sh("cd " + dir.path() + "/tree && tar -g ../snar -cf ../incremental.tar .");
    ASSERT_EQ(made.status, 0) << made.err;
    auto got = sh("mkdir " + dir.path() + "/ours-incremental && cd " + dir.path() +
                  "/ours-incremental && " + ravcopy_bin + " -idm --quiet < ../incremental.tar");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    expect_same_tree(dir / "tree", dir / "ours-incremental");
}

TEST_F(SideBySide, PassModeCopiesTheTree)
{
    // The target lies outside tree, so a find still running in the pipe cannot pick up files
    // already copied.
    auto r = sh("cd " + dir.path() + "/tree && find . -mindepth 1 | " + ravcopy_bin +
                " -pdm --quiet ../copy");
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "tree", dir / "copy");
}

TEST_F(SideBySide, ListingsMatchGnuCpio)
{
    ASSERT_EQ(sh("cd " + dir.path() + "/tree && find . -mindepth 1 | cpio -o --quiet -H odc > ../l.cpio")
                  .status,
              0);
    std::string ar = read_file(dir / "l.cpio");
    RunResult ours = ravcopy({"-it"}, run_in(dir.path(), ar));
    auto theirs = sh("cpio -it < l.cpio", run_in(dir.path()));
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_EQ(ours.err, theirs.err) << "the same block count";

    // The long listing agrees line by line, except where we say more (hard
    // links) or print device numbers without GNU's padding.
    RunResult ours_v = ravcopy({"-itv", "--quiet"}, run_in(dir.path(), ar));
    auto theirs_v = sh("cpio -itv --quiet < l.cpio", run_in(dir.path()));
    auto lines = [](const std::string &text) {
        std::vector<std::string> v;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            v.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return v;
    };
    auto a = lines(ours_v.out), b = lines(theirs_v.out);
    // Must stop the test on a mismatch, since the loop indexes both vectors with the same i.
    ASSERT_EQ(a.size(), b.size()) << ours_v.out << theirs_v.out;
    int compared = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].find(" link to ") != std::string::npos || a[i][0] == 'c')
            continue;
        EXPECT_EQ(a[i], b[i]);
        ++compared;
    }
    // Guards against a loop that skips nearly everything. The tree has 14 names; without null and
    // the two later names of the hard-linked file, 11 remain.
    EXPECT_GT(compared, 10);
}

} // namespace
