// POSIX ACLs between entries and the file system (libacl): what the disk
// reader finds on a file becomes entry nodes, and an entry's nodes become the
// ACL that the disk writer sets.
#ifndef RAVLO_DISK_ACL_H_INCLUDED
#define RAVLO_DISK_ACL_H_INCLUDED

#include <sys/acl.h>
#include <sys/types.h>
#include <type_traits>

#include "core/ravlo_owners.h"

using unique_acl = c_owner<std::remove_pointer_t<acl_t>, acl_free>;

// Adds the entries of `acl` (RAVLO_ACL_TYPE_ACCESS or _DEFAULT) to `entry`,
// with the names the disk reader `names_from` gives for the ids of named
// entries. An access ACL that says no more than the mode adds nothing; one
// that does leaves the owner and other entries to the mode, and gives the
// mode's group bits what the owning group is granted: its entry limited by
// the mask, as the file system applies it. So a reader that knows nothing
// of ACLs never grants that group more than the file did.
void __ravlo_acl_to_entry(struct ravlo *names_from, acl_t acl, int type,
                          struct ravlo_entry *entry);

// The ids of named entries on this system, from their names (or the
// archive's ids when a name is unknown), through the disk writer's lookups.
struct acl_id_lookups {
    ravlo_disk_lookup_callback *user;
    void *user_data;
    ravlo_disk_lookup_callback *group;
    void *group_data;
};

// The ACL of `type` that the entry describes; for the access type, the
// owner, group and other entries come from `mode`. None, with `*problem`
// set, when the entry's nodes make no valid ACL (or memory is short).
unique_acl __ravlo_acl_from_entry(struct ravlo_entry *entry, int type, mode_t mode,
                                  const acl_id_lookups &ids, const char **problem);

// The permissions of the ACL's mask entry, or -1 when it has none.
int __ravlo_acl_mask(acl_t acl);

#endif
