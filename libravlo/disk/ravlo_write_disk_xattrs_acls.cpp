// The disk writer's restore of ACLs (libacl) and extended attributes: on the
// open file, on a directory through a descriptor of its own, on anything
// else by a path that is not followed at its end.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/acl.h>
#include <sys/xattr.h>

#include "core/ravlo_entry_private.h"
#include "disk/ravlo_disk_acl.h"
#include "disk/ravlo_disk_xattr_filter.h"
#include "disk/ravlo_write_disk_private.h"
#include "libravlo/ravlo_entry.h"

namespace {

bool is_directory_entry(ravlo_write_disk *a)
{
    return (ravlo_entry_mode(a->entry) & RAVLO_IFMT) == RAVLO_IFDIR &&
           ravlo_entry_hardlink(a->entry) == nullptr && ravlo_entry_symlink(a->entry) == nullptr;
}

bool is_symlink_entry(ravlo_write_disk *a)
{
    return ravlo_entry_symlink(a->entry) != nullptr ||
           (ravlo_entry_mode(a->entry) & RAVLO_IFMT) == RAVLO_IFLNK;
}

// The object an entry made, as the attribute and ACL calls reach it: a
// descriptor (the file's own, or one of a directory opened here without
// following a link), else a path whose last element is not followed.
struct target_object {
    int fd = -1;
    unique_fd own;
    path_at where;
    char long_path[64 + sizeof where.name_buffer];

