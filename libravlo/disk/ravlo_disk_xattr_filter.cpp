// The attribute-name filter of the disk reader and writer.
#include <cerrno>
#include <cstring>
#include <fnmatch.h>
#include <new>

#include "core/ravlo_private.h"
#include "disk/ravlo_disk_xattr_filter.h"

namespace {

// Decides by name whether an extended attribute passes, and builds the pattern lists behind that
// decision. __ravlo_xattr_filter_add appends to the include or exclude list of a filter it creates
// through the caller's pointer, and __ravlo_xattr_admitted tests a name against both lists with
// fnmatch. Excludes are tested last, so they override a matching include.
bool matches_any(const std::vector<std::string> &patterns, const char *name)
{
    for (const std::string &p : patterns)
        if (fnmatch(p.c_str(), name, 0) == 0)
            return true;
    return false;
}

} // namespace

bool __ravlo_xattr_admitted(const xattr_name_filter *filter, const char *name, xattr_use use)
{
    // One include pattern replaces the restore default entirely: with only "security.*" included,
    // "security.selinux" passes on restore and "user.note" does not.
    if (filter != nullptr && !filter->include.empty()) {
        if (!matches_any(filter->include, name))
            return false;
    } else if (use == xattr_use::restore && strncmp(name, "user.", 5) != 0) {
        return false;
    }
    return filter == nullptr || !matches_any(filter->exclude, name);
}

int __ravlo_xattr_filter_add(struct ravlo *a, xattr_name_filter **filter, int kind,
                             const char *pattern)
{
    if (pattern == nullptr || *pattern == '\0' ||
        (kind != RAVLO_XATTR_INCLUDE && kind != RAVLO_XATTR_EXCLUDE))
        return ravlo_fail(a, RAVLO_FAILED, RAVLO_ERRNO_PROGRAMMER,
                          "Invalid extended-attribute pattern");
    if (*filter == nullptr) {
        *filter = new (std::nothrow) xattr_name_filter;
        if (*filter == nullptr)
            return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "Out of memory");
    }
    (kind == RAVLO_XATTR_INCLUDE ? (*filter)->include : (*filter)->exclude).emplace_back(pattern);
    return RAVLO_OK;
}
