// Which extended attributes the disk reader archives and the disk writer
// restores: glob patterns on the attribute names, with the defaults that
// keep extraction of a foreign archive from granting privileges.
#ifndef RAVLO_DISK_XATTR_FILTER_H_INCLUDED
#define RAVLO_DISK_XATTR_FILTER_H_INCLUDED

#include <string>
#include <vector>

struct ravlo;

struct xattr_name_filter {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
};

enum class xattr_use { archive, restore };

// An attribute passes when it matches an include pattern, or when there is
// none: always for archiving, and only in the user namespace for restoring
// (security.* and trusted.* carry file capabilities and labels, and
// system.* the ACLs, which have their own option); and it matches no
// exclude pattern. A filter of none has no patterns.
bool __ravlo_xattr_admitted(const xattr_name_filter *, const char *name, xattr_use);

// Adds a pattern (RAVLO_XATTR_INCLUDE or RAVLO_XATTR_EXCLUDE) to the filter
// made on first use. RAVLO_OK, or RAVLO_FATAL (out of memory) or RAVLO_FAILED
// (a bad kind or no pattern) with the error set in `a`.
int __ravlo_xattr_filter_add(struct ravlo *a, xattr_name_filter **filter, int kind,
                             const char *pattern);

#endif
