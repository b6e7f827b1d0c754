// ravtape's writing modes: create (-c), append (-r) and update (-u). All
// three end in write_archive(), which walks the named files, describes each
// with the disk reader, passes it through the hard-link resolver and writes
// it with its data; "@archive" operands copy another archive's members.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "libravlo/core/ravlo_owners.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "libravlo_fe/ravfe.h"
#include "auto_compress.h"
#include "create_options.h"
#include "prefetch.h"
#include "progress.h"
#include "ravtape.h"
#include "tree.h"

// Update mode's record of the members already in the archive: the
// modification time of the last member of each name. Names are looked up
// by their pathcmp_key, so that the spellings tar takes for one name ("./a"
// and "a", "dir/" and "dir") find one record, and an update against a large
// archive costs one lookup per file.
struct visited_dir {
    struct member_time {
        int64_t sec;
        long nsec;
    };
    std::unordered_map<std::string, member_time> members;
};

// A regular file opened by the walk before its status was taken: one system
// call fewer than an lstat and an open, and the attributes and the data are
// then read through the descriptor.
struct listed_source {
    unique_fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
};

namespace {

// How a file is opened for its data: a FIFO put in place of it cannot block
// the open, nor a terminal become the controlling one.
constexpr int source_open_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The disk reader's options that leave out extended attributes and ACLs.
constexpr int no_attributes = RAVLO_READ_DISK_NO_ACL | RAVLO_READ_DISK_NO_XATTR;

// Whether the entry describes the file (dev, ino).
bool describes(struct ravlo_entry *entry, dev_t dev, ino_t ino)
{
    return dev == ravlo_entry_dev(entry) && static_cast<int64_t>(ino) == ravlo_entry_ino64(entry);
}

// File data is read in pieces that stay in the core's cache while the
// writer passes them on: a piece the kernel has just copied in is still warm
// when its blocks are written out (a 512 KiB piece, beyond a typical L2,
// made every block written afterwards a cache miss; a pipe sink measured
// 1.6x GNU tar with it). The writer's sinks gather blocks on their own.
constexpr size_t copy_buffer_size = 64 * 1024;
constexpr size_t default_block_bytes = RAVLO_DEFAULT_BYTES_PER_BLOCK;

// How writing goes on after one name, one entry or one inserted archive.
enum class step {
    go_on,
    stop_names,     // no further names; the archive is sound and is closed
    archive_failed, // the write handle failed: nothing more can be written
};

// Fatal for the archive: the write handle can take nothing more.
step archive_failed(struct ravtape *t)
{
    t->exit_status = 1;
    return step::archive_failed;
}

const char *source_path_of(struct ravlo_entry *entry)
{
    const char *p = ravlo_entry_sourcepath(entry);
    return p != nullptr ? p : ravlo_entry_pathname(entry);
}

// ---- Progress report --------------------------------------------------

void report_write(struct ravtape *t, struct ravlo *a, struct ravlo_entry *entry,
                  int64_t progress)
{
    progress_erase(t->progress);
    if (t->verbose)
        fprintf(stderr, "\n");
    int64_t comp = ravlo_position_compressed(a);
    int64_t uncomp = ravlo_position_uncompressed(a);
    fprintf(stderr, "In: %d files, %s bytes;", ravlo_file_count(a), tar_i64toa(uncomp));
    int ratio = uncomp > 0 ? static_cast<int>((uncomp - comp) * 100 / uncomp) : 0;
    fprintf(stderr, " Out: %s bytes, compression %d%%\n", tar_i64toa(comp), ratio);
    safe_fprintf(stderr, "Current: %s (%s", ravlo_entry_pathname(entry), tar_i64toa(progress));
    fprintf(stderr, "/%s bytes)\n", tar_i64toa(ravlo_entry_size(entry)));
}

// ---- Time filters -----------------------------------------------------

bool later_than(int64_t sec, long nsec, int64_t ref_sec, long ref_nsec)
{
    return sec > ref_sec || (sec == ref_sec && nsec > ref_nsec);
}

// Whether a file's modification time is later than a member's, compared at
// the resolution the member carries: a member stored without a sub-second
// part (ustar, GNU, a pax time without a fraction) holds whole seconds, so
// the file's fraction must not make it look newer, or every update would
// add every file again; a stored fraction counts to its last non-zero
// decimal digit.
bool later_than_member(const struct timespec &file, const visited_dir::member_time &member)
{
    constexpr long second = 1000000000;
    long unit = second;
    if (member.nsec != 0) {
        unit = 1;
        while (unit < second && member.nsec % (unit * 10) == 0)
            unit *= 10;
    }
    const long file_nsec = file.tv_nsec - file.tv_nsec % unit;
    return later_than(file.tv_sec, file_nsec, member.sec, member.nsec % second);
}

// The --newer bounds.
bool within_time_bounds(struct ravtape *t, const struct stat *st)
{
    if (t->newer_ctime_set &&
        !later_than(st->st_ctim.tv_sec, st->st_ctim.tv_nsec, t->newer_ctime_sec,
                    t->newer_ctime_nsec))
        return false;
    if (t->newer_mtime_set &&
        !later_than(st->st_mtim.tv_sec, st->st_mtim.tv_nsec, t->newer_mtime_sec,
                    t->newer_mtime_nsec))
        return false;
    return true;
}

// Update mode: a name the archive holds passes only when the file is newer
// than its last member; one it does not hold always passes.
bool newer_than_archived(struct ravtape *t, const char *path, const struct stat *st)
{
    if (t->visited_dirs == nullptr)
        return true;
    const auto &members = t->visited_dirs->members;
    auto found = members.find(pathcmp_key(path));
    return found == members.end() || later_than_member(st->st_mtim, found->second);
}

// Opens the current name when the directory listed it as a regular file
// and takes its status from the descriptor. False (nothing changed) when it
// cannot be opened or is not a regular file after all: the name then goes
// the usual way, whose lstat and open report what is wrong.
bool open_listed_file(struct tree *tree, listed_source *listed)
{
    unique_fd fd(open(tree_current_access_path(tree), source_open_flags | O_NOFOLLOW));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    tree_set_current_lstat(tree, &st);
    listed->fd = std::move(fd);
    listed->dev = st.st_dev;
    listed->ino = st.st_ino;
    return true;
}

// Ends the offer of the walk's open (or read-ahead) file when the name is
// done with.
struct listed_source_offer {
    struct ravtape *t;
    ~listed_source_offer()
    {
        t->listed_source = nullptr;
        t->prefetched = nullptr;
    }
};

// Files are read ahead of the walk unless the run may pass over a regular
// file it has listed (by its times, a pattern, a rename to nothing, an
// answer, an earlier member), which it must not read, or over a directory
// (it stays on one file system, or does not recurse), or follows links, or
// sorts the names (the read-ahead takes them in the directory's order), or
// was asked to keep to one thread, or has but one processor.
std::unique_ptr<prefetch_team> make_prefetch(const struct ravtape *t)
{
    if (t->follow_links == 'L' || t->sort_order != TREE_ORDER_NONE ||
        t->visited_dirs != nullptr || t->newer_ctime_set || t->newer_mtime_set ||
        t->matcher != nullptr || t->substitutions != nullptr || t->opt_interactive ||
        t->opt_one_file_system || t->opt_no_recursion || t->threads == 1)
        return nullptr;
    // Two threads read faster than the writer writes what they read; the
    // writer keeps a processor of its own.
    static const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (processors < 2)
        return nullptr;
    return std::make_unique<prefetch_team>((t->read_disk_options & no_attributes) !=
                                               no_attributes,
                                           processors >= 3 ? 2 : 1);
}

// Takes the current name's file from the read-ahead, when it has it, with
// the status it was read under.
bool take_prefetched(prefetch_team *prefetch, struct tree *tree, prefetched_file *out)
{
    if (prefetch == nullptr || !prefetch->started())
        return false;
    // A listed name's access path is the name its directory lists.
    if (!prefetch->take(tree_current_access_path(tree), tree_current_listed_ino(tree), out))
        return false;
    tree_set_current_lstat(tree, &out->before);
    return true;
}

// Whether the name a member is stored under may differ from the walker's
// name for it (see edit_pathname).
bool stored_name_may_differ(const struct ravtape *t, const char *path)
{
    bool only_separators;
    return t->substitutions != nullptr || path[0] == '/' ||
           (!t->opt_absolute_paths && ravfe_skip_absolute_prefix(path, &only_separators) != path);
}

bool new_enough(struct ravtape *t, const char *path, const struct stat *st)
{
    return within_time_bounds(t, st) && newer_than_archived(t, path, st);
}

// ---- Update-mode bookkeeping ------------------------------------------

// The last member of a name wins: it is the one extraction leaves behind.
void add_dir_list(struct ravtape *t, const char *path, int64_t mtime_sec, long mtime_nsec)
{
    t->visited_dirs->members.insert_or_assign(pathcmp_key(path),
                                              visited_dir::member_time{mtime_sec, mtime_nsec});
}

// ---- Writing one entry and its data -----------------------------------

// Copies a file's data; false when the write handle failed. A read error is
// reported with the file's name and fails the run; the format writer pads
// the member to the size in its header, so the archive stays readable. So
// does a file that shrank, and one that grew is cut at that size: either
// is reported and fails the run, since the member is not the file.
// Passes one piece of a file's data to the archive; false when the write
// handle failed. `*cut_off` when the writer took less: the file outgrew its
// header.
bool write_piece(struct ravtape *t, struct ravlo *a, struct ravlo_entry *entry, const char *bytes,
                 size_t length, int64_t *progress, bool *cut_off)
{
    if (need_report())
        report_write(t, a, entry, *progress);
    ssize_t written = ravlo_write_data(a, bytes, length);
    if (written < 0) {
        ravfe_warnc(0, "%s", ravfe_library_message(a).c_str());
        return false;
    }
    *progress += written;
    progress_update(t->progress, ravlo_position_compressed(a));
    *cut_off = static_cast<size_t>(written) < length;
    return true;
}

bool write_file_data(struct ravtape *t, struct ravlo *a, struct ravlo_entry *entry, int fd)
{
    const int64_t expected = ravlo_entry_size(entry);
    int64_t progress = 0;
    bool cut_off = false;
    for (;;) {
        ssize_t bytes_read = read(fd, t->copy_buffer, copy_buffer_size);
        if (bytes_read < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            if (t->verbose)
                fprintf(stderr, "\n");
            ravfe_warnc(error, "%s: Read error",
                        ravfe_escaped(ravlo_entry_pathname(entry)).c_str());
            t->exit_status = 1;
            return true;
        }
        if (bytes_read == 0)
            break;
        if (!write_piece(t, a, entry, t->copy_buffer, static_cast<size_t>(bytes_read), &progress,
                         &cut_off))
            return false;
        if (cut_off)
            break;
        // A short read of a regular file is its end; when that end is where
        // the header said, the read that would return 0 can be saved. A file
        // that grew shows itself by a read that is not short, or by its
        // status afterwards.
        if (static_cast<size_t>(bytes_read) < copy_buffer_size && progress >= expected)
            break;
    }
    if (ravfe_report_file_change(entry, ravlo_entry_pathname(entry), fd, progress, cut_off, true,
                                 t->verbose != 0))
        t->exit_status = 1;
    return true;
}

// Copies a file's data read ahead of the walk; the same reports as
// write_file_data, the change checked against the status taken after the
// read.
bool write_prefetched_data(struct ravtape *t, struct ravlo *a, struct ravlo_entry *entry,
                           const prefetched_file &file)
{
    int64_t progress = 0;
    bool cut_off = false;
    for (size_t at = 0; at < file.length && !cut_off;) {
        const size_t piece = std::min(file.length - at, copy_buffer_size);
        if (!write_piece(t, a, entry, file.data.get() + at, piece, &progress, &cut_off))
            return false;
        at += piece;
    }
    if (ravfe_report_file_change_after(entry, ravlo_entry_pathname(entry), &file.after, progress,
                                       cut_off, true, t->verbose != 0))
        t->exit_status = 1;
    return true;
}

// Whether the entry describes the file read ahead for it.
const prefetched_file *prefetched_for(const struct ravtape *t, struct ravlo_entry *entry)
{
    const prefetched_file *p = t->prefetched;
    return p != nullptr && describes(entry, p->before.st_dev, p->before.st_ino) ? p : nullptr;
}

// What opening an entry's source file came to.
enum class source_open {
    opened,
    failed,  // errno says why
    swapped, // the name no longer leads to the file the entry describes
};

// The file opened must be the very file whose status the entry holds: a
// name swapped for a symbolic link (or anything else) between the status
// and the open is not archived through the swap. Links are followed only
// when the run follows them, and then only to the same file; a FIFO put in
// place of the file cannot block the open.
source_open open_entry_source(struct ravtape *t, struct ravlo_entry *entry, unique_fd *file)
{
    // The entry's status came from this very descriptor.
    if (listed_source *listed = t->listed_source;
        listed != nullptr && listed->fd && describes(entry, listed->dev, listed->ino)) {
        *file = std::move(listed->fd);
        return source_open::opened;
    }
    const char *path = source_path_of(entry);
    unique_fd fd(open(path, source_open_flags | O_NOFOLLOW));
    if (!fd && errno == ELOOP && t->follow_links != 0)
        fd.reset(open(path, source_open_flags));
    if (!fd)
        return errno == ELOOP ? source_open::swapped : source_open::failed;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !describes(entry, st.st_dev, st.st_ino) ||
        (st.st_mode & S_IFMT) != (ravlo_entry_mode(entry) & S_IFMT))
        return source_open::swapped;
    // O_NONBLOCK stays set: it means nothing for the regular file this is.
    *file = std::move(fd);
    return source_open::opened;
}

