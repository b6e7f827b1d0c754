// The second half of the disk writer: finishing an entry (final size, owner,
// mode with the set-id rules, ACLs and attributes, file-flag hook, times), the
// directory fix-ups applied deepest first at close, and freeing the handle.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "disk/ravlo_disk_xattr_filter.h"
#include "disk/ravlo_write_disk_private.h"
#include "libravlo/ravlo_entry.h"

namespace {

bool resolve_target(ravlo_write_disk *a, path_at *where)
{
    return __ravlo_write_disk_resolve(where, a->target_path,
                                      (a->options & RAVLO_DISK_SECURE_SYMLINKS) != 0);
}

mode_t entry_type(ravlo_write_disk *a) { return ravlo_entry_mode(a->entry) & RAVLO_IFMT; }

bool entry_is_symlink(ravlo_write_disk *a)
{
    return ravlo_entry_symlink(a->entry) != nullptr || entry_type(a) == RAVLO_IFLNK;
}

// A regular file this entry made gets the effective uid, and the group of
// its directory or the effective gid (by the directory's set-group-ID bit or
// the mount): when the directory's group is the effective gid, both agree.
bool new_file_gets_egid(ravlo_write_disk *a)
{
    if (!a->created_new_file || !a->owner_dir_known || a->owner_dir_gid != a->egid)
        return false;
    const std::string_view full = ravlo_string_view(&a->target_path_buffer);
    const size_t slash = full.rfind('/');
    return slash != std::string_view::npos &&
           full.substr(0, slash) == ravlo_string_view(&a->owner_dir);
}

// Remembers the group of a directory entry just finished.
void note_owner_dir(ravlo_write_disk *a)
{
    a->owner_dir_known = false;
    if (!a->created_identity_known)
        return;
    const std::string_view full = ravlo_string_view(&a->target_path_buffer);
    if (ravlo_string_set_bytes(&a->owner_dir, full.data(), full.size()) == nullptr)
        return;
    a->owner_dir_gid = a->created_gid;
    a->owner_dir_known = true;
}

// An object that already has the owner is left as it is: a change of
// owner writes the inode, a look at an open file costs almost nothing, and
// a file just made in a directory of known group needs no look at all.
// Only a file of the effective uid can be a new one's owner.
bool already_owned(ravlo_write_disk *a, uid_t uid, gid_t gid)
{
    if (uid == a->euid && gid == a->egid && new_file_gets_egid(a))
        return true;
    if (a->fd >= 0 && uid == a->euid && _ravlo_write_disk_lazy_stat(a) != RAVLO_OK) {
        ravlo_clear_error(&a->archive);
        return false;
    }
    if (a->fd >= 0 && uid != a->euid)
        return false;
    return a->disk_stat_valid != nullptr && a->disk_stat.st_uid == uid &&
           a->disk_stat.st_gid == gid;
}

int set_ownership(ravlo_write_disk *a)
{
    const uid_t uid = static_cast<uid_t>(a->target_uid);
    const gid_t gid = static_cast<gid_t>(a->target_gid);
    if (a->euid != 0 && static_cast<int64_t>(a->euid) != a->target_uid)
        return disk_fail(a, RAVLO_WARN, errno, "Can't set UID=%d", static_cast<int>(uid));
    if (already_owned(a, uid, gid)) {
        a->pending &= ~(PENDING_OWNER | PENDING_SUID_CHECK | PENDING_SGID_CHECK);
        a->created_gid = gid;
        return RAVLO_OK;
    }
    int r;
    if (a->fd >= 0) {
        r = fchown(a->fd, uid, gid);
    } else {
        path_at where;
        r = resolve_target(a, &where)
                ? fchownat(where.dirfd, where.name, uid, gid, AT_SYMLINK_NOFOLLOW)
                : (errno = where.error, -1);
    }
    if (r == 0) {
        a->pending &= ~(PENDING_OWNER | PENDING_SUID_CHECK | PENDING_SGID_CHECK);
        a->disk_stat_valid = nullptr;
        a->created_gid = gid;
        return RAVLO_OK;
    }
    return disk_fail(a, RAVLO_WARN, errno, "Can't set user=%d/group=%d for %s",
                     static_cast<int>(uid), static_cast<int>(gid), a->target_path);
}

// Applies the set-id rules to `mode` and, for anything but directories and
// links, sets it. A directory keeps its mode for close, so the checked mode
// goes into its fix-up record instead.
int set_mode(ravlo_write_disk *a, mode_t mode)
{
    int r = RAVLO_OK;
    mode &= 07777;
    const int wanted = a->pending | a->postponed;
    if (a->pending & PENDING_SGID_CHECK) {
        int s = _ravlo_write_disk_lazy_stat(a);
        if (s != RAVLO_OK)
            return s;
        if (static_cast<int64_t>(a->disk_stat.st_gid) != a->target_gid) {
            mode &= ~static_cast<mode_t>(S_ISGID);
            if (a->options & RAVLO_DISK_OWNER)
                r = disk_fail(a, RAVLO_WARN, RAVLO_ERRNO_MISC, "Can't restore SGID bit");
        }
        if (static_cast<int64_t>(a->disk_stat.st_uid) != a->target_uid &&
            (wanted & PENDING_SUID) != 0) {
            mode &= ~static_cast<mode_t>(S_ISUID);
            if (a->options & RAVLO_DISK_OWNER)
                r = disk_fail(a, RAVLO_WARN, RAVLO_ERRNO_MISC, "Can't restore SUID bit");
        }
        a->pending &= ~(PENDING_SGID_CHECK | PENDING_SUID_CHECK);
    } else if (a->pending & PENDING_SUID_CHECK) {
        if (static_cast<int64_t>(a->euid) != a->target_uid) {
            mode &= ~static_cast<mode_t>(S_ISUID);
            if (a->options & RAVLO_DISK_OWNER)
                r = disk_fail(a, RAVLO_WARN, RAVLO_ERRNO_MISC, "Can't make file SUID");
        }
        a->pending &= ~PENDING_SUID_CHECK;
    }

    if (entry_is_symlink(a))
        return r;
    if (entry_type(a) == RAVLO_IFDIR && ravlo_entry_hardlink(a->entry) == nullptr) {
        if (a->entry_fixup != nullptr && (a->entry_fixup->work & PENDING_MODE_BASE) != 0)
            a->entry_fixup->mode = (a->entry_fixup->mode & ~static_cast<mode_t>(07777)) | mode;
        return r;
    }
    int c;
    if (a->fd >= 0) {
        c = fchmod(a->fd, mode);
    } else {
        // A hard link without data never reaches here (it has no work), so
        // the path names an object this entry just made.
        path_at where;
        c = resolve_target(a, &where) ? fchmodat(where.dirfd, where.name, mode, 0)
                                      : (errno = where.error, -1);
    }
    if (c != 0)
        return disk_fail(a, RAVLO_WARN, errno, "Can't set permissions to 0%o",
                         static_cast<unsigned>(mode));
    a->disk_stat_valid = nullptr;
    return r;
}

// File flags are not restored on this system; the hook only marks where
// they would be, after the times (some flags forbid changing them).
int set_fflags_platform(ravlo_write_disk *, int /*fd*/, const char * /*name*/, mode_t /*mode*/,
                        unsigned long /*set*/, unsigned long /*clear*/)
{
    return RAVLO_OK;
}

int set_fflags(ravlo_write_disk *a)
{
    unsigned long set = 0, clear = 0;
    ravlo_entry_fflags(a->entry, &set, &clear);
    if (set == 0 && clear == 0)
        return RAVLO_OK;
    if (entry_type(a) == RAVLO_IFDIR) {
        if (a->entry_fixup != nullptr) {
            a->entry_fixup->work |= PENDING_FFLAGS;
            a->entry_fixup->file_flags = set;
        }
        return RAVLO_OK;
    }
    return set_fflags_platform(a, a->fd, a->target_path, a->target_mode, set, clear);
}

timespec make_timespec(int64_t seconds, unsigned long nanoseconds)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = nanoseconds < 1000000000UL ? static_cast<long>(nanoseconds) : 0;
    return ts;
}

