// Fills an entry from the platform's file-status record.
#include <cstdint>
#include <sys/stat.h>

#include "core/ravlo_entry_private.h"

namespace {

// The entry's link count is 32 bits wide and this platform's is 64: a count
// beyond the field is clamped, so it never wraps to a small (or zero) count
// that would make the link resolver misjudge the file.
unsigned int clamp_link_count(nlink_t n)
{
    return n > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(n);
}

} // namespace

void ravlo_entry_copy_stat(struct ravlo_entry *entry, const struct stat *st)
{
    ravlo_entry_set_atime(entry, st->st_atim.tv_sec, st->st_atim.tv_nsec);
    ravlo_entry_set_ctime(entry, st->st_ctim.tv_sec, st->st_ctim.tv_nsec);
    ravlo_entry_set_mtime(entry, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    ravlo_entry_set_dev(entry, st->st_dev);
    ravlo_entry_set_gid(entry, st->st_gid);
    ravlo_entry_set_uid(entry, st->st_uid);
    ravlo_entry_set_ino64(entry, static_cast<int64_t>(st->st_ino));
    ravlo_entry_set_nlink(entry, clamp_link_count(st->st_nlink));
    ravlo_entry_set_rdev(entry, st->st_rdev);
    ravlo_entry_set_size(entry, static_cast<int64_t>(st->st_size));
    ravlo_entry_set_mode(entry, st->st_mode);
}