// A refused entry is missing from the archive, which is a failure, whether
// it came from the disk or from another archive; the archive itself is left
// out by design (its refusal carries no error number) and is only reported.
void note_refused_header(struct ravtape *t, struct ravlo *a, int status)
{
    if (status < RAVLO_WARN && ravlo_errno(a) != 0)
        t->exit_status = 1;
}

// Writes one entry and its file's data; false when the write handle failed.
bool write_entry_backend(struct ravtape *t, struct ravlo *a, struct ravlo_entry *entry)
{
    unique_fd file;
    const prefetched_file *read_ahead = prefetched_for(t, entry);
    if (ravlo_entry_size(entry) > 0 && read_ahead == nullptr) {
        const source_open opened = open_entry_source(t, entry, &file);
        const int error = errno;
        if (opened == source_open::swapped) {
            if (t->verbose)
                fprintf(stderr, ": file changed before it could be read; not archived");
            else
                ravfe_warnc(0, "%s: file changed before it could be read; not archived",
                            ravfe_escaped(ravlo_entry_pathname(entry)).c_str());
            t->exit_status = 1;
            return true;
        }
        if (opened == source_open::failed) {
            if (t->verbose)
                fprintf(stderr, ": %s", strerror(error));
            else
                ravfe_warnc(error, "%s: could not open file",
                            ravfe_escaped(ravlo_entry_pathname(entry)).c_str());
            t->exit_status = 1;
            return true;
        }
    }

    // The header gets what --mtime and the other create options make of the
    // entry; the check for a file that changed while read compares with the
    // time that was read.
    const int64_t read_mtime = ravlo_entry_mtime(entry);
    const long read_mtime_nsec = ravlo_entry_mtime_nsec(entry);
    apply_create_options(t, entry);
    int r = ravlo_write_header(a, entry);
    ravlo_entry_set_mtime(entry, static_cast<time_t>(read_mtime), read_mtime_nsec);
    if (r != RAVLO_OK) {
        if (t->verbose)
            fprintf(stderr, ": %s", ravfe_library_message(a).c_str());
        else
            ravfe_warnc(0, "%s: %s", ravfe_escaped(ravlo_entry_pathname(entry)).c_str(),
                        ravfe_library_message(a).c_str());
    }
    if (r == RAVLO_FATAL) {
        t->exit_status = 1;
        return false;
    }
    note_refused_header(t, a, r);

    if (r >= RAVLO_WARN && ravlo_entry_size(entry) > 0 &&
        ((read_ahead != nullptr && !write_prefetched_data(t, a, entry, *read_ahead)) ||
         (file && !write_file_data(t, a, entry, file.get())))) {
        t->exit_status = 1;
        return false;
    }
    return true;
}

