// The directory tree walker: order of results, paths, working directory,
// link handling and the refusal to walk into a directory twice.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
// The walker is part of the program, not of a library: build it in here.
#include "tar/tree.cpp"

using ravlo_test::TempDir;
using ravlo_test::write_file;

namespace {

using step = std::pair<int, std::string>;

// Returns the empty string when the working directory cannot be determined.
std::string cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Names of a directory in the order the system lists them.
std::vector<std::string> listing(const std::string &dir)
{
    // The walker's unsorted order is whatever readdir gives, so the expected order is read from
    // the system too. This holds as long as the directory does not change between the two
    // readings.
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

// lstat does not follow links, so a symbolic link to a directory gives false here. This agrees
// with tree_current_is_physical_dir, which decides where walk_all descends.
bool is_dir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the walker must return below an entered directory: the whole
// listing first, then the subdirectories, the one listed last first.
void expect_below(const std::string &path, std::vector<step> &out)
{
    // The entry for the directory itself belongs to its parent's listing, or to the caller for the
    // start path, so it is not added here.
    out.push_back({TREE_VISIT_DIR_ENTERED, path});
    std::vector<std::string> dirs;
    for (const auto &n : listing(path)) {
        out.push_back({TREE_VISIT_ENTRY, path + "/" + n});
        if (is_dir(path + "/" + n))
            dirs.push_back(n);
    }
    // For a listing of s1, f, s2 the walker returns those three entries, then s2 with everything
    // below it, then s1. Reversing the collected names gives that order.
    std::reverse(dirs.begin(), dirs.end());
    for (const auto &n : dirs)
        expect_below(path + "/" + n, out);
    out.push_back({TREE_VISIT_DIR_LEFT, path});
}

// Walks `start`, descending into every physical directory, and checks at
// each name that its access path reaches the same file as its full path.
std::vector<step> walk_all(const std::string &start, const std::string &base = "",
                           int order = TREE_ORDER_NONE)
{
    // Returns the steps in the order the walker produced them, for comparison with an expected
    // list. base is the directory a relative start path is counted from. The walker changes the
    // working directory as it goes, so such a path cannot be looked up directly during the walk.
    std::vector<step> steps;
    struct tree *t = tree_open(start.c_str());
    EXPECT_NE(t, nullptr);
    // Set before the first tree_next, so that the order applies to the walk from its first
    // directory on.
    tree_set_order(t, order);
    for (int r; (r = tree_next(t)) != 0;) {
        steps.push_back({r, tree_current_path(t)});
        // The other results are recorded without a lookup; the last one has an empty path, which
        // names no file.
        if (r != TREE_VISIT_ENTRY)
            continue;
        struct stat by_access, by_path;
        // The access path is meant for the working directory the walker is in at this moment, so
        // it must be used before the next call to tree_next.
        EXPECT_EQ(lstat(tree_current_access_path(t), &by_access), 0) << tree_current_path(t);
        std::string full = base.empty() ? tree_current_path(t) : base + "/" + tree_current_path(t);
        // A longer path would be refused by lstat itself. Such names are still checked through
        // their access path, which lets this helper serve the test with the very deep tree.
        if (full.size() < PATH_MAX) {
            EXPECT_EQ(lstat(full.c_str(), &by_path), 0) << full;
            EXPECT_EQ(by_access.st_ino, by_path.st_ino) << full;
        }
        // Descending is a request made for the entry just returned. Testing for a physical
        // directory keeps the walk from following symbolic links.
        if (tree_current_is_physical_dir(t))
            tree_descend(t);
    }
    tree_close(t);
    return steps;
}

// Checks after each test that the walker has put the working directory back. The return to it is
// made even when that check fails, so that later tests start in the right place and tmp_, removed
// after TearDown, is not in use.
class WalkerTest : public ::testing::Test {
protected:
    void SetUp() override { start_dir_ = cwd(); }
    void TearDown() override
    {
        EXPECT_EQ(cwd(), start_dir_) << "the walk must end where it started";
        if (chdir(start_dir_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << start_dir_;
    }
    TempDir tmp_;
    std::string start_dir_;
};

} // namespace

TEST_F(WalkerTest, ListsEachDirectoryBeforeEnteringItsSubdirectories)
{
    std::string d = tmp_ / "d";
    // Parents stand before their children, because mkdir makes one level at a time. The empty name
    // makes d itself.
    for (auto p : {"", "/s1", "/s2", "/s2/deep", "/empty"})
        ASSERT_EQ(mkdir((d + p).c_str(), 0755), 0);
    for (auto p : {"/f", "/s1/a", "/s1/b", "/s2/c", "/s2/deep/e"})
        write_file(d + p, "x");

    // The start path is returned as an entry before anything below it.
    std::vector<step> expected = {{TREE_VISIT_ENTRY, d}};
    expect_below(d, expected);
    // One more result with an empty path closes the walk as a whole, after the one for leaving d.
    expected.push_back({TREE_VISIT_DIR_LEFT, ""});
    EXPECT_EQ(walk_all(d), expected);
}

TEST_F(WalkerTest, FileAsStartPathIsOneEntry)
{
    write_file(tmp_ / "f", "x");
    // A file is not entered, but the closing result with the empty path still comes.
    std::vector<step> expected = {{TREE_VISIT_ENTRY, tmp_ / "f"}, {TREE_VISIT_DIR_LEFT, ""}};
    EXPECT_EQ(walk_all(tmp_ / "f"), expected);
}

TEST_F(WalkerTest, RelativeStartPathsAndTrailingSlashes)
{
    ASSERT_EQ(mkdir((tmp_ / "dir").c_str(), 0755), 0);
    write_file(tmp_ / "dir/f", "x");
    ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
    std::vector<step> expected = {{TREE_VISIT_ENTRY, "dir"},
                                  {TREE_VISIT_DIR_ENTERED, "dir"},
                                  {TREE_VISIT_ENTRY, "dir/f"},
                                  {TREE_VISIT_DIR_LEFT, "dir"},
                                  {TREE_VISIT_DIR_LEFT, ""}};
    // The trailing slashes are dropped, so the results read "dir/f" and not "dir////f". The base
    // is needed here because the start path is relative.
    EXPECT_EQ(walk_all("dir///", tmp_.path()), expected);
    EXPECT_EQ(cwd(), tmp_.path());
    // The test itself moved the working directory, so it must go back before TearDown compares it.
    ASSERT_EQ(chdir(start_dir_.c_str()), 0);
}

TEST_F(WalkerTest, RootStartPathHasNoDoubledSlash)
{
    struct tree *t = tree_open("/");
    ASSERT_EQ(tree_next(t), TREE_VISIT_ENTRY);
    EXPECT_STREQ(tree_current_path(t), "/");
    // Only the first name below the root is looked at; walking the whole system would take too
    // long and depend on the machine.
    ASSERT_EQ(tree_descend(t), TREE_DESCEND_PUSHED);
    ASSERT_EQ(tree_next(t), TREE_VISIT_DIR_ENTERED);
    ASSERT_EQ(tree_next(t), TREE_VISIT_ENTRY);
    std::string child = tree_current_path(t);
    EXPECT_EQ(child[0], '/');
    EXPECT_NE(child[1], '/');
    // Inside the root the access path is the bare name, so adding one slash gives the full path.
    EXPECT_EQ(std::string("/") + tree_current_access_path(t), child);
    // Closing part way through goes back to the start directory.
    tree_close(t);
}

TEST_F(WalkerTest, SymbolicLinkToDirectoryIsEnteredOnlyOnRequest)
{
    ASSERT_EQ(mkdir((tmp_ / "real").c_str(), 0755), 0);
    write_file(tmp_ / "real/inside", "x");
    // The target is relative to the directory that holds the link, so "real" is found in tmp_
    // whatever the working directory is.
    ASSERT_EQ(symlink("real", (tmp_ / "link").c_str()), 0);

    struct tree *t = tree_open((tmp_ / "link").c_str());
    ASSERT_EQ(tree_next(t), TREE_VISIT_ENTRY);
    // tree_current_is_dir follows the link and tree_current_is_physical_dir does not. A caller
    // chooses between them to follow links or leave them alone.
    EXPECT_TRUE(tree_current_is_dir(t));
    EXPECT_FALSE(tree_current_is_physical_dir(t));
    ASSERT_EQ(tree_descend(t), TREE_DESCEND_PUSHED);
    ASSERT_EQ(tree_next(t), TREE_VISIT_DIR_ENTERED);
    ASSERT_EQ(tree_next(t), TREE_VISIT_ENTRY);
    // The path keeps the name of the link and does not show the directory it leads to.
    EXPECT_EQ(std::string(tree_current_path(t)), tmp_ / "link/inside");
    EXPECT_EQ(tree_next(t), TREE_VISIT_DIR_LEFT);
    // The first of these results leaves the link's directory, the second closes the walk.
    EXPECT_EQ(tree_next(t), TREE_VISIT_DIR_LEFT);
    EXPECT_EQ(tree_next(t), 0);
    tree_close(t);
}

TEST_F(WalkerTest, DescendOutsideAnEntryResultDoesNothing)
{
    ASSERT_EQ(mkdir((tmp_ / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp_ / "d/s").c_str(), 0755), 0);
    struct tree *t = tree_open((tmp_ / "d").c_str());
    ASSERT_EQ(tree_next(t), TREE_VISIT_ENTRY);
    tree_descend(t);
    ASSERT_EQ(tree_next(t), TREE_VISIT_DIR_ENTERED);
    // There is no current entry to descend into after entering or leaving a directory, so the call
    // queues nothing. The results that follow would show an extra directory if it did.
    EXPECT_EQ(tree_descend(t), TREE_DESCEND_NONE);
    ASSERT_EQ(tree_next(t), TREE_VISIT_ENTRY); // d/s, not descended
    ASSERT_EQ(tree_next(t), TREE_VISIT_DIR_LEFT);
    EXPECT_EQ(tree_descend(t), TREE_DESCEND_NONE);
    EXPECT_EQ(tree_next(t), TREE_VISIT_DIR_LEFT);
    EXPECT_EQ(tree_next(t), 0);
    tree_close(t);
}

TEST_F(WalkerTest, PathsLongerThanThePlatformLimitAreWalkedWhole)
{
    // Build the chain with descriptors: no single path to it would fit.
    const std::string name(200, 'n');
    int fd = open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(mkdirat(fd, "top", 0755), 0);
    int level = openat(fd, "top", O_RDONLY | O_DIRECTORY);
    close(fd);
    // Thirty levels of 201 characters each, slash included, add 6030 characters to the start path.
    // Linux allows 4096.
    const int depth = 30;
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(level, name.c_str(), 0755), 0);
        int next = openat(level, name.c_str(), O_RDONLY | O_DIRECTORY);
        // The parent can be closed once the child is open, so the chain needs no more than two
        // descriptors at a time.
        close(level);
        level = next;
    }
    int leaf = openat(level, "leaf", O_WRONLY | O_CREAT, 0644);
    close(leaf);
    close(level);

    // The longest entry path belongs to the leaf, since it lies below every directory of the
    // chain.
    std::string deepest;
    for (const auto &[r, path] : walk_all(tmp_ / "top"))
        if (r == TREE_VISIT_ENTRY && path.size() > deepest.size())
            deepest = path;
    std::string expected = tmp_ / "top";
    for (int i = 0; i < depth; ++i)
        expected += "/" + name;
    expected += "/leaf";
    // Makes sure the tree really passes the limit on this platform; otherwise the test would show
    // nothing.
    EXPECT_GT(expected.size(), static_cast<size_t>(PATH_MAX));
    EXPECT_EQ(deepest, expected);

    // Clean up from the inside out, since rm cannot take the long paths.
    ASSERT_EQ(ravlo_test::sh("rm -rf " + ravlo_test::shell_quote(tmp_ / "top")).status, 0);
}

TEST_F(WalkerTest, DirectoryThatCannotBeEnteredIsReportedAndTheWalkGoesOn)
{
    std::string d = tmp_ / "d";
    for (auto p : {"", "/gone", "/kept"})
        ASSERT_EQ(mkdir((d + p).c_str(), 0755), 0);
    write_file(d + "/kept/k", "x");

    struct tree *t = tree_open(d.c_str());
    std::vector<step> steps;
    for (int r; (r = tree_next(t)) != 0;) {
        steps.push_back({r, tree_current_path(t)});
        if (r == TREE_VISIT_DIR_ERROR) {
            EXPECT_EQ(tree_errno(t), ENOENT);
        }
        if (r != TREE_VISIT_ENTRY || !tree_current_is_physical_dir(t))
            continue;
        // This only queues the directory. It is entered by a later tree_next, which leaves time to
        // remove it in between.
        tree_descend(t);
        // Gone before the walker gets to enter it.
        if (std::string(tree_current_path(t)) == d + "/gone") {
            // Nothing has moved the walker since the entry was returned, so the access path still
            // leads to it.
            ASSERT_EQ(rmdir(tree_current_access_path(t)), 0);
        }
    }
    tree_close(t);
    // The error comes in place of an entered result and carries the path of the directory. The
    // sibling "kept" must be walked as usual, whichever of the two is tried first.
    EXPECT_NE(std::find(steps.begin(), steps.end(), step{TREE_VISIT_DIR_ERROR, d + "/gone"}),
              steps.end());
    EXPECT_NE(std::find(steps.begin(), steps.end(), step{TREE_VISIT_ENTRY, d + "/kept/k"}),
              steps.end());
    EXPECT_EQ(steps.back(), (step{TREE_VISIT_DIR_LEFT, ""}));
}

TEST_F(WalkerTest, FollowingLinksNeverReentersADirectoryOfTheWalk)
{
    std::string d = tmp_ / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp_ / "other").c_str(), 0755), 0);
    write_file(tmp_ / "other/o", "x");
    // From d/sub, "up" leads to d and "self" to d/sub, both already part of the walk. "sideways"
    // climbs two levels to tmp_ and leads to "other", which is not.
    ASSERT_EQ(symlink("..", (d + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink(".", (d + "/sub/self").c_str()), 0);
    ASSERT_EQ(symlink("../../other", (d + "/sub/sideways").c_str()), 0);

    struct tree *t = tree_open(d.c_str());
    std::vector<std::string> refused, entered;
    int results = 0;
    // The limit ends the loop if the walker should go round in circles, so that the test fails
    // with a message and does not hang.
    for (int r; (r = tree_next(t)) != 0 && ++results < 1000;) {
        if (r == TREE_VISIT_DIR_ENTERED)
            entered.push_back(tree_current_path(t));
        // Links to directories count here, unlike in walk_all, because following them is what is
        // being tested.
        if (r != TREE_VISIT_ENTRY || !tree_current_is_dir(t))
            continue;
        // A loop is recognised at the request, before the directory is queued, so the current path
        // is still that of the refused link.
        if (tree_descend(t) == TREE_DESCEND_LOOP)
            refused.push_back(tree_current_path(t));
    }
    tree_close(t);
    ASSERT_LT(results, 1000) << "the walk did not end";
    // The listing order depends on the file system, so the names are sorted before the comparison.
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<std::string>{d + "/sub/self", d + "/sub/up"}));
    // A link to a directory outside the walk is still followed.
    EXPECT_NE(std::find(entered.begin(), entered.end(), d + "/sub/sideways"), entered.end());
}

