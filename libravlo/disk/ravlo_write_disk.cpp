// The disk writer: turns entries into files, directories, links and device
// nodes, guarding against hostile names, and writes their data with holes.
// Finishing an entry and the close-time fix-ups live in
// ravlo_write_disk_metadata.cpp.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <algorithm>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/ravlo_entry_private.h"
#include "disk/ravlo_disk_lookup.h"
#include "disk/ravlo_disk_xattr_filter.h"
#include "disk/ravlo_write_disk_private.h"
#include "libravlo/ravlo_entry.h"

namespace {

int64_t trivial_lookup_uid(void *, const char *, int64_t uid) { return uid; }
int64_t trivial_lookup_gid(void *, const char *, int64_t gid) { return gid; }

// Cuts a NUL-terminated string at `at` for the lifetime of the object.
struct path_cut {
    char *at;
    char saved;
    explicit path_cut(char *p) : at(p), saved(*p) { *p = '\0'; }
    ~path_cut() { *at = saved; }
    path_cut(const path_cut &) = delete;
    path_cut &operator=(const path_cut &) = delete;
};

bool entry_is_dir(ravlo_write_disk *a)
{
    return (ravlo_entry_mode(a->entry) & RAVLO_IFMT) == RAVLO_IFDIR;
}

const char *full_target_path(ravlo_write_disk *a) { return a->target_path_buffer.s; }

bool is_dotdot(std::string_view element) { return element == ".."; }

// True when any element of `path` is "..".
bool has_dotdot_element(std::string_view path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (is_dotdot(path.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

// lstat of a path of any length: within the limit directly, beyond it by a
// walk that never follows a link on the way.
int lstat_any_length(const char *path, struct stat *st)
{
    if (strlen(path) < PATH_MAX)
        return lstat(path, st);
    path_at where;
    if (!__ravlo_write_disk_resolve(&where, path, true)) {
        errno = where.error;
        return -1;
    }
    return fstatat(where.dirfd, where.name, st, AT_SYMLINK_NOFOLLOW);
}

// The element-by-element symbolic-link test shared by target paths and
// hard-link targets. Elements [0, start) are trusted; `check_last` says
// whether the final element is examined too. Returns RAVLO_OK, with
// `*last_is_link` set when the final element is a link (only examined when
// `check_last`), or RAVLO_FAILED with the error set.
int walk_for_symlinks(ravlo_write_disk *a, char *path, size_t start, bool check_last,
                      bool remove_intervening, bool *last_is_link)
{
    *last_is_link = false;
    char *p = path + start;
    while (*p == '/')
        ++p;
    while (*p != '\0') {
        char *end = p;
        while (*end != '\0' && *end != '/')
            ++end;
        const bool last = *end == '\0' || end[1] == '\0';
        if (last && !check_last)
            return RAVLO_OK;
        struct stat st;
        int r;
        int saved_errno;
        {
            path_cut cut(end);
            r = lstat_any_length(path, &st);
            saved_errno = errno;
        }
        if (r != 0) {
            // What does not exist yet (or sits under a non-directory that
            // will be replaced) is created later as real directories.
            if (saved_errno == ENOENT || saved_errno == ENOTDIR)
                return RAVLO_OK;
            path_cut cut(end);
            return disk_fail(a, RAVLO_FAILED, saved_errno, "Could not stat %s", path);
        }
        if (S_ISLNK(st.st_mode)) {
            if (last) {
                *last_is_link = true;
                return RAVLO_OK;
            }
            path_cut cut(end);
            if (!remove_intervening)
                return disk_fail(a, RAVLO_FAILED, 0, "Cannot extract through symlink %s",
                                  path);
            __ravlo_write_disk_forget_safe_path(a);
            a->disk_stat_valid = nullptr;
            if (unlink(path) != 0)
                return disk_fail(a, RAVLO_FAILED, 0,
                                  "Cannot remove intervening symlink %s", path);
        }
        if (*end == '\0')
            break;
        p = end + 1;
        while (*p == '/')
            ++p;
    }
    return RAVLO_OK;
}

} // namespace

// ---- Lazy stat and path resolution ------------------------------------

bool __ravlo_write_disk_resolve(path_at *out, const char *path, bool nofollow)
{
    out->error = 0;
    if (strlen(path) < PATH_MAX) {
        out->dirfd = AT_FDCWD;
        out->name = path;
        return true;
    }
    const int walk_flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
    const char *p = path;
    if (*p == '/') {
        out->dir_fd.reset(open("/", walk_flags));
        while (*p == '/')
            ++p;
    } else {
        out->dir_fd.reset(open(".", walk_flags));
    }
    if (out->dir_fd.get() < 0) {
        out->error = errno;
        return false;
    }
    for (;;) {
        const char *end = strchr(p, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (length >= sizeof out->name_buffer) {
            out->error = ENAMETOOLONG;
            return false;
        }
        memcpy(out->name_buffer, p, length);
        out->name_buffer[length] = '\0';
        const char *next = end;
        while (next != nullptr && *next == '/')
            ++next;
        if (next == nullptr || *next == '\0') {
            out->dirfd = out->dir_fd.get();
            out->name = out->name_buffer;
            return true;
        }
        int fd = openat(out->dir_fd.get(), out->name_buffer, walk_flags);
        if (fd < 0) {
            out->error = errno;
            return false;
        }
        out->dir_fd.reset(fd);
        p = next;
    }
}

int _ravlo_write_disk_lazy_stat(ravlo_write_disk *a)
{
    if (a->disk_stat_valid != nullptr)
        return RAVLO_OK;
    if (a->fd >= 0 && fstat(a->fd, &a->disk_stat) == 0) {
        a->disk_stat_valid = &a->disk_stat;
        return RAVLO_OK;
    }
    path_at where;
    if (!__ravlo_write_disk_resolve(&where, a->target_path,
                                    (a->options & RAVLO_DISK_SECURE_SYMLINKS) != 0))
        return disk_fail(a, RAVLO_WARN, where.error, "Couldn't stat file");
    if (fstatat(where.dirfd, where.name, &a->disk_stat, AT_SYMLINK_NOFOLLOW) == 0) {
        a->disk_stat_valid = &a->disk_stat;
        return RAVLO_OK;
    }
    return disk_fail(a, RAVLO_WARN, errno, "Couldn't stat file");
}

namespace {

// ---- Path checks --------------------------------------------------------

// Cleans target_path in place: repeated slashes collapse, "." elements go,
// a trailing slash goes; ".." stays unless the secure option refuses it.
int cleanup_pathname(ravlo_write_disk *a)
{
    char *path = a->target_path;
    if (*path == '\0')
        return disk_fail(a, RAVLO_FAILED, RAVLO_ERRNO_MISC, "Invalid empty pathname");
    const bool absolute = *path == '/';
    if (absolute && (a->options & RAVLO_DISK_SECURE_NOABSOLUTEPATHS) != 0)
        return disk_fail(a, RAVLO_FAILED, RAVLO_ERRNO_MISC, "Path is absolute");
    const char *src = path;
    char *dest = path;
    if (absolute)
        *dest++ = '/';
    for (;;) {
        while (*src == '/')
            ++src;
        if (*src == '\0')
            break;
        const char *end = src;
        while (*end != '\0' && *end != '/')
            ++end;
        const std::string_view element(src, static_cast<size_t>(end - src));
        if (element == ".") {
            src = end;
            continue;
        }
        if (is_dotdot(element) && (a->options & RAVLO_DISK_SECURE_NODOTDOT) != 0)
            return disk_fail(a, RAVLO_FAILED, RAVLO_ERRNO_MISC, "Path contains '..'");
        if (dest != path && !(absolute && dest == path + 1))
            *dest++ = '/';
        memmove(dest, src, element.size());
        dest += element.size();
        src = end;
    }
    if (dest == path)
        *dest++ = '.';
    *dest = '\0';
    a->target_path_buffer.length = static_cast<size_t>(dest - a->target_path_buffer.s);
    return RAVLO_OK;
}

// How much of `path` the symbolic-link cache vouches for: the whole
// elements it shares with the last directory path that passed the check.
size_t trusted_prefix(ravlo_write_disk *a, const char *path)
{
    const std::string_view safe = ravlo_string_view(&a->link_safe_path);
    size_t common = 0;
    while (common < safe.size() && path[common] != '\0' && path[common] == safe[common])
        ++common;
    if ((path[common] == '\0' || path[common] == '/') &&
        (common == safe.size() || safe[common] == '/'))
        return common;
    while (common > 0 && path[common - 1] != '/')
        --common;
    return common;
}

// The length of the directory part of `path`, without its last slash.
size_t parent_length(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash;
}

void trust_only(ravlo_write_disk *a, size_t length)
{
    a->link_safe_path.length = length;
    a->link_safe_path.s[length] = '\0';
}

// The writer put or removed something at `changed` (a path from the start
// directory): the cache keeps only what lies above it. Anything else it
// vouches for is untouched by a change at that one name.
void distrust_from(ravlo_write_disk *a, std::string_view changed)
{
    const std::string_view safe = ravlo_string_view(&a->link_safe_path);
    const std::string_view owner_dir = ravlo_string_view(&a->owner_dir);
    if (owner_dir.substr(0, changed.size()) == changed &&
        (owner_dir.size() == changed.size() || owner_dir[changed.size()] == '/'))
        a->owner_dir_known = false;
    if (safe.size() < changed.size() || safe.substr(0, changed.size()) != changed ||
        (safe.size() > changed.size() && safe[changed.size()] != '/'))
        return;
    trust_only(a, parent_length(changed));
}

// The symbolic-link check of the target path's directories. Elements the
// cache vouches for are not looked at again; the cache is cut back whenever
// the writer creates or removes anything that could put a link on such a
// path. The last element is looked at only when something holds its name
// (see restore_entry): creation never follows a link there.
int check_symlinks(ravlo_write_disk *a)
{
    char *path = a->target_path;
    bool last_is_link = false;
    const bool unlink_links = (a->options & RAVLO_DISK_UNLINK) != 0;
    int r = walk_for_symlinks(a, path, trusted_prefix(a, path), false, unlink_links,
                              &last_is_link);
    if (r != RAVLO_OK)
        return r;
    ravlo_string_set_bytes(&a->link_safe_path, path, parent_length(path));
    return RAVLO_OK;
}

// A directory this entry made or kept, seen without following a link, is
// trusted in turn when the cache vouches for all above it.
void trust_directory(ravlo_write_disk *a)
{
    if ((a->options & RAVLO_DISK_SECURE_SYMLINKS) == 0)
        return;
    const std::string_view full = ravlo_string_view(&a->target_path_buffer);
    if (ravlo_string_view(&a->link_safe_path) != full.substr(0, parent_length(full)))
        return;
    ravlo_string_set_bytes(&a->link_safe_path, full.data(), full.size());
}

// A symbolic link that holds the last element's name is removed, never
// followed. Returns RAVLO_OK with `*removed` telling whether it was one.
int remove_final_symlink(ravlo_write_disk *a, const struct stat &st, bool *removed)
{
    *removed = false;
    if ((a->options & RAVLO_DISK_SECURE_SYMLINKS) == 0 || !S_ISLNK(st.st_mode))
        return RAVLO_OK;
    const char *path = a->target_path;
    __ravlo_write_disk_forget_safe_path(a);
    a->disk_stat_valid = nullptr;
    if (unlink(path) != 0)
        return disk_fail(a, RAVLO_FAILED, errno, "Could not remove symlink %s", path);
    if (ravlo_entry_symlink(a->entry) == nullptr)
        ravlo_set_error(&a->archive, 0, "Removing symlink %s", path);
    *removed = true;
    return RAVLO_OK;
}

// A hard-link target is held to the same rules as a path: no "..", not
// absolute when refused, and no symbolic link among its leading elements.
int check_hardlink_target(ravlo_write_disk *a)
{
    const char *target = ravlo_entry_hardlink(a->entry);
    if (target == nullptr)
        return RAVLO_OK;
    if ((a->options & RAVLO_DISK_SECURE_NOABSOLUTEPATHS) != 0 && target[0] == '/')
        return disk_fail(a, RAVLO_FAILED, RAVLO_ERRNO_MISC, "Path is absolute");
    if ((a->options & RAVLO_DISK_SECURE_NODOTDOT) != 0 && has_dotdot_element(target))
        return disk_fail(a, RAVLO_FAILED, RAVLO_ERRNO_MISC, "Path contains '..'");
    if ((a->options & RAVLO_DISK_SECURE_SYMLINKS) == 0)
        return RAVLO_OK;
    ravlo_string_owner copy;
    ravlo_string_set_text(copy.get(), target);
    if (copy.str.s == nullptr) // unchecked is never taken as safe
        return disk_fail(a, RAVLO_FAILED, ENOMEM, "Out of memory");
    bool last_is_link = false;
    return walk_for_symlinks(a, copy.str.s, trusted_prefix(a, copy.str.s), false, false,
                             &last_is_link);
}

// ---- Long paths -----------------------------------------------------------

int create_dir(ravlo_write_disk *a, char *path);

void edit_deep_directories(ravlo_write_disk *a)
{
    a->saved_cwd_fd = -1;
    if (strlen(a->target_path) <= DISK_PATH_LIMIT)
        return;
    a->saved_cwd_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (a->saved_cwd_fd < 0)
        return;
    while (strlen(a->target_path) > DISK_PATH_LIMIT) {
        char *tail = a->target_path + DISK_PATH_LIMIT - 8;
        while (tail > a->target_path && *tail != '/')
            --tail;
        if (tail <= a->target_path)
            return;
        int r;
        {
            path_cut cut(tail);
            r = create_dir(a, a->target_path);
            if (r == RAVLO_OK && chdir(a->target_path) != 0)
                r = disk_fail(a, RAVLO_FAILED, errno, "Can't chdir to '%s'",
                               a->target_path);
        }
        if (r != RAVLO_OK) {
            // Stopping is silent: the calls on the long rest report their own.
            ravlo_clear_error(&a->archive);
            return;
        }
        a->target_path = tail + 1;
    }
}

// ---- Creating objects -------------------------------------------------------

// Records the directory at `path` (relative to the current directory) as the
// one this entry's fix-up applies to.
void remember_created_dir(ravlo_write_disk *a, const char *path)
{
    struct stat &st = a->disk_stat;
    a->created_identity_known = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    a->disk_stat_valid = a->created_identity_known ? &a->disk_stat : nullptr;
    if (a->created_identity_known) {
        a->created_dev = st.st_dev;
        a->created_ino = st.st_ino;
        a->created_gid = st.st_gid;
    }
}

// The stat used to find an existing parent directory: links are followed
// only when the caller allowed extraction through them.
int stat_parent(ravlo_write_disk *a, const char *path, struct stat *st)
{
    if ((a->options & RAVLO_DISK_SECURE_SYMLINKS) != 0)
        return lstat(path, st);
    return stat(path, st);
}

// What one level of create_dir's backward search found at `path`.
enum class dir_level {
    present,     // a directory (or a ".." that resolves once its parent exists)
    missing,     // nothing: look further up
    make_here,   // a conflicting non-directory was removed: `path` is made here
    failed,      // the error is set in the handle
};

dir_level probe_dir_level(ravlo_write_disk *a, char *path)
{
    struct stat st;
    if (stat_parent(a, path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return dir_level::present;
        if (S_ISLNK(st.st_mode)) {
            disk_fail(a, RAVLO_FAILED, 0, "Cannot extract through symlink %s", path);
            return dir_level::failed;
        }
        if ((a->options & RAVLO_DISK_NO_OVERWRITE) != 0) {
            disk_fail(a, RAVLO_FAILED, EEXIST, "Can't create directory '%s'", path);
            return dir_level::failed;
        }
        __ravlo_write_disk_forget_safe_path(a);
        if (unlink(path) != 0) {
            disk_fail(a, RAVLO_FAILED, errno,
                      "Can't create directory '%s': Conflicting file cannot be removed", path);
            return dir_level::failed;
        }
        return dir_level::make_here;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        disk_fail(a, RAVLO_FAILED, errno, "Can't test directory '%s'", path);
        return dir_level::failed;
    }
    return dir_level::missing;
}

// The path of a fix-up for a directory created at `path`: relative to the
// start directory even while a long path has moved the current one.
const char *fixup_path_for(ravlo_write_disk *a, const char *path)
{
    const char *buffer = a->target_path_buffer.s;
    if (buffer != nullptr && path >= buffer && path < buffer + a->target_path_buffer.length + 1)
        return buffer;
    return path;
}

// The part of the umask that applies to the directories the writer makes:
// never the owner's own bits, or the writer could not enter them before
// the fix-ups at close.
mode_t dir_umask(ravlo_write_disk *a) { return a->saved_umask & 077; }

// mkdir under dir_umask(); the process umask is changed only in the rare
// case that it takes owner bits.
int make_directory(ravlo_write_disk *a, const char *path, mode_t mode)
{
    if (a->saved_umask == dir_umask(a))
        return mkdir(path, mode);
    umask(dir_umask(a));
    const int r = mkdir(path, mode);
    const int saved_errno = errno;
    umask(a->saved_umask);
    errno = saved_errno;
    return r;
}

int make_one_dir(ravlo_write_disk *a, char *path)
{
    const char *slash = strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    if (*base == '\0' || strcmp(base, ".") == 0 || is_dotdot(base))
        return RAVLO_OK;
    // Implicit directories always obey the umask, even with full
    // permission restore; the owner keeps access until close.
    const mode_t mode_final = 0777 & ~a->saved_umask;
    const mode_t mode = (mode_final | 0700) & ~static_cast<mode_t>(0002);
    if (make_directory(a, path, mode) == 0) {
        if (mode != mode_final) {
            fixup_entry *le = __ravlo_write_disk_new_fixup(a, fixup_path_for(a, path));
            if (le != nullptr) {
                le->work |= PENDING_MODE_BASE;
                le->mode = mode_final;
                struct stat st;
                if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
                    le->identity_known = true;
                    le->dev = st.st_dev;
                    le->ino = st.st_ino;
                }
            }
        }
        return RAVLO_OK;
    }
    const int saved_errno = errno;
    struct stat st;
    if (stat_parent(a, path, &st) == 0 && S_ISDIR(st.st_mode))
        return RAVLO_OK;
    return disk_fail(a, RAVLO_FAILED, saved_errno, "Failed to create dir '%s'", path);
}

// Creates `path` and every missing directory above it. Works without
// recursion (a hostile name may have very many elements): it walks back to
// the deepest existing directory, cutting the path at each slash, then forward
// again creating each level and putting the slashes back.
int create_dir(ravlo_write_disk *a, char *path)
{
    char *const end = path + strlen(path);
    // A last element that is empty, "." or ".." names the prefix before it.
    for (;;) {
        char *slash = strrchr(path, '/');
        const char *base = slash != nullptr ? slash + 1 : path;
        if (!(*base == '\0' || strcmp(base, ".") == 0 || is_dotdot(base)))
            break;
        if (slash == nullptr || slash == path)
            return RAVLO_OK;
        *slash = '\0';
    }
    char *const top = path + strlen(path); // end of the wanted directory
    int result = RAVLO_OK;
    bool make_from_here = false;
    for (;;) {
        const dir_level probe = probe_dir_level(a, path);
        if (probe == dir_level::failed) {
            result = RAVLO_FAILED;
            break;
        }
        if (probe == dir_level::present)
            break;
        if (probe == dir_level::make_here) {
            make_from_here = true;
            break;
        }
        char *slash = strrchr(path, '/');
        if (slash == nullptr || slash == path) {
            make_from_here = true;
            break;
        }
        *slash = '\0';
    }
    // Forward: each NUL below `top` is a slash cut on the way back.
    bool first = true;
    for (;;) {
        if (result == RAVLO_OK && (!first || make_from_here))
            result = make_one_dir(a, path);
        first = false;
        char *cut = path + strlen(path);
        if (cut >= top)
            break;
        *cut = '/';
    }
    // Put back whatever the trailing-element trim cut.
    for (char *p = top; p < end; ++p)
        if (*p == '\0')
            *p = '/';
    return result;
}

int create_parent_dir(ravlo_write_disk *a, char *path)
{
    char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return RAVLO_OK;
    path_cut cut(slash);
    return create_dir(a, path);
}

bool same_as_skip_file(ravlo_write_disk *a, const struct stat &st)
{
    return a->skip_file_dev != 0 && a->skip_file_ino != 0 && st.st_dev == a->skip_file_dev &&
           static_cast<int64_t>(st.st_ino) == a->skip_file_ino;
}

// What one attempt to make the object gave: the object, a failed system
// call whose errno the caller may still mend (missing parents, something in
// the way) or report, or a refusal whose message is already in the handle.
struct creation {
    enum class outcome { made, system_error, refused };
    outcome what;
    int error; // errno of a system_error

    static creation made() { return {outcome::made, 0}; }
    static creation failed(int error_number) { return {outcome::system_error, error_number}; }
    static creation refused() { return {outcome::refused, 0}; }
    // A system call's result: made on 0, else its errno.
    static creation from_call(int r) { return r == 0 ? made() : failed(errno); }
    bool failed_with(int error_number) const
    {
        return what == outcome::system_error && error == error_number;
    }
};

// A hard link that carries data: link without following a symbolic link
// target, then open the new name without following links and make sure it is
// a regular file and not the archive being read before truncating it.
creation create_hardlink(ravlo_write_disk *a, const char *target)
{
    const int from_dir = a->saved_cwd_fd >= 0 ? a->saved_cwd_fd : AT_FDCWD;
    if (linkat(from_dir, target, AT_FDCWD, a->target_path, 0) != 0)
        return creation::failed(errno);
    distrust_from(a, ravlo_string_view(&a->target_path_buffer));
    if (a->declared_size <= 0) {
        // No data: the entry has no authority over the file's metadata.
        a->pending = 0;
        a->postponed = 0;
        return creation::made();
    }
    auto not_regular = [a] {
        unlink(a->target_path);
        ravlo_set_error(&a->archive, 0, "Can't create '%s': hard link target is not a regular file",
                        full_target_path(a));
        return creation::refused();
    };
    // Opening a device, even only to look at it, can act on it (a tape
    // rewinds, a watchdog starts): what is not a regular file is not opened.
    struct stat st;
    if (lstat(a->target_path, &st) != 0)
        return creation::failed(errno);
    if (!S_ISREG(st.st_mode))
        return not_regular();
    unique_fd fd(open(a->target_path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return creation::failed(errno);
    if (fstat(fd.get(), &st) != 0)
        return creation::failed(errno);
    if (!S_ISREG(st.st_mode))
        return not_regular();
    if (same_as_skip_file(a, st)) {
        unlink(a->target_path);
        ravlo_set_error(&a->archive, 0, "Refusing to overwrite archive");
        return creation::refused();
    }
    if (ftruncate(fd.get(), 0) != 0)
        return creation::failed(errno);
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    a->fd = fd.release();
    return creation::made();
}

// Creates the object itself under the process umask.
creation create_filesystem_object(ravlo_write_disk *a)
{
    const char *path = a->target_path;
    if (const char *target = ravlo_entry_hardlink(a->entry); target != nullptr)
        return create_hardlink(a, target);
    if (const char *target = ravlo_entry_symlink(a->entry); target != nullptr) {
        distrust_from(a, ravlo_string_view(&a->target_path_buffer));
        return creation::from_call(symlink(target, path));
    }
    const mode_t final_mode = a->target_mode & 07777;
    const mode_t initial = a->target_mode & 0777;
    // What the object gets from the kernel: the request less the umask.
    mode_t used = initial & ~a->saved_umask;
    int r;
    switch (a->target_mode & RAVLO_IFMT) {
    case RAVLO_IFIFO:
        r = mkfifo(path, initial);
        break;
    case RAVLO_IFCHR:
        r = mknod(path, initial | S_IFCHR, ravlo_entry_rdev(a->entry));
        break;
    case RAVLO_IFBLK:
        r = mknod(path, initial | S_IFBLK, ravlo_entry_rdev(a->entry));
        break;
    case RAVLO_IFDIR: {
        const mode_t wanted = (initial & 0775) | 0700;
        r = make_directory(a, path, wanted);
        used = wanted & ~dir_umask(a);
        if (r == 0) {
            // Later entries inside would disturb the times, and a read-only
            // mode would keep them out: both wait for close.
            a->postponed |= a->pending & PENDING_TIMES;
            a->pending &= ~PENDING_TIMES;
            if (used != final_mode || (a->options & RAVLO_DISK_PERM) != 0)
                a->postponed |= a->pending & PENDING_MODE;
            a->pending &= ~PENDING_MODE;
        }
        break;
    }
    default:
        a->fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, initial);
        r = a->fd < 0 ? -1 : 0;
        a->created_new_file = r == 0;
        break;
    }
    if (r != 0)
        return creation::failed(errno);
    if (used == final_mode)
        a->pending &= ~PENDING_MODE;
    return creation::made();
}

// Whether the object on disk is older than the entry.
bool older(const struct stat &st, ravlo_entry *entry)
{
    const int64_t mtime = ravlo_entry_mtime(entry);
    if (static_cast<int64_t>(st.st_mtim.tv_sec) != mtime)
        return static_cast<int64_t>(st.st_mtim.tv_sec) < mtime;
    return static_cast<long>(st.st_mtim.tv_nsec) < ravlo_entry_mtime_nsec(entry);
}

int finish_creation(ravlo_write_disk *a, creation c)
{
    if (c.what == creation::outcome::refused)
        return RAVLO_FAILED;
    if (c.what == creation::outcome::system_error)
        return disk_fail(a, RAVLO_FAILED, c.error, "Can't create '%s'", full_target_path(a));
    a->disk_stat_valid = nullptr;
    if (entry_is_dir(a) && ravlo_entry_hardlink(a->entry) == nullptr &&
        ravlo_entry_symlink(a->entry) == nullptr) {
        remember_created_dir(a, a->target_path);
        if (a->created_identity_known)
            trust_directory(a);
    }
    return RAVLO_OK;
}

int restore_entry(ravlo_write_disk *a)
{
    char *path = a->target_path;
    // A hard link to its own name is already there; removing the name to
    // make the link would destroy the file.
    if (const char *target = ravlo_entry_hardlink(a->entry);
        target != nullptr && strcmp(target, full_target_path(a)) == 0) {
        a->pending = 0;
        a->postponed = 0;
        return RAVLO_OK;
    }
    if ((a->options & RAVLO_DISK_UNLINK) != 0 && !entry_is_dir(a)) {
        if (unlink(path) == 0) {
            a->disk_stat_valid = nullptr;
            __ravlo_write_disk_forget_safe_path(a);
        } else if (errno != ENOENT) {
            if (rmdir(path) != 0)
                return disk_fail(a, RAVLO_FAILED, errno, "Could not unlink");
            a->disk_stat_valid = nullptr;
            __ravlo_write_disk_forget_safe_path(a);
        }
    }

    creation en = create_filesystem_object(a);
    if ((en.failed_with(ENOTDIR) || en.failed_with(ENOENT)) &&
        (a->options & RAVLO_DISK_NO_AUTODIR) == 0) {
        int r = create_parent_dir(a, path);
        if (r != RAVLO_OK)
            return r;
        en = create_filesystem_object(a);
    }
    // What holds the name is examined without following a link: a link to
    // a directory must never stand in for the directory itself.
    struct stat existing;
    bool existing_known = false;
    if (en.failed_with(EEXIST)) {
        existing_known = lstat(path, &existing) == 0;
        bool removed = false;
        if (existing_known) {
            int r = remove_final_symlink(a, existing, &removed);
            if (r != RAVLO_OK)
                return r;
        }
        if (removed) {
            existing_known = false;
            en = create_filesystem_object(a);
        }
    }
    if ((en.failed_with(EISDIR) || en.failed_with(EEXIST)) &&
        (a->options & RAVLO_DISK_NO_OVERWRITE) != 0)
        return disk_fail(a, RAVLO_FAILED, en.error, "Already exists");

    if (en.failed_with(EISDIR)) {
        __ravlo_write_disk_forget_safe_path(a);
        if (rmdir(path) != 0)
            return disk_fail(a, RAVLO_FAILED, errno,
                              "Can't remove already-existing dir");
        a->disk_stat_valid = nullptr;
        en = create_filesystem_object(a);
    } else if (en.failed_with(EEXIST)) {
        const struct stat &st = existing;
        if (!existing_known && lstat(path, &existing) != 0)
            return disk_fail(a, RAVLO_FAILED, errno, "Can't stat existing object");
        if ((a->options & RAVLO_DISK_NO_OVERWRITE_NEWER) != 0 && !S_ISDIR(st.st_mode) &&
            !older(st, a->entry))
            return disk_fail(a, RAVLO_FAILED, 0, "File on disk is not older; skipping.");
        if (same_as_skip_file(a, st))
            return disk_fail(a, RAVLO_FAILED, 0, "Refusing to overwrite archive");
        if (!S_ISDIR(st.st_mode)) {
            __ravlo_write_disk_forget_safe_path(a);
            if (unlink(path) != 0)
                return disk_fail(a, RAVLO_FAILED, errno,
                                  "Can't unlink already-existing object");
            a->disk_stat_valid = nullptr;
            en = create_filesystem_object(a);
        } else if (!entry_is_dir(a) || ravlo_entry_hardlink(a->entry) != nullptr ||
                   ravlo_entry_symlink(a->entry) != nullptr) {
            __ravlo_write_disk_forget_safe_path(a);
            if (rmdir(path) != 0)
                return disk_fail(a, RAVLO_FAILED, errno,
                                  "Can't remove already-existing dir");
            a->disk_stat_valid = nullptr;
            en = create_filesystem_object(a);
        } else {
            // A directory where a directory is wanted stays; its mode and
            // times are settled at close like those of a new one.
            a->created_identity_known = true;
            a->created_dev = st.st_dev;
            a->created_ino = st.st_ino;
            a->created_gid = st.st_gid;
            trust_directory(a);
            if ((st.st_mode & 07777) != (a->target_mode & 07777) &&
                (a->pending & PENDING_MODE_FORCE) != 0)
                a->postponed |= a->pending & PENDING_MODE;
            a->pending &= ~PENDING_MODE;
            a->postponed |= a->pending & PENDING_TIMES;
            a->pending &= ~PENDING_TIMES;
            return RAVLO_OK;
        }
    }
    return finish_creation(a, en);
}

// Hands postponed work to the entry's fix-up record.
void record_postponed_work(ravlo_write_disk *a)
{
    if (a->postponed == 0)
        return;
    fixup_entry *fe = a->entry_fixup;
    if (fe == nullptr) {
        fe = __ravlo_write_disk_new_fixup(a, full_target_path(a));
        if (fe == nullptr)
            return;
        a->entry_fixup = fe;
        fe->identity_known = a->created_identity_known;
        fe->dev = a->created_dev;
        fe->ino = a->created_ino;
    }
    ravlo_entry *e = a->entry;
    if ((a->postponed & PENDING_MODE) != 0) {
        fe->work |= PENDING_MODE_BASE;
        fe->mode = a->target_mode;
    }
    if ((a->postponed & PENDING_TIMES) != 0 &&
        (ravlo_entry_mtime_is_set(e) || ravlo_entry_atime_is_set(e))) {
        fe->work |= PENDING_TIMES;
        if (ravlo_entry_atime_is_set(e)) {
            fe->atime = ravlo_entry_atime(e);
            fe->atime_nsec = static_cast<unsigned long>(ravlo_entry_atime_nsec(e));
        } else {
            fe->atime = a->start_time;
            fe->atime_nsec = 0;
        }
        if (ravlo_entry_mtime_is_set(e)) {
            fe->mtime = ravlo_entry_mtime(e);
            fe->mtime_nsec = static_cast<unsigned long>(ravlo_entry_mtime_nsec(e));
        } else {
            fe->mtime = a->start_time;
            fe->mtime_nsec = 0;
        }
        if (ravlo_entry_birthtime_is_set(e)) {
            fe->birthtime = ravlo_entry_birthtime(e);
            fe->birthtime_nsec = static_cast<unsigned long>(ravlo_entry_birthtime_nsec(e));
        } else {
            fe->birthtime = fe->mtime;
            fe->birthtime_nsec = fe->mtime_nsec;
        }
    }
    if ((a->postponed & PENDING_FFLAGS) != 0) {
        fe->work |= PENDING_FFLAGS;
        unsigned long set = 0, clear = 0;
        ravlo_entry_fflags(e, &set, &clear);
        fe->file_flags = set;
    }
}

void reset_entry_state(ravlo_write_disk *a, ravlo_entry *entry)
{
    a->disk_stat_valid = nullptr;
    a->entry_fixup = nullptr;
    a->postponed = 0;
    a->created_identity_known = false;
    a->created_new_file = false;
    if (a->entry != nullptr)
        ravlo_entry_free(a->entry);
    a->entry = ravlo_entry_clone(entry);
    a->fd = -1;
    a->fd_position = 0;
    a->data_write_failed = false;
    a->data_end = 0;
    a->write_offset = 0;
    a->target_uid = a->euid;
    a->target_gid = a->egid;
}

// ---- Operation table slots -----------------------------------------------

int disk_header(struct ravlo *_a, struct ravlo_entry *entry)
{
    ravlo_write_disk *a = ravlo_write_disk_cast(_a);
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC,
                        RAVLO_STATE_HEADER | RAVLO_STATE_DATA | RAVLO_STATE_FATAL,
                        "ravlo_write_disk_header");
    if (_a->state == RAVLO_STATE_FATAL)
        return RAVLO_FATAL;
    ravlo_clear_error(_a);
    if (_a->state & RAVLO_STATE_DATA) {
        int r = __ravlo_write_disk_finish_entry(_a);
        if (r == RAVLO_FATAL)
            return r;
    }

    reset_entry_state(a, entry);
    if (a->entry == nullptr) {
        ravlo_entry_set_size(entry, 0);
        return disk_fail(a, RAVLO_FATAL, ENOMEM, "Out of memory");
    }
    a->target_mode = ravlo_entry_mode(a->entry);
    // With an ACL, the owning group can do what its entry and the mask both
    // allow: a mode set without the ACL (or before it) grants no more.
    if (int mask = __ravlo_entry_acl_mask(a->entry, RAVLO_ACL_TYPE_ACCESS); mask >= 0)
        a->target_mode &= ~static_cast<mode_t>((~mask & 07) << 3);
    a->declared_size = ravlo_entry_size_is_set(a->entry) ? ravlo_entry_size(a->entry) : -1;
    const char *name = ravlo_entry_pathname(a->entry);
    ravlo_string_set_text(&a->target_path_buffer, name != nullptr ? name : "");
    a->target_path = a->target_path_buffer.s;
    ravlo_clear_error(_a);

    int ret = cleanup_pathname(a);
    if (ret == RAVLO_OK) {
        a->pending = PENDING_MODE_BASE;
        if (a->options & RAVLO_DISK_PERM) {
            a->pending |= PENDING_MODE_FORCE;
            if (a->target_mode & S_ISGID)
                a->pending |= PENDING_SGID | PENDING_SGID_CHECK;
            if (a->target_mode & S_ISUID)
                a->pending |= PENDING_SUID | PENDING_SUID_CHECK;
        } else {
            a->target_mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
            a->target_mode &= ~a->saved_umask;
        }
        a->pending |= a->options & (RAVLO_DISK_OWNER | RAVLO_DISK_TIME | RAVLO_DISK_ACL |
                                    RAVLO_DISK_XATTR | RAVLO_DISK_FFLAGS);

        ret = check_hardlink_target(a);
        if (ret == RAVLO_OK && (a->options & RAVLO_DISK_SECURE_SYMLINKS) != 0)
            ret = check_symlinks(a);
        if (ret == RAVLO_OK) {
            edit_deep_directories(a);
            ret = restore_entry(a);
        } else {
            a->saved_cwd_fd = -1;
        }

        if (a->saved_cwd_fd >= 0) {
            if (fchdir(a->saved_cwd_fd) != 0) {
                // Everything after this would land in the wrong place.
                ret = disk_fail(a, RAVLO_FATAL, errno, "chdir() failure");
                _a->state = RAVLO_STATE_FATAL;
            }
            close(a->saved_cwd_fd);
            a->saved_cwd_fd = -1;
        }
        a->target_path = a->target_path_buffer.s;
        if (_a->state != RAVLO_STATE_FATAL && ret >= RAVLO_WARN)
            record_postponed_work(a);
    }

    if (_a->state != RAVLO_STATE_FATAL && ret >= RAVLO_WARN)
        _a->state = RAVLO_STATE_DATA;
    if (a->fd < 0) {
        ravlo_entry_set_size(entry, 0);
        a->declared_size = 0;
    }
    return ret;
}

ssize_t write_data_block(ravlo_write_disk *a, const char *buff, size_t size)
{
    if (size == 0)
        return RAVLO_OK;
    if (a->declared_size == 0 || a->fd < 0)
        return disk_fail(a, RAVLO_WARN, 0, "Attempt to write to an empty file");

    int64_t block_size = 0;
    if (a->options & RAVLO_DISK_SPARSE) {
        int r = _ravlo_write_disk_lazy_stat(a);
        if (r != RAVLO_OK)
            return r;
        block_size = a->disk_stat.st_blksize > 0 ? a->disk_stat.st_blksize : 4096;
    }

    if (a->declared_size > 0) {
        if (a->write_offset >= a->declared_size)
            size = 0;
        else if (static_cast<uint64_t>(a->declared_size - a->write_offset) < size)
            size = static_cast<size_t>(a->declared_size - a->write_offset);
    }
    const size_t start_size = size;

    while (size > 0) {
        size_t bytes_to_write = size;
        if (block_size > 0) {
            const char *p = buff;
            const char *end = buff + size;
            while (p < end && *p == '\0')
                ++p;
            a->write_offset += p - buff;
            size -= static_cast<size_t>(p - buff);
            buff = p;
            if (size == 0)
                break;
            const int64_t block_end = (a->write_offset / block_size + 1) * block_size;
            bytes_to_write = size;
            if (static_cast<uint64_t>(block_end - a->write_offset) < bytes_to_write)
                bytes_to_write = static_cast<size_t>(block_end - a->write_offset);
        }
        if (a->write_offset != a->fd_position) {
            if (lseek(a->fd, a->write_offset, SEEK_SET) < 0)
                return disk_fail(a, RAVLO_FATAL, errno, "Seek failed");
            a->fd_position = a->write_offset;
            a->archive.file_position = a->write_offset;
            a->archive.raw_position = a->write_offset;
        }
        ssize_t written = write(a->fd, buff, bytes_to_write);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // The reason belongs in the text: it is what a user can act on
            // (a full disk, a quota, a file-size limit).
            const int error = errno;
            a->data_write_failed = true;
            return disk_fail(a, RAVLO_WARN, error, "Write failed: %s", strerror(error));
        }
        buff += written;
        size -= static_cast<size_t>(written);
        a->write_offset += written;
        a->fd_position += written;
        a->archive.file_position += written;
        a->archive.raw_position += written;
        a->disk_stat_valid = nullptr;
    }
    // Zero runs skipped for a sparse file count as received.
    a->data_end = std::max(a->data_end, a->write_offset);
    return static_cast<ssize_t>(start_size - size);
}

ssize_t disk_data_block(struct ravlo *_a, const void *buff, size_t size, int64_t offset)
{
    ravlo_write_disk *a = ravlo_write_disk_cast(_a);
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_DATA, "ravlo_write_disk_block");
    ravlo_clear_error(_a);
    if (offset < 0)
        return disk_fail(a, RAVLO_WARN, 0, "Write request too large");
    if (size == 0) {
        // A block of no bytes marks where the data ends: a file whose data
        // ends in a hole gets its full size only from this mark.
        if (a->declared_size >= 0)
            offset = std::min(offset, a->declared_size);
        a->data_end = std::max(a->data_end, offset);
        return RAVLO_OK;
    }
    a->write_offset = offset;
    ssize_t r = write_data_block(a, static_cast<const char *>(buff), size);
    if (r < 0)
        return r;
    if (static_cast<size_t>(r) < size)
        return disk_fail(a, RAVLO_WARN, 0, "Write request too large");
    return RAVLO_OK;
}

ssize_t disk_data(struct ravlo *_a, const void *buff, size_t size)
{
    ravlo_write_disk *a = ravlo_write_disk_cast(_a);
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_DATA, "ravlo_write_data");
    ravlo_clear_error(_a);
    return write_data_block(a, static_cast<const char *>(buff), size);
}

constexpr ravlo_vtable disk_vtable = {
    __ravlo_write_disk_close,        __ravlo_write_disk_free, disk_header,
    __ravlo_write_disk_finish_entry, disk_data,               disk_data_block,
};

} // namespace

extern "C" {

struct ravlo *ravlo_write_disk_new(void)
{
    auto *a = static_cast<ravlo_write_disk *>(calloc(1, sizeof(ravlo_write_disk)));
    if (a == nullptr)
        return nullptr;
    a->archive.magic = RAVLO_WRITE_DISK_MAGIC;
    a->archive.state = RAVLO_STATE_HEADER;
    a->archive.vtable = &disk_vtable;
    a->start_time = time(nullptr);
    a->user_lookup = trivial_lookup_uid;
    a->group_lookup = trivial_lookup_gid;
    a->euid = geteuid();
    a->egid = getegid();
    // The process umask stays in force while objects are made (changing it
    // per entry would cost two calls each time and race other threads);
    // creation accounts for it and fixes up the rare mode it takes away.
    a->saved_umask = umask(0);
    umask(a->saved_umask);
    a->fd = -1;
    a->saved_cwd_fd = -1;
    if (__ravlo_string_ensure(&a->link_safe_path, 512) == nullptr) {
        free(a);
        return nullptr;
    }
    ravlo_string_set_text(&a->link_safe_path, "");
    return &a->archive;
}

int ravlo_write_disk_set_options(struct ravlo *_a, int options)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_write_disk_set_options");
    ravlo_write_disk_cast(_a)->options = options;
    return RAVLO_OK;
}

int ravlo_write_disk_xattr_pattern(struct ravlo *_a, int kind, const char *pattern)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_write_disk_xattr_pattern");
    return __ravlo_xattr_filter_add(_a, &ravlo_write_disk_cast(_a)->xattr_filter, kind, pattern);
}