// The entry through the hard-link resolver, then what it gives back; false
// when the write handle failed.
bool write_linkified(struct ravtape *t, struct ravlo *a, struct ravlo_entry **entry)
{
    struct ravlo_entry *spare = nullptr;
    ravlo_entry_linkify(t->link_resolver, entry, &spare);
    bool ok = true;
    if (*entry != nullptr) {
        ok = write_entry_backend(t, a, *entry);
        ravlo_entry_free(*entry);
        *entry = nullptr;
    }
    if (spare != nullptr) {
        if (ok)
            ok = write_entry_backend(t, a, spare);
        ravlo_entry_free(spare);
    }
    return ok;
}

// The new-cpio layout holds a multiply-linked file back until its last name
// is met, and writes it at the end of the run when some names never are. By
// then the walker's relative access path means nothing, so such entries
// carry a path that holds from anywhere.
bool may_be_held_back(struct ravlo *a, struct ravlo_entry *entry)
{
    int format = ravlo_format(a);
    return (format == RAVLO_FORMAT_CPIO_SVR4_NOCRC || format == RAVLO_FORMAT_CPIO_SVR4_CRC) &&
           ravlo_entry_filetype(entry) == RAVLO_IFREG && ravlo_entry_nlink(entry) > 1;
}

void make_source_path_absolute(struct ravlo_entry *entry, const char *access_path)
{
    if (access_path[0] == '/')
        return;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return;
    std::string full = cwd;
    if (full.back() != '/')
        full += '/';
    full += access_path;
    ravlo_entry_copy_sourcepath(entry, full.c_str());
}

