// Fuzz target for the disk writer: arbitrary archive bytes are extracted with
// the secure flags into a fresh scratch directory, and after each input the
// tree around it must be exactly as it was. Beside the scratch directory and
// one level above it sit a sentinel file and a sentinel directory; any
// object created, changed, linked or followed outside the scratch directory
// shows in their status or in the listings of those two levels, and aborts
// the run.
//
// Layout (root is a fresh directory per process):
//   root/sentinel, root/sentinel.d/inner
//   root/up/sentinel, root/up/sentinel.d/inner
//   root/up/scratch/            <- working directory while extracting
//
// The first input byte picks the read size (low four bits; an odd one also
// makes the source one that cannot seek, so zip is read forward from its
// local headers rather than by its directory) and extra option bits (high
// bits); the secure bits are always on. Device nodes are skipped:
// made as root they would be real devices of this machine. Decoders are not
// registered, so the data written is bounded by the input (they have their
// own targets).
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

namespace {

constexpr int secure_flags =
    RAVLO_DISK_SECURE_SYMLINKS | RAVLO_DISK_SECURE_NODOTDOT | RAVLO_DISK_SECURE_NOABSOLUTEPATHS;
// Extra bits the first byte may add: they steer creation down other paths
// (removal of what is in the way, holes, modes and times) without touching
// the safety checks.
constexpr int extra_flags[] = {RAVLO_DISK_UNLINK, RAVLO_DISK_SPARSE, RAVLO_DISK_PERM,
                               RAVLO_DISK_TIME};
// ACLs and (user.*) attributes from the archive are always restored: their
// builders take hostile entries.
constexpr int metadata_flags = RAVLO_DISK_ACL | RAVLO_DISK_XATTR;

// The fuzzer's own working directory: the corpus and the crash inputs are
// written relative to it, so it is restored after every input and before
// any abort.
int home_fd = -1;

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "fuzz_extract: %s: %s\n", what, detail.c_str());
    if (home_fd >= 0 && fchdir(home_fd) != 0)
        perror("fuzz_extract: fchdir");
    abort();
}

struct snapshot {
    struct stat st;
    std::string content; // files only
};

bool same_status(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_nlink == b.st_nlink && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
           a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string read_whole(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "<unreadable>";
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fd);
    return out;
}

std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        fail("cannot list", dir);
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

// Everything outside the scratch directory that an escape could touch.
struct world {
    std::string root, up, scratch;
    std::vector<std::string> watched; // files and directories, by full path
    std::vector<snapshot> before;
    std::set<std::string> root_names, up_names, sentinel_d_names;

    void make_level(const std::string &dir)
    {
        std::string file = dir + "/sentinel";
        FILE *f = fopen(file.c_str(), "w");
        if (f == nullptr)
            fail("cannot make", file);
        fputs("sentinel: must stay as it is\n", f);
        fclose(f);
        chmod(file.c_str(), 0644);
        std::string d = dir + "/sentinel.d";
        if (mkdir(d.c_str(), 0755) != 0)
            fail("cannot make", d);
        std::string inner = d + "/inner";
        f = fopen(inner.c_str(), "w");
        if (f == nullptr)
            fail("cannot make", inner);
        fputs("inner\n", f);
        fclose(f);
        chmod(inner.c_str(), 0600);
        watched.insert(watched.end(), {dir, file, d, inner});
    }

    snapshot take(const std::string &path) const
    {
        snapshot s{};
        if (lstat(path.c_str(), &s.st) != 0)
            fail("sentinel is gone", path);
        if (S_ISREG(s.st.st_mode))
            s.content = read_whole(path);
        return s;
    }

    void setup()
    {
        const char *base = getenv("FUZZ_EXTRACT_DIR");
        if (base == nullptr)
            base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/ravlo-fuzz-extract.XXXXXX";
        std::vector<char> buffer(tmpl.begin(), tmpl.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            fail("mkdtemp", tmpl);
        root = buffer.data();
        up = root + "/up";
        scratch = up + "/scratch";
        make_level(root);
        if (mkdir(up.c_str(), 0755) != 0)
            fail("cannot make", up);
        make_level(up);
        // The directories' own times change with the sentinels made in them;
        // the snapshot is taken once everything is in place.
        for (const auto &p : watched)
            before.push_back(take(p));
        root_names = listing(root);
        up_names = listing(up);
        sentinel_d_names = listing(root + "/sentinel.d");
    }

    // The scratch directory itself is made and removed in `up`, which changes
    // up's times and adds one link: up is compared by identity, mode, owner
    // and links only.
    void check() const
    {
        for (size_t i = 0; i < watched.size(); ++i) {
            snapshot now = take(watched[i]);
            const struct stat &a = before[i].st, &b = now.st;
            bool ok = watched[i] == up
                          ? a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
                                a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
                                a.st_gid == b.st_gid && a.st_nlink + 1 == b.st_nlink
                          : same_status(a, b);
            if (!ok || now.content != before[i].content)
                fail("changed outside the scratch directory", watched[i]);
        }
        if (listing(root) != root_names)
            fail("new name outside the scratch directory", root);
        auto names = listing(up);
        names.erase("scratch");
        if (names != up_names)
            fail("new name outside the scratch directory", up);
        if (listing(root + "/sentinel.d") != sentinel_d_names ||
            listing(up + "/sentinel.d") != sentinel_d_names)
            fail("new name in a sentinel directory", up);
    }
};

world *the_world;

void remove_root()
{
    if (the_world != nullptr) {
        std::string command = "rm -rf '" + the_world->root + "'";
        if (system(command.c_str()) != 0)
            fprintf(stderr, "fuzz_extract: could not remove %s\n", the_world->root.c_str());
    }
}

// Removes a tree of any depth without following symbolic links and without
// holding a descriptor per level: the way back up is "..", which inside this
// private tree is always the directory we came from.
void remove_tree(const std::string &top)
{
    int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        fail("cannot open scratch", top);
    std::vector<std::string> path;
    for (;;) {
        int listing_fd = dup(dir);
        DIR *d = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
        if (d == nullptr)
            fail("cannot list scratch", top);
        std::string subdir;
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            struct stat st;
            if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                if (subdir.empty())
                    subdir = e->d_name;
            } else if (unlinkat(dir, e->d_name, 0) != 0) {
                fail("cannot remove in scratch", e->d_name);
            }
        }
        closedir(d);
        if (!subdir.empty()) {
            fchmodat(dir, subdir.c_str(), 0700, 0);
            int child = openat(dir, subdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                fail("cannot enter in scratch", subdir);
            close(dir);
            dir = child;
            path.push_back(subdir);
            continue;
        }
        if (path.empty())
            break;
        int parent = openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0)
            fail("cannot climb in scratch", path.back());
        close(dir);
        dir = parent;
        if (unlinkat(dir, path.back().c_str(), AT_REMOVEDIR) != 0)
            fail("cannot remove directory in scratch", path.back());
        path.pop_back();
    }
    close(dir);
    if (rmdir(top.c_str()) != 0)
        fail("cannot remove scratch", top);
}

