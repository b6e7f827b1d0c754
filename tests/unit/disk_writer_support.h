// Shared helpers of the disk-writer tests: a scratch root to extract into
// with an "outside" directory beside it that nothing may touch, entries built
// in place, and a way to run a piece of a test as an unprivileged user.
#ifndef RAVLO_TEST_DISK_WRITER_SUPPORT_H
#define RAVLO_TEST_DISK_WRITER_SUPPORT_H

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/entry_owner.h"
#include "support/harness.h"

namespace disk_test {

namespace fs = std::filesystem;

// An entry under construction; frees itself.
class Entry {
public:
    explicit Entry(const std::string &path)
    {
        ravlo_entry_copy_pathname(e_, path.c_str());
        ravlo_entry_set_mode(e_, RAVLO_IFREG | 0644);
    }

    Entry &file(mode_t perm = 0644) { return mode(RAVLO_IFREG | perm); }
    Entry &dir(mode_t perm = 0755) { return mode(RAVLO_IFDIR | perm); }
    Entry &fifo(mode_t perm = 0644) { return mode(RAVLO_IFIFO | perm); }
    Entry &mode(mode_t m)
    {
        ravlo_entry_set_mode(e_, m);
        return *this;
    }
    Entry &symlink(const std::string &target)
    {
        mode(RAVLO_IFLNK | 0777);
        ravlo_entry_copy_symlink(e_, target.c_str());
        return *this;
    }
    Entry &hardlink(const std::string &target)
    {
        ravlo_entry_copy_hardlink(e_, target.c_str());
        return *this;
    }
    Entry &size(int64_t n)
    {
        ravlo_entry_set_size(e_, n);
        return *this;
    }
    Entry &mtime(time_t s, long ns = 0)
    {
        ravlo_entry_set_mtime(e_, s, ns);
        return *this;
    }
    Entry &atime(time_t s, long ns = 0)
    {
        ravlo_entry_set_atime(e_, s, ns);
        return *this;
    }
    Entry &owner(uid_t uid, gid_t gid)
    {
        ravlo_entry_set_uid(e_, uid);
        ravlo_entry_set_gid(e_, gid);
        return *this;
    }
    ravlo_entry *get() { return e_; }

private:
    ravlo_test::EntryOwner owner_;
    ravlo_entry *e_ = owner_.e;
};

// A disk writer handle; finished (closed and freed) when it goes away.
class DiskWriter {
public:
    explicit DiskWriter(int options) : a_(ravlo_write_disk_new())
    {
        ravlo_write_disk_set_options(a_, options);
    }
    ~DiskWriter()
    {
        if (a_ != nullptr)
            ravlo_write_finish(a_);
    }
    DiskWriter(const DiskWriter &) = delete;
    DiskWriter &operator=(const DiskWriter &) = delete;
    struct ravlo *get() { return a_; }
    std::string error() { return ravlo_error_string(a_); }
    int close() { return ravlo_write_close(a_); }

    // Header, then the data (when the header let data through), then finish.
    // Returns the header's status; the header's message is kept in
    // header_error, the finish status in finish_status.
    int put(Entry &entry, const std::string &data = {})
    {
        if (!data.empty() && !ravlo_entry_size_is_set(entry.get()))
            entry.size(static_cast<int64_t>(data.size()));
        int r = ravlo_write_header(a_, entry.get());
        header_error = error();
        data_status = RAVLO_OK;
        if (r >= RAVLO_WARN && !data.empty() && ravlo_entry_size(entry.get()) > 0) {
            ssize_t n = ravlo_write_data(a_, data.data(), data.size());
            if (n < 0) {
                data_status = static_cast<int>(n);
                data_error = error();
            }
        }
        finish_status = ravlo_write_finish_entry(a_);
        return r;
    }

    std::string header_error;
    std::string data_error;
    int data_status = RAVLO_OK;
    int finish_status = RAVLO_OK;

private:
    struct ravlo *a_;
};

// A scratch area: `root` is the extraction directory (and the current
// directory while the object lives), `outside` a sibling that holds a
// victim file.
class Scratch {
public:
    Scratch()
    {
        root = tmp / "root";
        outside = tmp / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        ravlo_test::write_file(outside + "/victim", "original");
        saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
        if (chdir(root.c_str()) != 0)
            ADD_FAILURE() << "chdir " << root;
    }
    ~Scratch()
    {
        if (fchdir(saved_cwd_) != 0)
            ADD_FAILURE() << "fchdir back";
        ::close(saved_cwd_);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    ravlo_test::TempDir tmp;
    std::string root;
    std::string outside;

private:
    int saved_cwd_ = -1;
};

// Every object below `dir` with its type, mode, size and contents, so two
// snapshots differ when anything there was created, changed or removed.
inline std::string snapshot(const std::string &dir)
{
    std::string out;
    std::vector<std::string> lines;
    for (auto &de : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        if (lstat(de.path().c_str(), &st) != 0)
            continue;
        std::string line = de.path().string() + " " + std::to_string(st.st_mode) + " " +
                           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec);
        if (S_ISREG(st.st_mode))
            line += " " + ravlo_test::read_file(de.path().string());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (auto &l : lines)
        out += l + "\n";
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0)
        out += "self " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "\n";
    return out;
}

// Runs `body` in a child process, optionally as the user nobody, and returns
// its result (the exit status; 128 + signal when it died).
inline int in_child(const std::function<int()> &body, bool unprivileged)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unprivileged && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline struct stat lstat_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

constexpr int SECURE = RAVLO_DISK_SECURE_SYMLINKS | RAVLO_DISK_SECURE_NODOTDOT |
                       RAVLO_DISK_SECURE_NOABSOLUTEPATHS;

} // namespace disk_test

#endif
