// Reading small files ahead of the create walk: the read-ahead meets the
// regular files in the walker's own order, hands over the status and data
// the walker would have read, leaves to the walker what it must read itself
// (large files, files with attributes, unreadable ones), and once the two
// disagree gives nothing more.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
// Both are part of the program, not of a library: built in here.
#include "tar/prefetch.cpp"
#include "tar/tree.cpp"

using ravlo_test::TempDir;
using ravlo_test::write_file;

namespace {

// Every file the walker lists as regular, in its order, with what the
// read-ahead gave for it.
struct Met {
    std::string path;
    bool taken;
    prefetched_file file;
};

// The walk starts the read-ahead where ravtape does: once it has entered
// the operand.
template <class Prefetch>
std::vector<Met> walk_with(Prefetch &prefetch, const std::string &start,
                           const std::string &wrong_name_at = "")
{
    std::vector<Met> met;
    struct tree *t = tree_open(start.c_str());
    EXPECT_NE(t, nullptr);
    for (int r; (r = tree_next(t)) != 0;) {
        if (r == TREE_VISIT_DIR_ENTERED && !prefetch.started()) {
            EXPECT_TRUE(prefetch.start());
        }
        if (r != TREE_VISIT_ENTRY)
            continue;
        if (tree_current_is_physical_dir(t))
            tree_descend(t);
        if (!tree_current_listed_as_file(t))
            continue;
        std::string path = tree_current_path(t);
        std::string name = path.substr(path.rfind('/') + 1);
        if (path == wrong_name_at)
            name += "-not";
        Met m{path, false, {}};
        m.taken = prefetch.take(name, tree_current_listed_ino(t), &m.file);
        met.push_back(std::move(m));
    }
    tree_close(t);
    return met;
}

std::string text_of(int i, size_t size)
{
    std::string s;
    while (s.size() < size)
        s += "file " + std::to_string(i) + " line " + std::to_string(s.size()) + "\n";
    s.resize(size);
    return s;
}

// A tree of nested directories with files of many sizes (and a link and a
// FIFO); each file's path with what it holds.
std::vector<std::pair<std::string, std::string>> make_tree(const std::string &root)
{
    std::vector<std::pair<std::string, std::string>> files;
    mkdir(root.c_str(), 0755);
    int n = 0;
    for (int a = 0; a < 6; a++) {
        const std::string da = root + "/d" + std::to_string(a);
        mkdir(da.c_str(), 0755);
        for (int b = 0; b < 4; b++) {
            const std::string db = da + "/e" + std::to_string(b);
            mkdir(db.c_str(), 0755);
            for (int f = 0; f < 9; f++, n++) {
                const std::string p = db + "/f" + std::to_string(f);
                files.push_back({p, text_of(n, static_cast<size_t>(n * 331 % 9000))});
            }
        }
        files.push_back({da + "/top", text_of(n++, 100)});
    }
    files.push_back({root + "/empty", ""});
    files.push_back({root + "/large", text_of(n++, file_prefetch::LARGEST_FILE + 1)});
    files.push_back({root + "/exactly", text_of(n++, file_prefetch::LARGEST_FILE)});
    for (const auto &[path, body] : files)
        write_file(path, body);
    symlink("top", (root + "/d0/link").c_str());
    mkfifo((root + "/d1/fifo").c_str(), 0644);
    return files;
}

std::string body_of(const std::vector<std::pair<std::string, std::string>> &files,
                    const std::string &path)
{
    for (const auto &[p, body] : files)
        if (p == path)
            return body;
    ADD_FAILURE() << "no such file " << path;
    return "";
}

} // namespace

TEST(CreatePrefetch, HandsOverEveryFileInTheWalkersOrder)
{
    TempDir dir;
    const std::string root = dir / "tree";
    const auto files = make_tree(root);
    const bool attributes_work =
        setxattr((root + "/d2/top").c_str(), "user.note", "x", 1, 0) == 0;
    for (unsigned members : {1u, 2u, 3u}) {
        for (bool with_attributes : {true, false}) {
            SCOPED_TRACE(std::to_string(members) + " threads" +
                         (with_attributes ? ", with attributes" : ""));
            prefetch_team prefetch(with_attributes, members);
            const std::vector<Met> met = walk_with(prefetch, root);
            EXPECT_EQ(met.size(), files.size());
            for (const Met &m : met) {
                SCOPED_TRACE(m.path);
                const std::string body = body_of(files, m.path);
                const bool left_to_writer =
                    m.path == root + "/large" ||
                    (with_attributes && attributes_work && m.path == root + "/d2/top");
                EXPECT_EQ(m.taken, !left_to_writer);
                if (!m.taken)
                    continue;
                struct stat st;
                ASSERT_EQ(lstat(m.path.c_str(), &st), 0);
                EXPECT_EQ(m.file.before.st_ino, st.st_ino);
                EXPECT_EQ(m.file.before.st_size, st.st_size);
                EXPECT_EQ(m.file.after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
                EXPECT_EQ(std::string(m.file.data.get(), m.file.length), body);
            }
        }
    }
}

TEST(CreatePrefetch, GivesNothingMoreOnceTheWalksDisagree)
{
    TempDir dir;
    const std::string root = dir / "tree";
    make_tree(root);
    prefetch_team prefetch(false, 2);
    const std::vector<Met> met = walk_with(prefetch, root, root + "/d3/e1/f4");
    bool seen = false;
    for (const Met &m : met) {
        if (m.path == root + "/d3/e1/f4")
            seen = true;
        if (seen) {
            EXPECT_FALSE(m.taken) << m.path;
        } else if (m.path != root + "/large") {
            EXPECT_TRUE(m.taken) << m.path;
        }
    }
    EXPECT_TRUE(seen);
}