// ---- One operand and everything below it ------------------------------

void descend_into(struct tree *tree, const char *name)
{
    if (tree_descend(tree) == TREE_DESCEND_LOOP)
        ravfe_warnc(0, "%s: Directory is already being archived; not descending",
                    ravfe_escaped(name).c_str());
}

step write_hierarchy(struct ravtape *t, struct ravlo *a, const char *path)
{
    char symlink_mode = t->follow_links;
    struct tree *tree = tree_open(path);
    if (tree == nullptr) {
        ravfe_warnc(errno, "%s: Cannot open", ravfe_escaped(path).c_str());
        t->exit_status = 1;
        return step::go_on;
    }
    tree_set_order(tree, t->sort_order);
    step result = step::go_on;
    // Started once the walk has entered the operand, a directory.
    const std::unique_ptr<prefetch_team> prefetch = make_prefetch(t);

    bool first = true;
    dev_t first_dev = 0;
    for (int r; (r = tree_next(tree)) != 0;) {
        const char *name = tree_current_path(tree);
        if (r == TREE_VISIT_FATAL) {
            // The walk cannot go on, but what is written stays a whole
            // archive: it is closed like any other.
            ravfe_warnc(tree_errno(tree), "%s: Unable to continue traversing directory tree",
                        ravfe_escaped(name).c_str());
            t->exit_status = 1;
            result = step::stop_names;
            break;
        }
        if (r == TREE_VISIT_DIR_ERROR) {
            ravfe_warnc(tree_errno(tree), "%s: Couldn't visit directory",
                        ravfe_escaped(name).c_str());
            t->exit_status = 1;
        }
        if (r == TREE_VISIT_DIR_ENTERED && prefetch != nullptr && !prefetch->started())
            prefetch->start();
        if (r != TREE_VISIT_ENTRY)
            continue;
        if (t->matcher != nullptr && ravfe_excluded(t->matcher, name))
            continue;

        // Files passed over by their times are never opened.
        listed_source listed;
        prefetched_file read_ahead;
        listed_source_offer offer{t};
        const bool physical = symlink_mode != 'H' && symlink_mode != 'L';
        if (physical && t->visited_dirs == nullptr && !t->newer_ctime_set &&
            !t->newer_mtime_set && tree_current_listed_as_file(tree)) {
            if (take_prefetched(prefetch.get(), tree, &read_ahead))
                t->prefetched = &read_ahead;
            else if (open_listed_file(tree, &listed))
                t->listed_source = &listed;
        }

        const struct stat *lst = tree_current_lstat(tree);
        if (lst == nullptr) {
            ravfe_warnc(errno, "%s: Cannot stat", ravfe_escaped(name).c_str());
            t->exit_status = 1;
            continue;
        }

        bool logical = false;
        if (symlink_mode == 'H') {
            logical = true;
            symlink_mode = 'P';
        } else if (symlink_mode == 'L') {
            logical = true;
        }
        const struct stat *st = lst;
        bool descend;
        if (logical && (st = tree_current_stat(tree)) != nullptr) {
            descend = tree_current_is_dir(tree);
            ravlo_read_disk_set_symlink_logical(t->disk_reader);
        } else {
            st = lst;
            descend = tree_current_is_physical_dir(tree);
            ravlo_read_disk_set_symlink_physical(t->disk_reader);
        }

        if (first) {
            first_dev = st->st_dev;
            first = false;
        } else if (t->opt_one_file_system && descend && st->st_dev != first_dev) {
            descend = false;
        }

        if (!within_time_bounds(t, st))
            continue;
        // An unchanged name is not added again, but an unchanged directory
        // is still walked: its files change without changing it. The name
        // looked up is the one the member is stored under; where -s rules,
        // or a leading '/' may make it differ from the walker's,
        // it is known once the entry is edited, below.
        const bool edited_first = t->visited_dirs != nullptr && stored_name_may_differ(t, name);
        if (!edited_first && !newer_than_archived(t, name, st)) {
            if (descend && !t->opt_no_recursion)
                descend_into(tree, name);
            continue;
        }

        unique_entry owned(ravlo_entry_new());
        if (owned == nullptr)
            ravfe_errc(1, ENOMEM, "cannot allocate memory");
        ravlo_entry_copy_pathname(owned.get(), name);
        ravlo_entry_copy_sourcepath(owned.get(), tree_current_access_path(tree));
        // A file read ahead was found to have no attributes (nor ACLs).
        if (t->prefetched != nullptr)
            ravlo_read_disk_set_options(t->disk_reader, t->read_disk_options | no_attributes);
        int rd = ravlo_read_disk_entry_from_file(t->disk_reader, owned.get(),
                                                 listed.fd ? listed.fd.get() : -1, st);
        if (t->prefetched != nullptr)
            ravlo_read_disk_set_options(t->disk_reader, t->read_disk_options);
        if (rd != RAVLO_OK)
            ravfe_warnc(0, "%s", ravfe_library_message(t->disk_reader).c_str());
        if (rd < RAVLO_WARN)
            continue;

        if (edited_first && (edit_pathname(t, owned.get()) != 0 ||
                             !newer_than_archived(t, ravlo_entry_pathname(owned.get()), st))) {
            if (descend && !t->opt_no_recursion)
                descend_into(tree, name);
            continue;
        }

        if (t->opt_interactive && !yes("add '%s'", ravfe_escaped(name).c_str()))
            continue;

        if (descend && !t->opt_no_recursion)
            descend_into(tree, name);

        if (!edited_first && edit_pathname(t, owned.get()) != 0)
            continue;

        if (t->verbose) {
            progress_suspend(t->progress);
            safe_fprintf(stderr, "a %s", ravlo_entry_pathname(owned.get()));
        }

        if (!S_ISREG(st->st_mode))
            ravlo_entry_set_size(owned.get(), 0);

        if (may_be_held_back(a, owned.get()))
            make_source_path_absolute(owned.get(), tree_current_access_path(tree));

        struct ravlo_entry *entry = owned.release();
        const bool written = write_linkified(t, a, &entry);

        if (t->verbose)
            fprintf(stderr, "\n");
        progress_resume(t->progress);
        progress_update(t->progress, ravlo_position_compressed(a));
        if (!written) {
            result = archive_failed(t);
            break;
        }
    }
    tree_close(tree);
    return result;
}

