// Snapshots and comparisons of directory trees on disk.
#include "tree_snapshot.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace ravlo_test {

namespace {

char type_of(mode_t mode)
{
    return S_ISREG(mode)    ? 'f'
           : S_ISDIR(mode)  ? 'd'
           : S_ISLNK(mode)  ? 'l'
           : S_ISFIFO(mode) ? 'p'
           : S_ISCHR(mode)  ? 'c'
           : S_ISBLK(mode)  ? 'b'
           : S_ISSOCK(mode) ? 's'
                            : '?';
}

// Contents are not printed, so two files that differ only in their bytes give two equal
// descriptions.
std::string describe(const TreeNode &n)
{
    std::ostringstream s;
    s << n.type << " mode " << std::oct << n.mode << std::dec << " size " << n.size << " mtime "
      << n.mtime << " owner " << n.uid << ":" << n.gid << " rdev " << n.rdev << " target '"
      << n.target << "' links '" << n.link_group << "'";
    return s.str();
}

} // namespace

std::map<std::string, TreeNode> snapshot_tree(const std::string &root)
{
    std::map<std::string, TreeNode> nodes;
    std::map<ino_t, std::string> first_path;
    std::vector<std::string> paths;
    // Symbolic links to directories are listed but not entered, and the root itself is not listed.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        paths.push_back(it->path().string());
    // Directory order differs between file systems. Sorting makes the first path of a hard-link
    // group the same in both trees.
    std::sort(paths.begin(), paths.end());
    for (const std::string &path : paths) {
        struct stat st;
        // lstat describes a link itself, not its target. A path that cannot be examined is left
        // out of the snapshot.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        TreeNode n;
        n.type = type_of(st.st_mode);
        n.mode = st.st_mode & 07777;
        n.uid = st.st_uid;
        n.gid = st.st_gid;
        // A symbolic link's own time and mode are not kept by every system.
        n.mtime = n.type == 'l' ? 0 : st.st_mtim.tv_sec;
        if (n.type == 'l') {
            n.target = fs::read_symlink(path).string();
            n.mode = 0;
        }
        if (n.type == 'c' || n.type == 'b')
            n.rdev = st.st_rdev;
        // Only regular files get a size, since that of a directory depends on the file system.
        if (n.type == 'f') {
            n.size = st.st_size;
            n.content = read_file(path);
            // emplace keeps the entry of an inode already seen, so the names /a and /b of one file
            // both get the group "/a".
            if (st.st_nlink > 1)
                n.link_group = first_path.emplace(st.st_ino, path.substr(root.size())).first->second;
        }
        // The key keeps its leading slash only if root has no trailing one: "/tmp/x" gives "/a",
        // but "/tmp/x/" gives "a". Both trees must be passed in the same form.
        nodes[path.substr(root.size())] = n;
    }
    return nodes;
}

void expect_same_tree(const std::string &expected, const std::string &actual, TreeAttributes what)
{
    auto left = snapshot_tree(expected), right = snapshot_tree(actual);
    // Without this check, two empty trees would compare as equal and the test would pass without
    // checking anything. The assertion leaves only this function, not the calling test.
    ASSERT_FALSE(left.empty()) << expected << " is empty";
    // The union of both key sets also catches objects that exist only in the actual tree.
    std::set<std::string> names;
    for (const auto &entry : left)
        names.insert(entry.first);
    for (const auto &entry : right)
        names.insert(entry.first);
    int differences = 0;
    for (const std::string &name : names) {
        if (differences > 12)
            break;
        auto l = left.find(name), r = right.find(name);
        if (l == left.end() || r == right.end()) {
            ADD_FAILURE() << name << " only in " << (l == left.end() ? actual : expected);
            ++differences;
            continue;
        }
        // These are copies, so an attribute to be ignored can be set to zero on both sides; it
        // then also shows as 0 in the failure message.
        TreeNode x = l->second, y = r->second;
        if (!what.modes)
            x.mode = y.mode = 0;
        if (!what.owners)
            x.uid = y.uid = x.gid = y.gid = 0;
        if (!what.times)
            x.mtime = y.mtime = 0;
        bool same = x.type == y.type && x.mode == y.mode && x.size == y.size &&
                    x.mtime == y.mtime && x.uid == y.uid && x.gid == y.gid && x.rdev == y.rdev &&
                    x.target == y.target && x.content == y.content && x.link_group == y.link_group;
        if (!same) {
            ADD_FAILURE() << name << ":\n  expected " << describe(x) << "\n  actual   " << describe(y);
            ++differences;
        }
    }
}

} // namespace ravlo_test
