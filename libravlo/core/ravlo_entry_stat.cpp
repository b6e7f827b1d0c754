// Builds the platform file-status record of an entry on demand and keeps it
// until a numeric field changes.
#include <cstdlib>
#include <sys/stat.h>

#include "core/ravlo_entry_private.h"

// The entry stores the traditional Unix type values; this platform uses the
// same ones, so the mode passes through unchanged.
static_assert(S_IFMT == RAVLO_IFMT && S_IFREG == RAVLO_IFREG && S_IFDIR == RAVLO_IFDIR &&
                  S_IFLNK == RAVLO_IFLNK && S_IFCHR == RAVLO_IFCHR && S_IFBLK == RAVLO_IFBLK &&
                  S_IFIFO == RAVLO_IFIFO && S_IFSOCK == RAVLO_IFSOCK,
              "platform file types differ from the traditional values");

const struct stat *ravlo_entry_stat(struct ravlo_entry *entry)
{
    if (entry->stat_cache == nullptr) {
        entry->stat_cache = static_cast<struct stat *>(calloc(1, sizeof(struct stat)));
        if (entry->stat_cache == nullptr)
            return nullptr;
        entry->stat_valid = 0;
    }
    if (entry->stat_valid)
        return entry->stat_cache;

    struct stat *st = entry->stat_cache;
    st->st_atim.tv_sec = static_cast<time_t>(entry->atime);
    st->st_atim.tv_nsec = static_cast<long>(entry->atime_nsec);
    st->st_ctim.tv_sec = static_cast<time_t>(entry->ctime);
    st->st_ctim.tv_nsec = static_cast<long>(entry->ctime_nsec);
    st->st_mtim.tv_sec = static_cast<time_t>(entry->mtime);
    st->st_mtim.tv_nsec = static_cast<long>(entry->mtime_nsec);
    st->st_dev = ravlo_entry_dev(entry);
    st->st_gid = entry->gid;
    st->st_uid = entry->uid;
    st->st_ino = static_cast<ino_t>(entry->ino);
    st->st_nlink = static_cast<nlink_t>(entry->nlink);
    st->st_rdev = ravlo_entry_rdev(entry);
    st->st_size = static_cast<off_t>(entry->size);
    st->st_mode = entry->mode;

    entry->stat_valid = 1;
    return st;
}
