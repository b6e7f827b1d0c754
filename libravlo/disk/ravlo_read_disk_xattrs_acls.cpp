// The disk reader's look at a file's extended attributes and its access and
// default ACLs, through the open descriptor when the caller has one.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

#include "disk/ravlo_disk_acl.h"
#include "disk/ravlo_disk_xattr_filter.h"
#include "disk/ravlo_read_disk_private.h"
#include "libravlo/ravlo_entry.h"

namespace {

// Linux keeps names and values within 64 KiB; the bound only keeps a file
// system that lies about sizes from making us allocate without end.
constexpr size_t XATTR_BYTES_MAX = size_t{1} << 20;

// The attributes that hold the ACLs: the ACLs are read as such.
constexpr std::string_view ACCESS_ACL_ATTRIBUTE = "system.posix_acl_access";
constexpr std::string_view DEFAULT_ACL_ATTRIBUTE = "system.posix_acl_default";

// Where a file's attributes are read: its descriptor, or its path, with or
// without following a final symbolic link.
struct attribute_source {
    int fd;
    const char *path;
    bool follow;

    ssize_t list(char *buffer, size_t size) const
    {
        if (fd >= 0)
            return flistxattr(fd, buffer, size);
        return follow ? listxattr(path, buffer, size) : llistxattr(path, buffer, size);
    }
    ssize_t get(const char *name, char *buffer, size_t size) const
    {
        if (fd >= 0)
            return fgetxattr(fd, name, buffer, size);
        return follow ? getxattr(path, name, buffer, size) : lgetxattr(path, name, buffer, size);
    }
};

// Runs query(buffer, size) with a buffer that fits: the size is asked
// first, and asked again when the attribute grew in between. The length
// read, or -1 with errno set.
template <typename Query>
ssize_t read_sized(std::vector<char> *buffer, Query query)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size = query(nullptr, 0);
        if (size <= 0)
            return size;
        if (static_cast<size_t>(size) > XATTR_BYTES_MAX) {
            errno = E2BIG;
            return -1;
        }
        buffer->resize(static_cast<size_t>(size));
        ssize_t n = query(buffer->data(), buffer->size());
        if (n >= 0 || errno != ERANGE)
            return n;
    }
    return -1; // still ERANGE: it keeps growing
}

bool not_supported(int error) { return error == ENOTSUP || error == ENOSYS; }

// A path libacl can open for the default ACL of a directory given only as
// a descriptor.
struct descriptor_path {
    char text[40];
    explicit descriptor_path(int fd) { snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// The first problem of a file is the one reported (`*result`): the entry is
// good without what could not be read.
void read_acls(ravlo_read_disk *a, struct ravlo_entry *entry, const attribute_source &from,
               bool access, bool is_dir_with_default, int *result)
{
    auto read_one = [&](int type, acl_type_t system_type) {
        descriptor_path by_fd(from.fd);
        const char *path = from.path != nullptr ? from.path : by_fd.text;
        unique_acl acl(system_type == ACL_TYPE_ACCESS && from.fd >= 0
                           ? acl_get_fd(from.fd)
                           : acl_get_file(path, system_type));
        if (acl == nullptr) {
            if (!not_supported(errno) && errno != ENOENT && *result == RAVLO_OK)
                *result = ravlo_fail(&a->archive, RAVLO_WARN, errno, "Couldn't read ACL of %s",
                                    path);
            return;
        }
        __ravlo_acl_to_entry(&a->archive, acl.get(), type, entry);
    };
    if (access)
        read_one(RAVLO_ACL_TYPE_ACCESS, ACL_TYPE_ACCESS);
    if (is_dir_with_default)
        read_one(RAVLO_ACL_TYPE_DEFAULT, ACL_TYPE_DEFAULT);
}

} // namespace

int __ravlo_read_disk_xattrs_acls(ravlo_read_disk *a, struct ravlo_entry *entry, int fd,
                                  const char *path, const struct stat *st)
{
    const bool want_xattrs = (a->options & RAVLO_READ_DISK_NO_XATTR) == 0;
    const bool want_acls = (a->options & RAVLO_READ_DISK_NO_ACL) == 0 && !S_ISLNK(st->st_mode);
    if ((!want_xattrs && !want_acls) || (fd < 0 && path == nullptr))
        return RAVLO_OK;
    const char *shown = path != nullptr ? path : "(file)";
    const attribute_source from{fd, path, a->link_following != 0};

    std::vector<char> names;
    ssize_t listed = read_sized(&names, [&](char *b, size_t n) { return from.list(b, n); });
    if (listed < 0) {
        // A file system without attributes has no ACLs either; a file gone
        // since its status was taken is reported by whoever reads its data.
        if (not_supported(errno) || errno == ENOENT)
            return RAVLO_OK;
        return ravlo_fail(&a->archive, RAVLO_WARN, errno,
                          "Couldn't list extended attributes of %s", shown);
    }

    int result = RAVLO_OK;
    bool access_acl = false, default_acl = false;
    std::vector<char> value;
    const size_t end = static_cast<size_t>(listed);
    for (size_t at = 0; at < end;) {
        const char *c_name = names.data() + at;
        const std::string_view name(c_name, strnlen(c_name, end - at));
        at += name.size() + 1;
        if (name.empty() || at > end) // a name without its terminator is cut short
            continue;
        if (name == ACCESS_ACL_ATTRIBUTE) {
            access_acl = true;
            continue;
        }
        if (name == DEFAULT_ACL_ATTRIBUTE) {
            default_acl = true;
            continue;
        }
        if (!want_xattrs || !__ravlo_xattr_admitted(a->xattr_filter, c_name, xattr_use::archive))
            continue;
        ssize_t n = read_sized(&value, [&](char *b, size_t size) { return from.get(c_name, b, size); });
        if (n < 0) {
            if (errno != ENODATA && result == RAVLO_OK) // ENODATA: gone since the list was made
                result = ravlo_fail(&a->archive, RAVLO_WARN, errno,
                                    "Couldn't read extended attribute %s of %s", c_name, shown);
            continue;
        }
        ravlo_entry_xattr_add_entry(entry, c_name, value.data(), static_cast<size_t>(n));
    }

    if (want_acls)
        read_acls(a, entry, from, access_acl, default_acl && S_ISDIR(st->st_mode), &result);
    return result;
}
