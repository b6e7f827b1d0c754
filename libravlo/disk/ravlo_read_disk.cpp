// The disk-reader handle: creation, the symbolic-link policy, the name
// lookups and the end of the handle.
#include <cstdlib>

#include "disk/ravlo_disk_lookup.h"
#include "disk/ravlo_disk_xattr_filter.h"
#include "disk/ravlo_read_disk_private.h"

namespace {

// Manages the disk-reader handle from allocation to release. Apart from creation, the public
// functions take the common head, check its magic and cast it to ravlo_read_disk, whose first
// member it is. The setters store the link policy, option bits, attribute patterns and name
// callbacks in the handle, where the code that describes a file as an entry reads them. The gname
// and uname functions call the installed callback with its private data, and finishing the handle
// passes that data to the matching cleanup.
const char *trivial_lookup_name(void *, int64_t) { return nullptr; }

int read_disk_close(struct ravlo *) { return RAVLO_OK; }

int read_disk_finish(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_DISK_MAGIC, RAVLO_STATE_ANY, "ravlo_read_finish");
    ravlo_read_disk *a = ravlo_read_disk_cast(_a);
    // Lookup data is released only when a cleanup was installed with it; without one it remains
    // the caller's to free.
    if (a->gname_lookup_free != nullptr && a->gname_lookup_data != nullptr)
        a->gname_lookup_free(a->gname_lookup_data);
    if (a->uname_lookup_free != nullptr && a->uname_lookup_data != nullptr)
        a->uname_lookup_free(a->uname_lookup_data);
    // The filter is made with new and so needs delete, while the handle comes from calloc and goes
    // back through free.
    delete a->xattr_filter;
    __ravlo_string_free(&a->archive.error_text);
    a->archive.magic = 0;
    free(a);
    return RAVLO_OK;
}

// The null slots are those the disk writer fills with its header, finish-entry, data and
// data-block functions.
constexpr ravlo_vtable read_disk_vtable = {
    read_disk_close, read_disk_finish, nullptr, nullptr, nullptr, nullptr,
};

// Both 'L' and 'H' set link_following to 1, so that field alone cannot tell them apart; link_mode
// can.
int set_link_mode(struct ravlo *_a, char mode, char following, const char *function_name)
{
    __ravlo_check_magic(_a, RAVLO_READ_DISK_MAGIC, RAVLO_STATE_ANY, function_name);
    ravlo_read_disk *a = ravlo_read_disk_cast(_a);
    a->link_mode = mode;
    a->link_following = following;
    return RAVLO_OK;
}

} // namespace

extern "C" {

struct ravlo *ravlo_read_disk_new(void)
{
    // The zeroed memory is the default policy: link_following 0 makes entry_from_file use lstat,
    // options 0 leaves attributes and ACLs on, and a null filter excludes no name.
    auto *a = static_cast<ravlo_read_disk *>(calloc(1, sizeof(ravlo_read_disk)));
    if (a == nullptr)
        return nullptr;
    a->archive.magic = RAVLO_READ_DISK_MAGIC;
    a->archive.state = RAVLO_STATE_HEADER;
    a->archive.vtable = &read_disk_vtable;
    // With this default, entry_from_file gets no name and leaves the entry's user and group names
    // alone.
    a->gname_lookup = trivial_lookup_name;
    a->uname_lookup = trivial_lookup_name;
    return &a->archive;
}

int ravlo_read_disk_set_symlink_logical(struct ravlo *a)
{
    return set_link_mode(a, 'L', 1, "ravlo_read_disk_set_symlink_logical");
}

int ravlo_read_disk_set_symlink_physical(struct ravlo *a)
{
    return set_link_mode(a, 'P', 0, "ravlo_read_disk_set_symlink_physical");
}

int ravlo_read_disk_set_symlink_hybrid(struct ravlo *a)
{
    return set_link_mode(a, 'H', 1, "ravlo_read_disk_set_symlink_hybrid");
}

int ravlo_read_disk_set_options(struct ravlo *_a, int options)
{
    __ravlo_check_magic(_a, RAVLO_READ_DISK_MAGIC, RAVLO_STATE_ANY, "ravlo_read_disk_set_options");
    ravlo_read_disk_cast(_a)->options = options;
    return RAVLO_OK;
}

int ravlo_read_disk_xattr_pattern(struct ravlo *_a, int kind, const char *pattern)
{
    __ravlo_check_magic(_a, RAVLO_READ_DISK_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_read_disk_xattr_pattern");
    ravlo_read_disk *a = ravlo_read_disk_cast(_a);
    return __ravlo_xattr_filter_add(_a, &a->xattr_filter, kind, pattern);
}

int ravlo_read_disk_set_gname_lookup(struct ravlo *_a, void *private_data,
                                     ravlo_read_disk_name_lookup *lookup,
                                     ravlo_read_disk_lookup_cleanup *cleanup)
{
    __ravlo_check_magic(_a, RAVLO_READ_DISK_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_read_disk_set_gname_lookup");
    ravlo_read_disk *a = ravlo_read_disk_cast(_a);
    // Passing the private data already installed keeps it alive, so a callback can be changed
    // without losing its cache.
    __ravlo_disk_replace_lookup(&a->gname_lookup, &a->gname_lookup_free, &a->gname_lookup_data, lookup,
                                cleanup, private_data);
    return RAVLO_OK;
}

int ravlo_read_disk_set_uname_lookup(struct ravlo *_a, void *private_data,
                                     ravlo_read_disk_name_lookup *lookup,
                                     ravlo_read_disk_lookup_cleanup *cleanup)
{
    __ravlo_check_magic(_a, RAVLO_READ_DISK_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_read_disk_set_uname_lookup");
    ravlo_read_disk *a = ravlo_read_disk_cast(_a);
    __ravlo_disk_replace_lookup(&a->uname_lookup, &a->uname_lookup_free, &a->uname_lookup_data, lookup,
                                cleanup, private_data);
    return RAVLO_OK;
}

const char *ravlo_read_disk_gname(struct ravlo *_a, int64_t gid)
{
    __ravlo_check_magic(_a, RAVLO_READ_DISK_MAGIC, RAVLO_STATE_ANY, "ravlo_read_disk_gname");
    ravlo_read_disk *a = ravlo_read_disk_cast(_a);
    // A null lookup may be installed and means that no id has a name.
    return a->gname_lookup != nullptr ? a->gname_lookup(a->gname_lookup_data, gid) : nullptr;
}

const char *ravlo_read_disk_uname(struct ravlo *_a, int64_t uid)
{
    __ravlo_check_magic(_a, RAVLO_READ_DISK_MAGIC, RAVLO_STATE_ANY, "ravlo_read_disk_uname");
    ravlo_read_disk *a = ravlo_read_disk_cast(_a);
    return a->uname_lookup != nullptr ? a->uname_lookup(a->uname_lookup_data, uid) : nullptr;
}

} // extern "C"