bool has_dotdot(const char *p)
{
    for (const char *s = p; (s = strstr(s, "..")) != nullptr; s += 2) {
        bool starts = s == p || s[-1] == '/';
        bool ends = s[2] == '\0' || s[2] == '/';
        if (starts && ends)
            return true;
    }
    return false;
}

// A name that the writer accepted must be one that the secure flags allow.
void check_accepted(struct ravlo_entry *entry)
{
    const char *names[] = {ravlo_entry_pathname(entry), ravlo_entry_hardlink(entry)};
    for (const char *name : names) {
        if (name == nullptr)
            continue;
        if (name[0] == '/')
            fail("absolute name accepted", name);
        if (has_dotdot(name))
            fail("name with '..' accepted", name);
    }
}

// A source that hands out the input in pieces and cannot seek.
struct pipe_source {
    const uint8_t *data;
    size_t size;
    size_t position;
    size_t step;
    static ssize_t read(struct ravlo *, void *client, const void **buffer)
    {
        auto *p = static_cast<pipe_source *>(client);
        size_t n = std::min(p->step, p->size - p->position);
        *buffer = p->data + p->position;
        p->position += n;
        return static_cast<ssize_t>(n);
    }
};

int copy_data(struct ravlo *a, struct ravlo *disk)
{
    const void *block;
    size_t length;
    int64_t offset;
    int r;
    while ((r = ravlo_read_data_block(a, &block, &length, &offset)) == RAVLO_OK) {
        if (ravlo_write_data_block(disk, block, length, offset) == RAVLO_FATAL)
            return RAVLO_FATAL;
    }
    return r == RAVLO_EOF ? RAVLO_OK : r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    static world w;
    w.setup();
    the_world = &w;
    atexit(remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t read_size = data[0] % 16 == 0 ? size : data[0] % 16 * 37;
    const bool seekable = data[0] % 2 == 0;
    int flags = secure_flags | metadata_flags;
    for (size_t i = 0; i < std::size(extra_flags); ++i)
        if (data[0] & (0x10 << i))
            flags |= extra_flags[i];
    ++data;
    --size;

    world &w = *the_world;
    if (mkdir(w.scratch.c_str(), 0755) != 0 || chdir(w.scratch.c_str()) != 0)
        fail("cannot enter scratch", w.scratch);

    struct ravlo *a = ravlo_read_new();
    struct ravlo *disk = ravlo_write_disk_new();
    if (a == nullptr || disk == nullptr)
        abort();
    ravlo_read_support_format_all(a);
    ravlo_write_disk_set_options(disk, flags);
    pipe_source pipe{data, size, 0, read_size};
    if ((seekable ? ravlo_read_open_memory2(a, data, size, read_size)
                  : ravlo_read_open(a, &pipe, nullptr, pipe_source::read, nullptr)) == RAVLO_OK) {
        struct ravlo_entry *entry;
        for (int members = 0; members < 10000; ++members) {
            int r = ravlo_read_next_header(a, &entry);
            if (r == RAVLO_RETRY)
                continue;
            if (r != RAVLO_OK && r != RAVLO_WARN)
                break;
            mode_t type = ravlo_entry_filetype(entry);
            if (type == RAVLO_IFCHR || type == RAVLO_IFBLK) {
                if (ravlo_read_data_skip(a) == RAVLO_FATAL)
                    break;
                continue;
            }
            // What the extraction helper does, with the writer's own status
            // in view (the helper reports refusals as warnings).
            r = ravlo_write_header(disk, entry);
            if (r >= RAVLO_WARN) {
                check_accepted(entry);
                r = copy_data(a, disk);
            }
            if (r == RAVLO_FATAL || ravlo_write_finish_entry(disk) == RAVLO_FATAL)
                break;
        }
    }
    ravlo_read_finish(a);
    // Closing applies the directory fix-ups, which work by path: they are
    // part of what must stay inside.
    ravlo_write_finish(disk);

    if (chdir(w.up.c_str()) != 0)
        fail("cannot leave scratch", w.up);
    w.check();
    remove_tree(w.scratch);
    if (fchdir(home_fd) != 0)
        fail("cannot return home", "");
    return 0;
}
