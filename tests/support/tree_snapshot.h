// Snapshots of directory trees on disk (type, mode, owner, time, size,
// content, link target, device number, hard-link group of every object) and
// their comparison, for tests that extract a tree and check it against the
// source it was archived from.
#ifndef RAVLO_TEST_TREE_SNAPSHOT_H
#define RAVLO_TEST_TREE_SNAPSHOT_H

#include <cstdint>
#include <map>
#include <string>

namespace ravlo_test {

struct TreeNode {
    char type = '?'; // f d l p c b s
    unsigned mode = 0;
    int64_t size = 0; // regular files
    int64_t mtime = 0;
    unsigned uid = 0, gid = 0;
    uint64_t rdev = 0;       // devices
    std::string target;      // symbolic links
    std::string content;     // regular files
    std::string link_group;  // regular files with more than one name: the first path
};

// Which attributes a comparison looks at: an archive format may keep less
// than a file system has.
struct TreeAttributes {
    bool modes = true;
    bool owners = true;
    bool times = true;
};

// Everything below `root`, keyed by the path relative to it ("/a/b").
std::map<std::string, TreeNode> snapshot_tree(const std::string &root);

// Adds a test failure for every object that differs (at most a dozen).
void expect_same_tree(const std::string &expected, const std::string &actual,
                      TreeAttributes what = {});

} // namespace ravlo_test

#endif
