// The ten-character permission string of verbose listings, plus the marker
// for an ACL beyond the mode.
#include <cstring>

#include "core/ravlo_entry_private.h"

namespace {

char type_character(const ravlo_entry *entry)
{
    switch (entry->mode & RAVLO_IFMT) {
    case RAVLO_IFIFO:
        return 'p';
    case RAVLO_IFCHR:
        return 'c';
    case RAVLO_IFDIR:
        return 'd';
    case RAVLO_IFBLK:
        return 'b';
    case RAVLO_IFREG:
        return '-';
    case RAVLO_IFLNK:
        return 'l';
    case RAVLO_IFSOCK:
        return 's';
    default:
        // A tar hard-link member has no type of its own.
        return (entry->set_flags & ENTRY_HAS_HARDLINK) ? 'h' : '?';
    }
}

constexpr mode_t PERMISSION_BITS[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};

} // namespace

const char *ravlo_entry_strmode(struct ravlo_entry *entry)
{
    char *s = entry->mode_string;
    memcpy(s, "?rwxrwxrwx ", 12);
    const mode_t mode = entry->mode;
    s[0] = type_character(entry);
    for (int i = 0; i < 9; ++i)
        if (!(mode & PERMISSION_BITS[i]))
            s[i + 1] = '-';
    if (mode & 04000)
        s[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000)
        s[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000)
        s[9] = (mode & 0001) ? 't' : 'T';
    if (ravlo_entry_acl_count(entry, RAVLO_ACL_TYPE_ACCESS) != 0)
        s[10] = '+';
    return s;
}
