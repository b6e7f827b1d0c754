// Describes a file that exists on disk as an entry: its status, the names of
// its owner and group, its symbolic-link target, its ACLs and extended
// attributes.
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ravlo_owners.h"
#include "disk/ravlo_read_disk_private.h"
#include "libravlo/ravlo_entry.h"

namespace {

// A link target is at most a few KiB on every file system we know of; the
// bound only keeps a lying file system from making us grow forever.
constexpr size_t max_link_target = size_t{1} << 20;

// Reads the whole link text. The buffer is sized from the link's status and
// grown while readlink fills it completely, so a long target (or one whose
// file system reports a size of 0) is never cut short.
int read_link_target(ravlo_read_disk *a, struct ravlo_entry *entry, const char *path,
                     const struct stat *st)
{
    size_t size = st->st_size > 0 ? static_cast<size_t>(st->st_size) + 1 : 1025;
    if (size > max_link_target)
        size = max_link_target;
    for (;;) {
        // readlink fills the buffer afresh, so a larger one need not keep
        // what the smaller one held.
        malloc_ptr<char[]> buffer = malloc_array<char>(size);
        if (buffer == nullptr)
            return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Out of memory");
        ssize_t n = readlink(path, buffer.get(), size);
        if (n < 0)
            return ravlo_fail(&a->archive, RAVLO_FAILED, errno, "Couldn't read link data");
        if (static_cast<size_t>(n) < size) {
            buffer[n] = '\0';
            ravlo_entry_copy_symlink(entry, buffer.get());
            return RAVLO_OK;
        }
        if (size >= max_link_target)
            return ravlo_fail(&a->archive, RAVLO_FAILED, ENAMETOOLONG, "Couldn't read link data");
        size = size * 2 > max_link_target ? max_link_target : size * 2;
    }
}

} // namespace

extern "C" int ravlo_read_disk_entry_from_file(struct ravlo *_a, struct ravlo_entry *entry,
                                               int fd, const struct stat *st)
{
    __ravlo_check_magic(_a, RAVLO_READ_DISK_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_read_disk_entry_from_file");
    ravlo_read_disk *a = ravlo_read_disk_cast(_a);
    ravlo_clear_error(_a);

    const char *path = ravlo_entry_sourcepath(entry);
    if (path == nullptr)
        path = ravlo_entry_pathname(entry);

    struct stat fetched;
    if (st == nullptr) {
        if (fd >= 0) {
            if (fstat(fd, &fetched) != 0)
                return ravlo_fail(_a, RAVLO_FAILED, errno, "Can't fstat");
        } else {
            if (path == nullptr)
                return ravlo_fail(_a, RAVLO_FAILED, RAVLO_ERRNO_PROGRAMMER,
                                  "Entry has no path to read");
            int r = a->link_following ? stat(path, &fetched) : lstat(path, &fetched);
            if (r != 0)
                return ravlo_fail(_a, RAVLO_FAILED, errno, "Can't lstat %s", path);
        }
        st = &fetched;
    }

    ravlo_entry_copy_stat(entry, st);

    if (const char *name = ravlo_read_disk_uname(_a, ravlo_entry_uid(entry)); name != nullptr)
        ravlo_entry_copy_uname(entry, name);
    if (const char *name = ravlo_read_disk_gname(_a, ravlo_entry_gid(entry)); name != nullptr)
        ravlo_entry_copy_gname(entry, name);

    if (S_ISLNK(st->st_mode)) {
        if (path == nullptr)
            return ravlo_fail(_a, RAVLO_FAILED, RAVLO_ERRNO_PROGRAMMER, "Couldn't read link data");
        int r = read_link_target(a, entry, path, st);
        if (r != RAVLO_OK)
            return r;
    }

    return __ravlo_read_disk_xattrs_acls(a, entry, fd, path, st);
}