// ---- Names from a list ------------------------------------------------

step ravlo_names_from_file(struct ravtape *t, struct ravlo *a)
{
    struct ravfe_line_reader *lr = ravfe_line_reader(t->name_list_file, t->opt_null);
    t->next_name_is_dir = 0;
    step result = step::go_on;
    while (result == step::go_on) {
        const char *line = ravfe_line_reader_next(lr);
        if (line == nullptr)
            break;
        if (t->next_name_is_dir) {
            set_chdir(t, line);
            t->next_name_is_dir = 0;
        } else if (!t->opt_null && strcmp(line, "-C") == 0) {
            t->next_name_is_dir = 1;
        } else if (line[0] != '/' && !do_chdir(t)) {
            result = step::stop_names;
        } else {
            result = write_hierarchy(t, a, line);
        }
    }
    ravfe_line_reader_free(lr);
    if (result == step::go_on && t->next_name_is_dir) {
        ravfe_warnc(0, "Unexpected end of filename list; directory expected after -C");
        t->exit_status = 1;
        result = step::stop_names;
    }
    return result;
}

// ---- Copying another archive ------------------------------------------

// Copies one member's data from the inserted archive. A read failure stops
// the insertion (stop_names); a write failure ends the archive.
step copy_file_data(struct ravtape *t, struct ravlo *a, struct ravlo *in,
                    struct ravlo_entry *entry)
{
    int64_t progress = 0;
    for (;;) {
        ssize_t bytes_read = ravlo_read_data(in, t->copy_buffer, copy_buffer_size);
        if (bytes_read == 0)
            return step::go_on;
        if (bytes_read < 0) {
            // The member is cut short; the format writer pads it, and the
            // run is marked failed rather than passing off a damaged copy.
            if (t->verbose)
                fprintf(stderr, "\n");
            ravfe_warnc(0, "%s: %s", ravfe_escaped(ravlo_entry_pathname(entry)).c_str(),
                        ravfe_library_message(in).c_str());
            t->exit_status = 1;
            return step::stop_names;
        }
        if (need_report())
            report_write(t, a, entry, progress);
        ssize_t written = ravlo_write_data(a, t->copy_buffer, static_cast<size_t>(bytes_read));
        if (written < bytes_read) {
            ravfe_warnc(0, "%s", ravfe_library_message(a).c_str());
            return archive_failed(t);
        }
        progress += written;
        progress_update(t->progress, ravlo_position_compressed(a));
    }
}