    // The path for calls that take one. Beyond the system's limit the path
    // was resolved to a directory descriptor, which /proc names.
    const char *path()
    {
        if (where.dirfd == AT_FDCWD)
            return where.name;
        snprintf(long_path, sizeof long_path, "/proc/self/fd/%d/%s", where.dirfd, where.name);
        return long_path;
    }
    // The path of the descriptor: for libacl's default ACL, which has no
    // call that takes one.
    const char *fd_path()
    {
        snprintf(long_path, sizeof long_path, "/proc/self/fd/%d", fd);
        return long_path;
    }
};

// False with errno set when the object cannot be reached.
bool reach(ravlo_write_disk *a, target_object *t)
{
    if (a->fd >= 0) {
        t->fd = a->fd;
        return true;
    }
    if (!__ravlo_write_disk_resolve(&t->where, a->target_path,
                                    (a->options & RAVLO_DISK_SECURE_SYMLINKS) != 0)) {
        errno = t->where.error;
        return false;
    }
    if (is_directory_entry(a)) {
        t->own.reset(openat(t->where.dirfd, t->where.name,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!t->own)
            return false;
        t->fd = t->own.get();
    }
    return true;
}

bool refused(int error) { return error == ENOTSUP; }

// A file system that refuses the feature gets one warning from the handle,
// not one per file; other failures are reported for each.
int report(ravlo_write_disk *a, bool *refusal_warned, int error, const char *what,
           const char *name)
{
    if (refused(error)) {
        if (*refusal_warned)
            return RAVLO_OK;
        *refusal_warned = true;
    }
    if (name != nullptr)
        return disk_fail(a, RAVLO_WARN, error, "Can't restore %s %s of %s: %s", what, name,
                         a->target_path, strerror(error));
    return disk_fail(a, RAVLO_WARN, error, "Can't restore %s of %s: %s", what, a->target_path,
                     strerror(error));
}

// The mode the ACL's owner, group and other entries come from: the entry's
// own bits, less the umask unless permissions are restored in full.
mode_t acl_base_mode(ravlo_write_disk *a)
{
    mode_t mode = ravlo_entry_mode(a->entry) & 0777;
    if ((a->options & RAVLO_DISK_PERM) == 0)
        mode &= ~a->saved_umask;
    return mode;
}

} // namespace

int __ravlo_write_disk_set_acls(ravlo_write_disk *a)
{
    const bool is_dir = is_directory_entry(a);
    const bool access = ravlo_entry_acl_count(a->entry, RAVLO_ACL_TYPE_ACCESS) > 0;
    const bool defaults = is_dir && ravlo_entry_acl_count(a->entry, RAVLO_ACL_TYPE_DEFAULT) > 0;
    if ((!access && !defaults) || is_symlink_entry(a))
        return RAVLO_OK;
    target_object t;
    if (!reach(a, &t))
        return report(a, &a->acl_refusal_warned, errno, "ACL", nullptr);

    const acl_id_lookups ids{a->user_lookup, a->user_lookup_data, a->group_lookup,
                             a->group_lookup_data};
    const mode_t mode = acl_base_mode(a);
    int result = RAVLO_OK;
    if (access) {
        const char *problem;
        unique_acl acl = __ravlo_acl_from_entry(a->entry, RAVLO_ACL_TYPE_ACCESS, mode, ids, &problem);
        if (acl == nullptr)
            return disk_fail(a, RAVLO_WARN, RAVLO_ERRNO_FILE_FORMAT, "Can't restore ACL of %s: %s",
                             a->target_path, problem);
        int r = t.fd >= 0 ? acl_set_fd(t.fd, acl.get())
                          : acl_set_file(t.path(), ACL_TYPE_ACCESS, acl.get());
        if (r != 0)
            return report(a, &a->acl_refusal_warned, errno, "ACL", nullptr);
        a->disk_stat_valid = nullptr;
        // A directory's mode waits for close, and chmod sets the mask from
        // the group bits: they must be the mask just set, or close would
        // take from named users and groups what the ACL grants them.
        const int mask = __ravlo_acl_mask(acl.get());
        if (is_dir && mask >= 0 && a->entry_fixup != nullptr &&
            (a->entry_fixup->work & PENDING_MODE_BASE) != 0)
            a->entry_fixup->mode = (a->entry_fixup->mode & ~static_cast<mode_t>(070)) |
                                   static_cast<mode_t>(mask << 3);
    }
    if (defaults) {
        const char *problem;
        unique_acl acl =
            __ravlo_acl_from_entry(a->entry, RAVLO_ACL_TYPE_DEFAULT, mode, ids, &problem);
        if (acl == nullptr)
            return disk_fail(a, RAVLO_WARN, RAVLO_ERRNO_FILE_FORMAT,
                             "Can't restore default ACL of %s: %s", a->target_path, problem);
        int r = acl_set_file(t.fd_path(), ACL_TYPE_DEFAULT, acl.get());
        if (r != 0 && errno == ENOENT && t.where.dirfd == AT_FDCWD) // no /proc
            r = acl_set_file(t.where.name, ACL_TYPE_DEFAULT, acl.get());
        if (r != 0)
            result = report(a, &a->acl_refusal_warned, errno, "default ACL", nullptr);
    }
    return result;
}

int __ravlo_write_disk_set_xattrs(ravlo_write_disk *a)
{
    if (ravlo_entry_xattr_count(a->entry) == 0)
        return RAVLO_OK;
    target_object t;
    bool reached = false;
    int result = RAVLO_OK;
    const char *name;
    const void *value;
    size_t size;
    ravlo_entry_xattr_reset(a->entry);
    while (ravlo_entry_xattr_next(a->entry, &name, &value, &size) == RAVLO_OK) {
        if (name == nullptr || !__ravlo_xattr_admitted(a->xattr_filter, name, xattr_use::restore))
            continue;
        if (!reached) {
            if (!reach(a, &t))
                return report(a, &a->xattr_refusal_warned, errno, "extended attributes", nullptr);
            reached = true;
        }
        int r = t.fd >= 0 ? fsetxattr(t.fd, name, value, size, 0)
                          : lsetxattr(t.path(), name, value, size, 0);
        if (r != 0) {
            int w = report(a, &a->xattr_refusal_warned, errno, "extended attribute", name);
            if (w < result)
                result = w;
        }
    }
    return result;
}