int set_times(ravlo_write_disk *a)
{
    ravlo_entry *e = a->entry;
    if (!ravlo_entry_atime_is_set(e) && !ravlo_entry_mtime_is_set(e))
        return RAVLO_OK;
    timespec times[2];
    times[0] = ravlo_entry_atime_is_set(e)
                   ? make_timespec(ravlo_entry_atime(e),
                                   static_cast<unsigned long>(ravlo_entry_atime_nsec(e)))
                   : make_timespec(a->start_time, 0);
    times[1] = ravlo_entry_mtime_is_set(e)
                   ? make_timespec(ravlo_entry_mtime(e),
                                   static_cast<unsigned long>(ravlo_entry_mtime_nsec(e)))
                   : make_timespec(a->start_time, 0);
    int r;
    if (a->fd >= 0) {
        r = futimens(a->fd, times);
    } else {
        path_at where;
        r = resolve_target(a, &where)
                ? utimensat(where.dirfd, where.name, times, AT_SYMLINK_NOFOLLOW)
                : (errno = where.error, -1);
    }
    if (r != 0)
        return disk_fail(a, RAVLO_WARN, errno, "Can't update time for %s", a->target_path);
    a->disk_stat_valid = nullptr;
    return RAVLO_OK;
}

// Gives a regular file the size its data reached: the declared size when
// the data came to its end (possibly in a hole), else only what was received.
// An archive that ends inside a member must not leave a file of the size its
// header claims (zeros, or a file as large as the header lies). Failures are
// per entry: the caller still closes the descriptor and returns the handle
// to the header state.
int restore_size(ravlo_write_disk *a)
{
    if (a->fd < 0 || a->declared_size < 0 || a->fd_position == a->declared_size)
        return RAVLO_OK;
    // After a failed data write the file keeps only what reached it: grown
    // to the declared size it would pass for complete.
    if (a->data_write_failed)
        return RAVLO_OK;
    const int64_t size = std::min(a->data_end, a->declared_size);
    if (a->fd_position == size)
        return RAVLO_OK;
    a->disk_stat_valid = nullptr;
    if (ftruncate(a->fd, size) != 0 && size == 0)
        return disk_fail(a, RAVLO_FAILED, errno, "File size could not be restored");
    a->disk_stat_valid = nullptr;
    int r = _ravlo_write_disk_lazy_stat(a);
    if (r != RAVLO_OK)
        return r;
    if (a->disk_stat.st_size < size) {
        static const char nul = '\0';
        if (lseek(a->fd, size - 1, SEEK_SET) < 0)
            return disk_fail(a, RAVLO_FATAL, errno, "Seek failed");
        if (write(a->fd, &nul, 1) < 0)
            return disk_fail(a, RAVLO_FATAL, errno, "Write to restore size failed");
        a->disk_stat_valid = nullptr;
    }
    return RAVLO_OK;
}