// Copies the members of `in`. The status of the reading side goes to
// *read_status: only the inserted archive's proper end is RAVLO_OK.
step append_archive(struct ravtape *t, struct ravlo *a, struct ravlo *in, int *read_status)
{
    struct ravlo_entry *in_entry;
    int r;
    while ((r = ravlo_read_next_header(in, &in_entry)) >= RAVLO_WARN && r != RAVLO_EOF) {
        if (r == RAVLO_WARN)
            ravfe_warnc(0, "%s", ravfe_library_message(in).c_str());
        const struct stat *st = ravlo_entry_stat(in_entry);
        if (st == nullptr)
            ravfe_errc(1, ENOMEM, "cannot allocate memory");
        const char *name = ravlo_entry_pathname(in_entry);
        if (name == nullptr)
            name = "";
        if (!new_enough(t, name, st))
            continue;
        if (t->matcher != nullptr && ravfe_excluded(t->matcher, name))
            continue;
        if (t->opt_interactive && !yes("copy '%s'", ravfe_escaped(name).c_str()))
            continue;
        if (t->verbose) {
            progress_suspend(t->progress);
            safe_fprintf(stderr, "a %s", name);
        }
        if (need_report())
            report_write(t, a, in_entry, 0);
        apply_create_options(t, in_entry);

        int w = ravlo_write_header(a, in_entry);
        if (w != RAVLO_OK) {
            if (t->verbose)
                fprintf(stderr, ": %s", ravfe_library_message(a).c_str());
            else
                ravfe_warnc(0, "%s: %s", ravfe_escaped(name).c_str(),
                            ravfe_library_message(a).c_str());
        }
        if (w == RAVLO_FATAL) {
            if (t->verbose)
                fprintf(stderr, "\n");
            *read_status = RAVLO_OK;
            return archive_failed(t);
        }
        note_refused_header(t, a, w);
        if (w >= RAVLO_WARN && ravlo_entry_size(in_entry) > 0) {
            step c = copy_file_data(t, a, in, in_entry);
            if (c == step::archive_failed) {
                *read_status = RAVLO_OK;
                return c;
            }
            if (c == step::stop_names) {
                *read_status = RAVLO_FATAL;
                return c;
            }
        }
        if (t->verbose)
            fprintf(stderr, "\n");
        progress_resume(t->progress);
        progress_update(t->progress, ravlo_position_compressed(a));
    }
    // Only the archive's proper end counts as success: a header that cannot
    // be read means members were lost.
    *read_status = r == RAVLO_EOF ? RAVLO_OK : r;
    return *read_status == RAVLO_OK ? step::go_on : step::stop_names;
}

step append_ravlo_filename(struct ravtape *t, struct ravlo *a, const char *raw_name)
{
    const char *name = strcmp(raw_name, "-") == 0 ? nullptr : raw_name;
    unique_read_handle in(ravlo_read_new());
    if (in == nullptr)
        ravfe_errc(1, ENOMEM, "cannot allocate memory");
    ravlo_read_support_format_all(in.get());
    ravlo_read_support_compression_all(in.get());
    if (ravlo_read_open_filename(in.get(), name, default_block_bytes) != RAVLO_OK) {
        ravfe_warnc(0, "%s", ravfe_library_message(in.get()).c_str());
        t->exit_status = 1;
        return step::go_on;
    }
    int r = RAVLO_OK;
    step result = append_archive(t, a, in.get(), &r);
    if (r != RAVLO_OK) {
        if (t->verbose)
            fprintf(stderr, "\n");
        ravfe_warnc(0, "Error reading archive %s: %s", ravfe_escaped(raw_name).c_str(),
                    ravfe_library_message(in.get()).c_str());
        t->exit_status = 1;
    }
    return result;
}

// ---- The common loop --------------------------------------------------

void write_archive(struct ravlo *a, struct ravtape *t)
{
    t->copy_buffer = static_cast<char *>(malloc(copy_buffer_size));
    if (t->copy_buffer == nullptr)
        ravfe_errc(1, 0, "cannot allocate memory");
    t->link_resolver = ravlo_entry_linkresolver_new();
    if (t->link_resolver == nullptr)
        ravfe_errc(1, 0, "cannot create link resolver");
    ravlo_entry_linkresolver_set_strategy(t->link_resolver, ravlo_format(a));
    t->disk_reader = ravlo_read_disk_new();
    if (t->disk_reader == nullptr)
        ravfe_errc(1, 0, "Cannot create read_disk object");
    ravlo_read_disk_set_standard_lookup(t->disk_reader);
    ravlo_read_disk_set_options(t->disk_reader, t->read_disk_options);
    add_xattr_patterns(t, t->disk_reader, ravlo_read_disk_xattr_pattern);
    // What is written has no size to reach: the line shows what was done.
    if (t->opt_progress)
        t->progress = progress_start(-1);

    bool closed_early = false;
    step progress = step::go_on;
    if (t->name_list_file != nullptr)
        progress = ravlo_names_from_file(t, a);

    while (progress == step::go_on && t->arg_count > 0 && *t->arg_vector != nullptr) {
        const char *arg = *t->arg_vector;
        if (strncmp(arg, "-C", 2) == 0) {
            const char *dir = arg + 2;
            if (*dir == '\0') {
                ++t->arg_vector;
                --t->arg_count;
                if (t->arg_count <= 0 || *t->arg_vector == nullptr) {
                    ravfe_warnc(0, "Missing argument for -C");
                    t->exit_status = 1;
                    closed_early = true;
                    break;
                }
                dir = *t->arg_vector;
            }
            set_chdir(t, dir);
        } else if (arg[0] != '/' && !(arg[0] == '@' && arg[1] == '/') && !do_chdir(t)) {
            progress = step::stop_names;
        } else if (arg[0] == '@') {
            progress = append_ravlo_filename(t, a, arg + 1);
        } else {
            progress = write_hierarchy(t, a, arg);
        }
        ++t->arg_vector;
        --t->arg_count;
    }

    // After a failure of the write handle nothing more is written and its
    // error is not reported a second time.
    if (!closed_early && progress != step::archive_failed) {
        struct held_back_writer {
            struct ravtape *t;
            struct ravlo *a;
            bool ok;
        } writer{t, a, true};
        ravfe_drain_link_resolver(
            t->link_resolver,
            [](struct ravlo_entry *entry, void *context) {
                auto *w = static_cast<held_back_writer *>(context);
                if (w->ok)
                    w->ok = write_entry_backend(w->t, w->a, entry);
            },
            &writer);
        if (writer.ok && ravlo_write_close(a) != RAVLO_OK) {
            ravfe_warnc(0, "%s", ravfe_library_message(a).c_str());
            t->exit_status = 1;
        }
    }

    progress_finish(t->progress, ravlo_position_compressed(a));
    t->progress = nullptr;
    free(t->copy_buffer);
    t->copy_buffer = nullptr;
    ravlo_entry_linkresolver_free(t->link_resolver);
    t->link_resolver = nullptr;
    ravlo_read_finish(t->disk_reader);
    t->disk_reader = nullptr;

    if (t->opt_totals)
        fprintf(stderr, "Total bytes written: %s\n", tar_i64toa(ravlo_position_compressed(a)));
    ravlo_write_finish(a);
}

