// The disk-writer handle: its fields, its fix-up records and the helpers
// that entry creation (ravlo_write_disk.cpp) shares with metadata restore and
// the close-time fix-ups (ravlo_write_disk_metadata.cpp).
#ifndef RAVLO_WRITE_DISK_PRIVATE_H_INCLUDED
#define RAVLO_WRITE_DISK_PRIVATE_H_INCLUDED

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/ravlo_owners.h"
#include "core/ravlo_private.h"

struct xattr_name_filter;

// Work bits. Owner, times, ACL, file flags and extended attributes reuse the
// option values; the mode work uses high bits.
constexpr int PENDING_OWNER = RAVLO_DISK_OWNER;
constexpr int PENDING_TIMES = RAVLO_DISK_TIME;
constexpr int PENDING_ACL = RAVLO_DISK_ACL;
constexpr int PENDING_FFLAGS = RAVLO_DISK_FFLAGS;
constexpr int PENDING_XATTR = RAVLO_DISK_XATTR;
constexpr int PENDING_MODE_FORCE = 0x40000000;
constexpr int PENDING_MODE_BASE = 0x20000000;
constexpr int PENDING_SUID = 0x10000000;
constexpr int PENDING_SUID_CHECK = 0x08000000;
constexpr int PENDING_SGID = 0x04000000;
constexpr int PENDING_SGID_CHECK = 0x02000000;
constexpr int PENDING_MODE = 0x34000000;

// The system's path limit as this writer sees it: longer paths are reached
// by changing directory step by step.
constexpr size_t DISK_PATH_LIMIT = 1024;

// Directory work postponed to close. `dev`/`ino` identify the directory the
// writer created or found, so that close never applies the work to whatever
// may have taken its name since (a symbolic link, another directory).
struct fixup_entry {
    fixup_entry *next;
    mode_t mode;
    int64_t atime;
    int64_t birthtime;
    int64_t mtime;
    unsigned long atime_nsec;
    unsigned long birthtime_nsec;
    unsigned long mtime_nsec;
    unsigned long file_flags;
    int work;
    bool identity_known;
    dev_t dev;
    ino_t ino;
    char *path; // relative to the directory the handle started in
};

struct ravlo_write_disk {
    struct ravlo archive; // head; magic RAVLO_WRITE_DISK_MAGIC

    mode_t saved_umask; // the process umask, taken once when the handle is made
    fixup_entry *fixups;
    fixup_entry *entry_fixup;
    uid_t euid;
    gid_t egid;
    dev_t skip_file_dev;
    int64_t skip_file_ino;
    time_t start_time;
    ravlo_disk_lookup_callback *group_lookup;
    ravlo_disk_lookup_cleanup *group_lookup_free;
    void *group_lookup_data;
    ravlo_disk_lookup_callback *user_lookup;
    ravlo_disk_lookup_cleanup *user_lookup_free;
    void *user_lookup_data;
    ravlo_string link_safe_path;
    struct stat disk_stat;
    struct stat *disk_stat_valid; // none while the cache is stale
    struct ravlo_entry *entry;
    char *target_path;
    ravlo_string target_path_buffer;
    int pending;
    int postponed;
    int options;
    int fd;
    int64_t write_offset;
    int64_t fd_position;
    bool data_write_failed; // a data write of this entry failed
    // How far this entry's data reached: the end of the furthest block
    // received, or the end a block of no bytes marked (a trailing hole).
    // Only that much of the file is backed by the archive.
    int64_t data_end;
    int64_t declared_size;
    int saved_cwd_fd;
    mode_t target_mode;
    int64_t target_uid;
    int64_t target_gid;

    // Identity of the directory this entry created or kept, for its fix-up.
    bool created_identity_known;
    dev_t created_dev;
    ino_t created_ino;
    gid_t created_gid;
    bool created_new_file; // this entry's regular file was made by open()

    // The group of the last directory entry finished (a path from the start
    // directory), while nothing has been removed since: the group a new
    // file inside it gets is then known without looking.
    ravlo_string owner_dir;
    gid_t owner_dir_gid;
    bool owner_dir_known;

    xattr_name_filter *xattr_filter; // none: only user.* is restored
    // A file system that refuses ACLs or attributes has been reported once.
    bool acl_refusal_warned;
    bool xattr_refusal_warned;
};

inline ravlo_write_disk *ravlo_write_disk_cast(struct ravlo *a)
{
    return reinterpret_cast<ravlo_write_disk *>(a);
}

// A path split into a directory descriptor and a name for the *at() calls.
// Paths within the system's limit resolve from the current directory; longer
// ones are walked element by element (never following a symbolic link when
// `nofollow` is set) to their parent directory.
struct path_at {
    unique_fd dir_fd;
    int dirfd = AT_FDCWD;
    const char *name = nullptr;
    int error = 0; // errno of a failed walk
    char name_buffer[256];
};
bool __ravlo_write_disk_resolve(path_at *out, const char *path, bool nofollow);

// Replaces any earlier message (the handle's formatter appends) and returns
// the status, so a failure never reads as a run-on of an earlier notice.
// A checked printf-style function rather than a template, so every message
// and its arguments are verified at the call.
__attribute__((format(printf, 4, 5))) inline int disk_fail(ravlo_write_disk *a, int status,
                                                           int error_number, const char *format,
                                                           ...)
{
    ravlo_clear_error(&a->archive);
    va_list ap;
    va_start(ap, format);
    __ravlo_set_error_v(&a->archive, error_number, format, ap);
    va_end(ap);
    return status;
}

int _ravlo_write_disk_lazy_stat(ravlo_write_disk *);
// Forget the last path that passed the symbolic-link check: the file system
// changed in a way that may have put a link where a directory was.
inline void __ravlo_write_disk_forget_safe_path(ravlo_write_disk *a)
{
    ravlo_string_reset(&a->link_safe_path);
    a->owner_dir_known = false;
}

// ACLs and extended attributes of the current entry, at finish.
int __ravlo_write_disk_set_acls(ravlo_write_disk *);
int __ravlo_write_disk_set_xattrs(ravlo_write_disk *);

fixup_entry *__ravlo_write_disk_new_fixup(ravlo_write_disk *, const char *path);
int __ravlo_write_disk_finish_entry(struct ravlo *);
int __ravlo_write_disk_close(struct ravlo *);
int __ravlo_write_disk_free(struct ravlo *);

#endif