void end_entry(ravlo_write_disk *a)
{
    if (a->fd >= 0) {
        close(a->fd);
        a->fd = -1;
    }
    if (a->entry != nullptr) {
        ravlo_entry_free(a->entry);
        a->entry = nullptr;
    }
    a->entry_fixup = nullptr;
    a->archive.state = RAVLO_STATE_HEADER;
}

// ---- Fix-ups ------------------------------------------------------------

// Descending byte-wise order, so a directory's contents come before it.
// Fix-ups of one path keep the order they were made in (the list holds
// the newest first), so the last word on a directory is applied last.
fixup_entry *sort_dir_list(fixup_entry *p)
{
    std::vector<fixup_entry *> all;
    for (; p != nullptr; p = p->next)
        all.push_back(p);
    std::reverse(all.begin(), all.end());
    std::stable_sort(all.begin(), all.end(), [](const fixup_entry *x, const fixup_entry *y) {
        return strcmp(x->path, y->path) > 0;
    });
    fixup_entry *head = nullptr;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        (*it)->next = head;
        head = *it;
    }
    return head;
}

// Opens the directory a fix-up names without following a link at its end,
// and only if it is still the directory that was recorded.
int open_fixup_dir(const fixup_entry *p)
{
    int fd;
    if (strlen(p->path) < PATH_MAX) {
        fd = open(p->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        path_at where;
        if (!__ravlo_write_disk_resolve(&where, p->path, true))
            return -1;
        fd = openat(where.dirfd, where.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ||
        (p->identity_known && (st.st_dev != p->dev || st.st_ino != p->ino))) {
        close(fd);
        return -1;
    }
    return fd;
}

void apply_fixup(ravlo_write_disk *a, const fixup_entry *p)
{
    unique_fd fd(open_fixup_dir(p));
    if (fd.get() < 0)
        return;
    if (p->work & PENDING_TIMES) {
        timespec times[2] = {make_timespec(p->atime, p->atime_nsec),
                             make_timespec(p->mtime, p->mtime_nsec)};
        futimens(fd.get(), times);
    }
    if (p->work & PENDING_MODE_BASE)
        fchmod(fd.get(), p->mode & 07777);
    if (p->work & PENDING_FFLAGS)
        set_fflags_platform(a, fd.get(), p->path, p->mode, p->file_flags, 0);
}

void free_fixups(ravlo_write_disk *a)
{
    fixup_entry *p = a->fixups;
    while (p != nullptr) {
        fixup_entry *next = p->next;
        free(p->path);
        free(p);
        p = next;
    }
    a->fixups = nullptr;
    a->entry_fixup = nullptr;
}

} // namespace

fixup_entry *__ravlo_write_disk_new_fixup(ravlo_write_disk *a, const char *path)
{
    auto *fe = static_cast<fixup_entry *>(calloc(1, sizeof(fixup_entry)));
    if (fe == nullptr)
        return nullptr;
    fe->path = strdup(path);
    if (fe->path == nullptr) {
        free(fe);
        return nullptr;
    }
    fe->next = a->fixups;
    a->fixups = fe;
    return fe;
}

int __ravlo_write_disk_finish_entry(struct ravlo *_a)
{
    ravlo_write_disk *a = ravlo_write_disk_cast(_a);
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC,
                        RAVLO_STATE_HEADER | RAVLO_STATE_DATA | RAVLO_STATE_FATAL,
                        "ravlo_write_finish_entry");
    if (_a->state == RAVLO_STATE_FATAL)
        return RAVLO_FATAL;
    if (_a->state & RAVLO_STATE_HEADER)
        return RAVLO_OK;
    ravlo_clear_error(_a);

    int ret = restore_size(a);
    if (ret < RAVLO_WARN) {
        end_entry(a);
        return ret;
    }

    const bool is_dir = entry_type(a) == RAVLO_IFDIR && ravlo_entry_hardlink(a->entry) == nullptr;
    const bool dir_mode_deferred = is_dir && a->entry_fixup != nullptr &&
                                   (a->entry_fixup->work & PENDING_MODE_BASE) != 0;
    if (a->pending & (PENDING_OWNER | PENDING_SUID | PENDING_SGID) ||
        (dir_mode_deferred && (a->pending & (PENDING_SUID_CHECK | PENDING_SGID_CHECK)))) {
        a->target_uid = a->user_lookup(a->user_lookup_data, ravlo_entry_uname(a->entry),
                                       ravlo_entry_uid(a->entry));
        a->target_gid = a->group_lookup(a->group_lookup_data, ravlo_entry_gname(a->entry),
                                        ravlo_entry_gid(a->entry));
    }
    if (a->pending & PENDING_OWNER)
        ret = set_ownership(a);
    if (is_dir)
        note_owner_dir(a);
    if ((a->pending & PENDING_MODE) != 0 || dir_mode_deferred) {
        int r = set_mode(a, a->target_mode);
        if (r < ret)
            ret = r;
    }
    if (a->pending & PENDING_ACL) {
        int r = __ravlo_write_disk_set_acls(a);
        if (r < ret)
            ret = r;
    }
    if (a->pending & PENDING_XATTR) {
        int r = __ravlo_write_disk_set_xattrs(a);
        if (r < ret)
            ret = r;
    }
    if (a->pending & PENDING_TIMES) {
        int r = set_times(a);
        if (r < ret)
            ret = r;
    }
    if ((a->pending | a->postponed) & PENDING_FFLAGS) {
        int r = set_fflags(a);
        if (r < ret)
            ret = r;
    }
    end_entry(a);
    return ret;
}