// ---- Set-up shared by the modes ---------------------------------------

void set_blocking(struct ravtape *t, struct ravlo *a)
{
    if (t->block_bytes != 0) {
        ravlo_write_set_bytes_per_block(a, t->block_bytes);
        ravlo_write_set_bytes_in_last_block(a, t->block_bytes);
    } else {
        ravlo_write_set_bytes_per_block(a, static_cast<int>(default_block_bytes));
    }
}

void set_compression(struct ravtape *t, struct ravlo *a)
{
    if (t->compress_program != nullptr) {
        if (ravlo_write_set_compression_program(a, t->compress_program) < RAVLO_WARN)
            ravfe_errc(1, 0, "%s", ravfe_library_message(a).c_str());
        return;
    }
    int r;
    switch (t->compression) {
    case 0: r = ravlo_write_set_compression_none(a); break;
    case RAVTAPE_COMPRESSION_LZMA: r = ravlo_write_set_compression_lzma(a); break;
    case 'J': r = ravlo_write_set_compression_xz(a); break;
    case 'Z': r = ravlo_write_set_compression_compress(a); break;
    case 'j':
    case 'y': r = ravlo_write_set_compression_bzip2(a); break;
    case 'z': r = ravlo_write_set_compression_gzip(a); break;
    case RAVTAPE_COMPRESSION_ZSTD: r = ravlo_write_set_compression_zstd(a); break;
    case RAVTAPE_COMPRESSION_LZ4: r = ravlo_write_set_compression_lz4(a); break;
    default: ravfe_errc(1, 0, "Unrecognized compression option -%c", t->compression);
    }
    if (r < RAVLO_WARN)
        ravfe_errc(1, 0, "Unsupported compression option -%c", t->compression);
    if (t->opt_threads)
        ravfe_set_write_threads(a, t->threads);
}

void apply_options(struct ravtape *t, struct ravlo *a)
{
    configure_write_handle(t, a);
    if (ravlo_write_set_options(a, t->option_string) != RAVLO_OK)
        ravfe_errc(1, 0, "%s", ravfe_library_message(a).c_str());
}

struct ravlo *new_write_handle()
{
    struct ravlo *a = ravlo_write_new();
    if (a == nullptr)
        ravfe_errc(1, 0, "cannot allocate memory");
    return a;
}