// Sorted by name, each directory lists its names in byte order and its
// subdirectories are entered in that order too, however the directory
// itself lists them (here they were made in the reverse order).
TEST_F(WalkerTest, SortedWalkFollowsTheBytesOfTheNames)
{
    std::string d = tmp_ / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (auto p : {"/z", "/\xc3\xa9", "/b", "/a", "/B", "/a/y", "/a/x"}) {
        // Names with a second slash and "/z" become files, the others directories. The search
        // starts behind the leading slash, which each of the names has.
        if (std::strchr(p + 1, '/') != nullptr || std::strcmp(p, "/z") == 0)
            write_file(d + p, "x");
        else
            ASSERT_EQ(mkdir((d + p).c_str(), 0755), 0);
    }
    // B is 0x42, a is 0x61, z is 0x7a and the last name starts with 0xc3. It comes last because
    // bytes compare unsigned; as a signed value it would be negative and come first.
    std::vector<step> expected = {{TREE_VISIT_ENTRY, d},
                                  {TREE_VISIT_DIR_ENTERED, d},
                                  {TREE_VISIT_ENTRY, d + "/B"},
                                  {TREE_VISIT_ENTRY, d + "/a"},
                                  {TREE_VISIT_ENTRY, d + "/b"},
                                  {TREE_VISIT_ENTRY, d + "/z"},
                                  {TREE_VISIT_ENTRY, d + "/\xc3\xa9"}};
    // z is a file and is missing here. Subdirectories are entered in rising order, whereas the
    // unsorted walk starts with the one listed last.
    for (const char *sub : {"/B", "/a", "/b", "/\xc3\xa9"}) {
        expected.push_back({TREE_VISIT_DIR_ENTERED, d + sub});
        if (std::strcmp(sub, "/a") == 0) {
            expected.push_back({TREE_VISIT_ENTRY, d + "/a/x"});
            expected.push_back({TREE_VISIT_ENTRY, d + "/a/y"});
        }
        expected.push_back({TREE_VISIT_DIR_LEFT, d + sub});
    }
    expected.push_back({TREE_VISIT_DIR_LEFT, d});
    expected.push_back({TREE_VISIT_DIR_LEFT, ""});
    EXPECT_EQ(walk_all(d, "", TREE_ORDER_NAME), expected);

    // By inode, each directory's names come in the order of their numbers.
    std::vector<step> by_inode = walk_all(d, "", TREE_ORDER_INODE);
    std::vector<ino_t> top;
    for (const auto &[r, path] : by_inode) {
        struct stat st;
        // Takes the direct children of d only: the path must start with "d/" and have no further
        // slash, so d/a counts and d/a/x does not.
        if (r == TREE_VISIT_ENTRY && path.rfind(d + "/", 0) == 0 &&
            path.find('/', d.size() + 1) == std::string::npos && lstat(path.c_str(), &st) == 0)
            top.push_back(st.st_ino);
    }
    // The names z, b, a, B and the two-byte one. Without this count an empty list would pass as
    // sorted.
    EXPECT_EQ(top.size(), 5u);
    EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));
}