int __ravlo_write_disk_close(struct ravlo *_a)
{
    ravlo_write_disk *a = ravlo_write_disk_cast(_a);
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC,
                        RAVLO_STATE_HEADER | RAVLO_STATE_DATA | RAVLO_STATE_FATAL,
                        "ravlo_write_disk_close");
    if (_a->state == RAVLO_STATE_FATAL) {
        // The working directory may not be the one the paths are relative
        // to: applying the fix-ups could touch the wrong files.
        end_entry(a);
        _a->state = RAVLO_STATE_FATAL;
        free_fixups(a);
        return RAVLO_FATAL;
    }
    int ret = __ravlo_write_disk_finish_entry(_a);
    a->fixups = sort_dir_list(a->fixups);
    for (const fixup_entry *p = a->fixups; p != nullptr; p = p->next) {
        a->disk_stat_valid = nullptr;
        apply_fixup(a, p);
    }
    free_fixups(a);
    _a->state = RAVLO_STATE_CLOSED;
    return ret;
}

int __ravlo_write_disk_free(struct ravlo *_a)
{
    if (_a == nullptr)
        return RAVLO_OK;
    ravlo_write_disk *a = ravlo_write_disk_cast(_a);
    __ravlo_check_magic(_a, RAVLO_WRITE_DISK_MAGIC, RAVLO_STATE_ANY, "ravlo_write_finish");
    int ret = RAVLO_OK;
    if (_a->state != RAVLO_STATE_CLOSED)
        ret = __ravlo_write_disk_close(_a);
    if (a->group_lookup_free != nullptr && a->group_lookup_data != nullptr)
        a->group_lookup_free(a->group_lookup_data);
    if (a->user_lookup_free != nullptr && a->user_lookup_data != nullptr)
        a->user_lookup_free(a->user_lookup_data);
    if (a->entry != nullptr)
        ravlo_entry_free(a->entry);
    delete a->xattr_filter;
    __ravlo_string_free(&a->link_safe_path);
    __ravlo_string_free(&a->owner_dir);
    __ravlo_string_free(&a->target_path_buffer);
    __ravlo_string_free(&_a->error_text);
    _a->magic = 0;
    free(a);
    return ret;
}