void test_for_append(struct ravtape *t)
{
    if (t->arg_count <= 0 && t->name_list_file == nullptr)
        ravfe_errc(1, 0, "no files or directories specified");
    if (t->tarfile == nullptr)
        ravfe_errc(1, 0, "Cannot append to stdout.");
    // New members would be compressed onto the end of an archive that is
    // not, leaving a file that no reader can take in one piece.
    if (t->compression != 0 || t->compress_program != nullptr)
        ravfe_errc(1, 0, "Cannot append to %s with compression", t->tarfile);
    struct stat st;
    if (stat(t->tarfile, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        ravfe_errc(1, 0, "Cannot append to %s: not a regular file.", t->tarfile);
}

// Whether a regular file holds nothing but zero bytes (the end marker and
// block padding) from `offset` on. Zero records also begin a disk image or
// end the first of two archives joined together: what follows them is data
// that appending would overwrite. Holes are passed over unread; devices are
// not looked at, as old data behind an archive is normal there.
bool only_zeros_from(int fd, int64_t offset)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    std::vector<char> buffer(65536);
    while (offset < st.st_size) {
        off_t data = lseek(fd, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            return true; // a hole up to the end
        if (data >= 0)
            offset = data;
        ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
        if (n <= 0)
            return n == 0;
        if (std::any_of(buffer.begin(), buffer.begin() + n, [](char c) { return c != 0; }))
            return false;
        offset += n;
    }
    return true;
}

// Reads the existing archive to its end-of-archive marker. Returns where
// new members begin and, through `format`, the format to write them in.
int64_t find_archive_end(struct ravtape *t, int fd, size_t block_size, bool update_mode,
                         int *format)
{
    unique_read_handle in(ravlo_read_new());
    if (in == nullptr)
        ravfe_errc(1, ENOMEM, "cannot allocate memory");
    ravlo_read_support_compression_all(in.get());
    ravlo_read_support_format_tar(in.get());
    ravlo_read_support_format_gnutar(in.get());
    ravlo_read_support_format_empty(in.get());
    if (ravlo_read_open_fd(in.get(), fd, block_size) != RAVLO_OK) {
        if (update_mode)
            ravfe_errc(1, 0, "Can't open %s: %s", t->tarfile,
                       ravfe_library_message(in.get()).c_str());
        ravfe_errc(1, 0, "Can't read archive %s: %s", t->tarfile,
                   ravfe_library_message(in.get()).c_str());
    }
    *format = RAVLO_FORMAT_TAR_PAX_RESTRICTED;
    bool any_member = false;
    struct ravlo_entry *entry;
    int r;
    while ((r = ravlo_read_next_header(in.get(), &entry)) == RAVLO_OK || r == RAVLO_WARN) {
        if (ravlo_compression(in.get()) != RAVLO_COMPRESSION_NONE) {
            in.reset();
            close(fd);
            ravfe_errc(1, 0, "Cannot append to compressed archive.");
        }
        *format = ravlo_format(in.get());
        any_member = true;
        if (update_mode) {
            const char *name = ravlo_entry_pathname(entry);
            add_dir_list(t, name != nullptr ? name : "", ravlo_entry_mtime(entry),
                         ravlo_entry_mtime_nsec(entry));
        }
    }
    // Writing at a header that could not be read would destroy whatever
    // lies beyond it, so such an archive is left alone.
    if (r != RAVLO_EOF)
        ravfe_errc(1, 0, "Error reading archive %s: %s; refusing to append to it", t->tarfile,
                   ravfe_library_message(in.get()).c_str());
    if (ravlo_compression(in.get()) != RAVLO_COMPRESSION_NONE) {
        in.reset();
        close(fd);
        ravfe_errc(1, 0, "Cannot append to compressed archive.");
    }
    // An empty file takes members of any format.
    if (!any_member && ravlo_format(in.get()) == RAVLO_FORMAT_EMPTY)
        *format = RAVLO_FORMAT_EMPTY;
    const int64_t end = ravlo_read_header_position(in.get());
    if (!only_zeros_from(fd, end))
        ravfe_errc(1, 0, "Error reading archive %s: data follows its end marker; refusing to "
                   "append to it", t->tarfile);
    return end;
}

int writable_format(int format)
{
    if (format == RAVLO_FORMAT_TAR_GNUTAR)
        return RAVLO_FORMAT_TAR_USTAR;
    if (format == RAVLO_FORMAT_EMPTY)
        return RAVLO_FORMAT_TAR_PAX_RESTRICTED;
    return format;
}

void append_at(struct ravtape *t, struct ravlo *a, int64_t end)
{
    if (lseek(t->tarfile_fd, end, SEEK_SET) < 0)
        ravfe_errc(1, errno, "Could not seek to archive end");
    apply_options(t, a);
    if (ravlo_write_open_fd(a, t->tarfile_fd) != RAVLO_OK)
        ravfe_errc(1, 0, "%s", ravfe_library_message(a).c_str());
    write_archive(a, t);
    close(t->tarfile_fd);
    t->tarfile_fd = -1;
}

} // namespace

// ---- The modes --------------------------------------------------------

void tar_mode_c(struct ravtape *t)
{
    if (t->arg_count <= 0 && t->name_list_file == nullptr)
        ravfe_errc(1, 0, "no files or directories specified");

    if (t->opt_auto_compress && t->tarfile != nullptr) {
        suffix_choice choice = choose_by_suffix(t->tarfile);
        // What the options name outright goes before what the name suggests.
        if (t->compression == 0 && t->compress_program == nullptr)
            t->compression = choice.compression;
        if (t->write_format == nullptr)
            t->write_format = choice.format;
    }
    struct ravlo *a = new_write_handle();
    int r;
    if (t->write_format != nullptr) {
        r = ravlo_write_set_format_by_name(a, t->write_format);
    } else {
        r = ravlo_write_set_format_pax_restricted(a);
        t->write_format = "pax restricted";
    }
    if (r != RAVLO_OK) {
        fprintf(stderr, "Can't use format %s: %s\n", t->write_format, ravlo_error_string(a));
        ravlo_write_finish(a);
        usage();
    }
    set_blocking(t, a);
    set_compression(t, a);
    apply_options(t, a);
    const char *name = t->tarfile != nullptr && t->tarfile[0] != '\0' ? t->tarfile : nullptr;
    if (ravlo_write_open_file(a, name) != RAVLO_OK)
        ravfe_errc(1, 0, "%s", ravfe_library_message(a).c_str());
    write_archive(a, t);
}

void tar_mode_r(struct ravtape *t)
{
    test_for_append(t);
    t->tarfile_fd = open(t->tarfile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (t->tarfile_fd < 0)
        ravfe_errc(1, errno, "Cannot open %s", t->tarfile);

    int format;
    int64_t end = find_archive_end(t, t->tarfile_fd, default_block_bytes, false, &format);

    struct ravlo *a = new_write_handle();
    ravlo_write_set_compression_none(a);
    if (t->write_format != nullptr) {
        ravlo_write_set_format_by_name(a, t->write_format);
        int family = format & RAVLO_FORMAT_BASE_MASK;
        if (family != (ravlo_format(a) & RAVLO_FORMAT_BASE_MASK) && family != RAVLO_FORMAT_EMPTY)
            ravfe_errc(1, 0, "Format %s is incompatible with the archive %s.", t->write_format,
                       t->tarfile);
    } else {
        ravlo_write_set_format(a, writable_format(format));
    }
    append_at(t, a, end);
}

void tar_mode_u(struct ravtape *t)
{
    test_for_append(t);
    visited_dir members;
    t->visited_dirs = &members;
    t->tarfile_fd = open(t->tarfile, O_RDWR | O_CLOEXEC);
    if (t->tarfile_fd < 0)
        ravfe_errc(1, errno, "Cannot open %s", t->tarfile);

    size_t block = t->block_bytes != 0 ? static_cast<size_t>(t->block_bytes) : default_block_bytes;
    int format;
    int64_t end = find_archive_end(t, t->tarfile_fd, block, true, &format);

    struct ravlo *a = new_write_handle();
    ravlo_write_set_compression_none(a);
    ravlo_write_set_format(a, writable_format(format));
    set_blocking(t, a);
    append_at(t, a, end);
    t->visited_dirs = nullptr;
}