int ravlo_write_disk_set_skip_file(struct ravlo *_a, dev_t device, int64_t inode)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_write_disk_set_skip_file");
    ravlo_write_disk *a = ravlo_write_disk_cast(_a);
    a->skip_file_dev = device;
    a->skip_file_ino = inode;
    return RAVLO_OK;
}

int ravlo_write_disk_set_group_lookup(struct ravlo *_a, void *private_data,
                                      ravlo_disk_lookup_callback *lookup,
                                      ravlo_disk_lookup_cleanup *cleanup)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_write_disk_set_group_lookup");
    ravlo_write_disk *a = ravlo_write_disk_cast(_a);
    __ravlo_disk_replace_lookup(&a->group_lookup, &a->group_lookup_free, &a->group_lookup_data,
                                lookup != nullptr ? lookup : trivial_lookup_gid, cleanup,
                                private_data);
    return RAVLO_OK;
}

int ravlo_write_disk_set_user_lookup(struct ravlo *_a, void *private_data,
                                     ravlo_disk_lookup_callback *lookup,
                                     ravlo_disk_lookup_cleanup *cleanup)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_write_disk_set_user_lookup");
    ravlo_write_disk *a = ravlo_write_disk_cast(_a);
    __ravlo_disk_replace_lookup(&a->user_lookup, &a->user_lookup_free, &a->user_lookup_data,
                                lookup != nullptr ? lookup : trivial_lookup_uid, cleanup,
                                private_data);
    return RAVLO_OK;
}

} // extern "C"
