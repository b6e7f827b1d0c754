// The disk-reader handle: the common head, the symbolic-link policy, the
// two name-lookup callbacks, and what it leaves out of entries.
#ifndef RAVLO_READ_DISK_PRIVATE_H_INCLUDED
#define RAVLO_READ_DISK_PRIVATE_H_INCLUDED

#include "core/ravlo_private.h"

struct xattr_name_filter;

struct ravlo_read_disk {
    struct ravlo archive; // head; magic RAVLO_READ_DISK_MAGIC

    char link_mode;      // 'L', 'P', 'H', or 0 until a setter runs
    char link_following; // whether entry_from_file follows a link it stats

    ravlo_read_disk_name_lookup *gname_lookup;
    ravlo_read_disk_lookup_cleanup *gname_lookup_free;
    void *gname_lookup_data;
    ravlo_read_disk_name_lookup *uname_lookup;
    ravlo_read_disk_lookup_cleanup *uname_lookup_free;
    void *uname_lookup_data;

    int options;                     // RAVLO_READ_DISK_* bits
    xattr_name_filter *xattr_filter; // none: every attribute
};

inline ravlo_read_disk *ravlo_read_disk_cast(struct ravlo *a)
{
    return reinterpret_cast<ravlo_read_disk *>(a);
}

// Adds the extended attributes and ACLs of the file (from `fd` when 0 or
// more, else from `path`) to the entry. RAVLO_OK, or RAVLO_WARN with the
// last problem: the entry is good without what could not be read.
int __ravlo_read_disk_xattrs_acls(ravlo_read_disk *, struct ravlo_entry *, int fd,
                                  const char *path, const struct stat *st);

#endif
