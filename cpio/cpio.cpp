// ravcopy, the cpio-style archiver: main, help and version, and the four
// modes (copy-out, copy-in, list and pass).
#include <cerrno>
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "cpio.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "libravlo_fe/ravfe.h"

namespace {

constexpr const char *ravcopy_version = "2.8.4";
constexpr size_t copy_buffer_bytes = 16384;
constexpr size_t name_cache_slots = 101;
constexpr size_t min_read_size = 64 * 1024;
constexpr size_t min_write_size = 64 * 1024;

constexpr const char *help_text =
    "First option must be a mode specifier:\n"
    "  -i Input  -o Output  -p Pass\n"
    "Common Options:\n"
    "  -v    Verbose\n"
    "Create: %p -o [options]  < [list of files] > [archive]\n"
    "  -J,-y,-z,--lzma  Compress archive with xz/bzip2/gzip/lzma\n"
    "  --zstd,--lz4  Compress archive with zstd/lz4\n"
    "  --threads N  Compress (and decode xz) with N threads; 0: one per core\n"
    "  --format {odc|newc|ustar}  Select archive format\n"
    "List: %p -it < [archive]\n"
    "  --json  One JSON object per member and one for the archive\n"
    "Extract: %p -i [options] < [archive]\n";

// ---- Small helpers ----------------------------------------------------------------

// Decimal text of a number, in a static buffer valid until the next call.
const char *cpio_i64toa(int64_t n)
{
    static char buffer[ravfe_i64_text_size];
    return ravfe_i64toa(n, buffer);
}

// "N blocks" on standard error: 512-byte blocks of the uncompressed stream.
void report_blocks(ravcopy *cpio, struct ravlo *a)
{
    if (cpio->quiet)
        return;
    int64_t bytes = ravlo_position_uncompressed(a);
    unsigned long blocks = static_cast<unsigned long>((bytes + 511) / 512);
    std::fprintf(stderr, "%lu %s\n", blocks, blocks == 1 ? "block" : "blocks");
}

// The end of copy-out and pass: the writer closed (unless its output already
// failed, which was reported), the block count when all went out, and the
// handles released. A failure fails the run.
void finish_output(ravcopy *cpio, bool output_ok)
{
    if (!output_ok) {
        cpio->exit_status = 1;
    } else if (ravlo_write_close(cpio->writer) != RAVLO_OK) {
        ravfe_warnc(0, "%s", ravfe_library_message(cpio->writer).c_str());
        cpio->exit_status = 1;
    } else {
        report_blocks(cpio, cpio->writer);
    }
    ravlo_write_finish(cpio->writer);
    cpio->writer = nullptr;
    ravlo_entry_linkresolver_free(cpio->link_resolver);
    cpio->link_resolver = nullptr;
    ravlo_read_finish(cpio->disk_reader);
    cpio->disk_reader = nullptr;
}

void apply_owner(ravcopy *cpio, struct ravlo_entry *entry)
{
    if (cpio->owner_uid >= 0) {
        ravlo_entry_set_uid(entry, static_cast<uid_t>(cpio->owner_uid));
        ravlo_entry_set_uname(entry, nullptr);
    }
    if (cpio->owner_gid >= 0) {
        ravlo_entry_set_gid(entry, static_cast<gid_t>(cpio->owner_gid));
        ravlo_entry_set_gname(entry, nullptr);
    }
}

// Copy-in keeps every member inside the current directory: absolute names
// and hard-link targets lose their prefix, with one warning per run.
void strip_absolute_names(ravcopy *cpio, struct ravlo_entry *entry)
{
    if (cpio->opt_insecure)
        return;
    auto strip = [&](const char *name, std::string *out) {
        bool only_separators;
        const char *rest = ravfe_skip_absolute_prefix(name, &only_separators);
        if (rest == name)
            return false;
        ravfe_warn_leading_removal(&cpio->warned_leading_slash, name[0], only_separators);
        *out = *rest != '\0' ? rest : ".";
        return true;
    };
    std::string edited;
    if (const char *name = ravlo_entry_pathname(entry); name != nullptr && strip(name, &edited))
        ravlo_entry_copy_pathname(entry, edited.c_str());
    if (const char *link = ravlo_entry_hardlink(entry); link != nullptr && strip(link, &edited))
        ravlo_entry_copy_hardlink(entry, edited.c_str());
}

// Asks on the terminal for a new name. None: skip the file.
const char *cpio_rename(const char *name)
{
    static char answer[1024];
    FILE *tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr)
        return name;
    ravfe_safe_fprintf(tty, "%s (Enter/./(new name))? ", name != nullptr ? name : "");
    std::fflush(tty);
    char *got = std::fgets(answer, sizeof answer, tty);
    std::fclose(tty);
    if (got == nullptr)
        return nullptr;
    char *p = answer;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '\n' || *p == '\0')
        return nullptr;
    if (p[0] == '.' && (p[1] == '\n' || p[1] == '\0'))
        return name;
    p[std::strcspn(p, "\r\n")] = '\0';
    return p;
}

// ---- Name caches of the long listing --------------------------------------------

} // namespace

struct ravcopy_name_cache {
    unsigned long probes;
    unsigned long hits;
    size_t slots;
    struct {
        int64_t id;
        char *name;
    } cache[name_cache_slots];
};

namespace {

// The system's name for an id, cached; none when the lookup failed with an
// error, in which case the listing shows the number.
const char *lookup_name(ravcopy_name_cache **cache_ref, int64_t id, bool user)
{
    if (*cache_ref == nullptr) {
        *cache_ref = static_cast<ravcopy_name_cache *>(std::calloc(1, sizeof(ravcopy_name_cache)));
        if (*cache_ref == nullptr)
            ravfe_errc(1, ENOMEM, "No more memory");
        (*cache_ref)->slots = name_cache_slots;
    }
    ravcopy_name_cache *cache = *cache_ref;
    ++cache->probes;
    auto &slot = cache->cache[static_cast<uint64_t>(id) % cache->slots];
    if (slot.name != nullptr) {
        if (slot.id == id) {
            ++cache->hits;
            return slot.name;
        }
        std::free(slot.name);
        slot.name = nullptr;
    }

    const char *name = nullptr;
    errno = 0;
    if (user) {
        if (const struct passwd *pw = getpwuid(static_cast<uid_t>(id)))
            name = pw->pw_name;
        else if (errno != 0 && errno != ENOENT)
            ravfe_warnc(errno, "getpwuid(%d) failed", static_cast<int>(id));
    } else {
        if (const struct group *gr = getgrgid(static_cast<gid_t>(id)))
            name = gr->gr_name;
        else if (errno != 0)
            ravfe_warnc(errno, "getgrgid(%d) failed", static_cast<int>(id));
    }
    if (name == nullptr && errno != 0)
        return nullptr;
    if (name == nullptr || *name == '\0')
        name = cpio_i64toa(static_cast<int64_t>(static_cast<uint32_t>(id)));
    slot.name = strdup(name);
    if (slot.name == nullptr)
        return nullptr;
    slot.id = id;
    return slot.name;
}

const char *lookup_uname(ravcopy *cpio, uid_t uid)
{
    return lookup_name(&cpio->user_cache, uid, true);
}

const char *lookup_gname(ravcopy *cpio, gid_t gid)
{
    return lookup_name(&cpio->group_cache, gid, false);
}

void free_cache(ravcopy_name_cache *cache)
{
    if (cache == nullptr)
        return;
    for (auto &slot : cache->cache)
        std::free(slot.name);
    std::free(cache);
}

// ---- Long listing ------------------------------------------------------------------

// One member name on a line of standard output, escaped.
void print_name_line(const char *name)
{
    ravfe_safe_fprintf(stdout, "%s", name != nullptr ? name : "");
    std::putchar('\n');
}

void list_item_verbose(ravcopy *cpio, struct ravlo_entry *entry)
{
    static time_t now;
    if (now == 0)
        now = std::time(nullptr);

    std::string owner, group;
    if (cpio->opt_numeric_ids) {
        owner = cpio_i64toa(ravlo_entry_uid(entry));
        group = cpio_i64toa(ravlo_entry_gid(entry));
    } else {
        const char *u = ravlo_entry_uname(entry);
        if (u == nullptr)
            u = lookup_uname(cpio, ravlo_entry_uid(entry));
        owner = u != nullptr ? u : cpio_i64toa(ravlo_entry_uid(entry));
        const char *g = ravlo_entry_gname(entry);
        if (g == nullptr)
            g = lookup_gname(cpio, ravlo_entry_gid(entry));
        group = g != nullptr ? g : cpio_i64toa(ravlo_entry_gid(entry));
    }

    char size[32];
    mode_t type = ravlo_entry_filetype(entry);
    if (type == RAVLO_IFCHR || type == RAVLO_IFBLK)
        std::snprintf(size, sizeof size, "%lu,%lu",
                      static_cast<unsigned long>(ravlo_entry_rdevmajor(entry)),
                      static_cast<unsigned long>(ravlo_entry_rdevminor(entry)));
    else
        std::snprintf(size, sizeof size, "%s", cpio_i64toa(ravlo_entry_size(entry)));

    char date[32];
    time_t mtime = ravlo_entry_mtime(entry);
    const time_t half_year = 182 * 86400;
    const char *fmt = ravfe_time_within(mtime, now, half_year) ? "%b %e %H:%M" : "%b %e  %Y";
    struct tm tm_buf;
    date[0] = '\0';
    if (localtime_r(&mtime, &tm_buf) != nullptr)
        std::strftime(date, sizeof date, fmt, &tm_buf);

    // Names, link targets and owner names come from the archive: escaped,
    // they cannot drive the terminal or forge lines of the listing.
    const char *name = ravlo_entry_pathname(entry);
    ravfe_safe_fprintf(stdout, "%s%3d %-8s %-8s %8s %12s %s", ravlo_entry_strmode(entry),
                       static_cast<int>(ravlo_entry_nlink(entry)), owner.c_str(), group.c_str(),
                       size, date, name != nullptr ? name : "");
    if (const char *h = ravlo_entry_hardlink(entry))
        ravfe_safe_fprintf(stdout, " link to %s", h);
    else if (const char *s = ravlo_entry_symlink(entry))
        ravfe_safe_fprintf(stdout, " -> %s", s);
    std::putchar('\n');
}

// ---- Copy-out and pass ------------------------------------------------------------------

// Puts the source's access and modification times back after reading it;
// closes the descriptor first. The result is the descriptor left open (-1).
int restore_time(ravcopy *cpio, struct ravlo_entry *entry, const char *path, int fd)
{
    if (!cpio->opt_reset_atime)
        return fd;
    struct timeval times[2];
    times[0].tv_sec = ravlo_entry_atime(entry);
    times[0].tv_usec = ravlo_entry_atime_nsec(entry) / 1000;
    times[1].tv_sec = ravlo_entry_mtime(entry);
    times[1].tv_usec = ravlo_entry_mtime_nsec(entry) / 1000;
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (ravlo_entry_filetype(entry) != RAVLO_IFLNK && utimes(path, times) != 0)
        ravfe_warnc(errno, "Can't update time for %s", ravfe_escaped(path).c_str());
    return fd;
}

void end_verbose_line(ravcopy *cpio)
{
    if (cpio->verbose)
        std::fprintf(stderr, "\n");
}

// What became of a pass-mode entry that -l tried to link.
enum class link_result {
    done,        // linked, or failed in a way copying cannot mend
    copy_it,     // across file systems: copy the file instead
    output_failed,
};

// Pass mode with -l: a hard link from the target name to the source.
link_result link_instead_of_copy(ravcopy *cpio, struct ravlo_entry *entry, const char *srcpath)
{
    struct ravlo_entry *link = ravlo_entry_clone(entry);
    if (link == nullptr)
        ravfe_errc(1, ENOMEM, "Can't create link");
    ravlo_entry_copy_hardlink(link, srcpath);
    ravlo_entry_set_size(link, 0);
    int r = ravlo_write_header(cpio->writer, link);
    ravlo_entry_free(link);
    if (r == RAVLO_OK) {
        end_verbose_line(cpio);
        return link_result::done;
    }
    int error = ravlo_errno(cpio->writer);
    ravfe_warnc(0, "%s", ravfe_library_message(cpio->writer).c_str());
    if (r == RAVLO_FATAL) {
        cpio->exit_status = 1;
        return link_result::output_failed;
    }
    if (error == EXDEV) {
        ravfe_warnc(0, "Copying file instead");
        return link_result::copy_it;
    }
    if (r < RAVLO_WARN)
        cpio->exit_status = 1;
    end_verbose_line(cpio);
    return link_result::done;
}

// Copies a file's data to the writer; false when the writer failed. The
// member keeps the size its header gave: an archive's format writer pads a
// file that shrank, and a file that grew is cut there. Either is reported
// once and fails the run, since the copy is not the file.
bool copy_file_data(ravcopy *cpio, struct ravlo_entry *entry, const char *srcpath, int fd)
{
    int64_t copied = 0;
    bool cut_off = false;
    for (;;) {
        ssize_t n = read(fd, cpio->copy_buffer, cpio->copy_buffer_size);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The member is completed with zeros by the writer; the run
            // must not report success for it.
            ravfe_warnc(errno, "%s: could not read file", ravfe_escaped(srcpath).c_str());
            cpio->exit_status = 1;
            return true;
        }
        ssize_t written = ravlo_write_data(cpio->writer, cpio->copy_buffer, static_cast<size_t>(n));
        if (written < 0) {
            ravfe_warnc(0, "%s", ravfe_library_message(cpio->writer).c_str());
            cpio->exit_status = 1;
            return false;
        }
        copied += written;
        if (written < n) {
            cut_off = true;
            break;
        }
    }
    const bool to_archive = cpio->dest_dir == nullptr;
    if (ravfe_report_file_change(entry, srcpath, fd, copied, cut_off, to_archive,
                                 cpio->verbose != 0))
        cpio->exit_status = 1;
    return true;
}

// Writes one entry and its file's data; false when the output failed and
// nothing more can be written.
bool entry_to_archive(ravcopy *cpio, struct ravlo_entry *entry)
{
    std::string destpath = ravlo_entry_pathname(entry) != nullptr ? ravlo_entry_pathname(entry) : "";
    std::string srcpath =
        ravlo_entry_sourcepath(entry) != nullptr ? ravlo_entry_sourcepath(entry) : destpath;

    if (cpio->verbose)
        ravfe_safe_fprintf(stderr, "%s", destpath.c_str());

    if (cpio->dest_dir != nullptr && cpio->opt_link &&
        ravlo_entry_filetype(entry) == RAVLO_IFREG) {
        link_result linked = link_instead_of_copy(cpio, entry, srcpath.c_str());
        if (linked != link_result::copy_it)
            return linked == link_result::done;
    }

    int fd = -1;
    if (ravlo_entry_filetype(entry) == RAVLO_IFREG && ravlo_entry_size(entry) > 0) {
        fd = open(srcpath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ravfe_warnc(errno, "%s: could not open file",
                        ravfe_escaped(srcpath.c_str()).c_str());
            cpio->exit_status = 1;
            end_verbose_line(cpio);
            return true;
        }
    } else {
        ravlo_entry_set_size(entry, 0);
    }

    int r = ravlo_write_header(cpio->writer, entry);
    if (r != RAVLO_OK) {
        ravfe_warnc(0, "%s: %s",
                    ravfe_escaped(srcpath.c_str()).c_str(),
                    ravfe_library_message(cpio->writer).c_str());
        // A member that did not make it into the archive (or onto the
        // disk) is a failed run, not a warning.
        if (r < RAVLO_WARN)
            cpio->exit_status = 1;
    }
    bool output_ok = r != RAVLO_FATAL;
    // The format writer may have taken the data away (a hard link in tar).
    if (r >= RAVLO_WARN && fd >= 0 && ravlo_entry_size(entry) > 0)
        output_ok = copy_file_data(cpio, entry, srcpath.c_str(), fd);

    fd = restore_time(cpio, entry, srcpath.c_str(), fd);
    end_verbose_line(cpio);
    if (fd >= 0)
        close(fd);
    return output_ok;
}

// Makes cpio->dest_path hold dest_dir followed by `name` without its leading
// slashes.
const char *pass_target(ravcopy *cpio, const char *name)
{
    while (*name == '/')
        ++name;
    size_t needed = std::strlen(cpio->dest_dir) + std::strlen(name) + 8;
    if (needed >= cpio->dest_path_size) {
        size_t size = cpio->dest_path_size;
        while (size <= needed)
            size = (size + 512) * 2;
        char *buffer = static_cast<char *>(std::malloc(size));
        if (buffer == nullptr)
            ravfe_errc(1, ENOMEM, "Can't allocate path buffer");
        std::free(cpio->dest_path);
        cpio->dest_path = buffer;
        cpio->dest_path_size = size;
    }
    std::snprintf(cpio->dest_path, cpio->dest_path_size, "%s%s", cpio->dest_dir, name);
    return cpio->dest_path;
}

// One name of the list; false when the output failed.
bool file_to_archive(ravcopy *cpio, const char *srcpath)
{
    struct ravlo_entry *entry = ravlo_entry_new();
    if (entry == nullptr)
        ravfe_errc(1, 0, "Couldn't allocate entry");
    ravlo_entry_copy_sourcepath(entry, srcpath);

    int r = ravlo_read_disk_entry_from_file(cpio->disk_reader, entry, -1, nullptr);
    if (r == RAVLO_FATAL) {
        // The disk reader can go no further; what is written is closed.
        ravfe_warnc(0, "%s", ravfe_library_message(cpio->disk_reader).c_str());
        cpio->exit_status = 1;
        ravlo_entry_free(entry);
        return false;
    }
    if (r < RAVLO_OK)
        ravfe_warnc(0, "%s", ravfe_library_message(cpio->disk_reader).c_str());
    if (r <= RAVLO_FAILED) {
        cpio->exit_status = 1;
        ravlo_entry_free(entry);
        return true;
    }
    apply_owner(cpio, entry);

    const char *destpath = srcpath;
    if (cpio->dest_dir != nullptr)
        destpath = pass_target(cpio, srcpath);
    if (cpio->opt_rename) {
        destpath = cpio_rename(destpath);
        if (destpath == nullptr) {
            ravlo_entry_free(entry);
            return true;
        }
    }
    ravlo_entry_copy_pathname(entry, destpath);

    struct ravlo_entry *spare = nullptr;
    if (cpio->link_resolver != nullptr && ravlo_entry_filetype(entry) != RAVLO_IFDIR)
        ravlo_entry_linkify(cpio->link_resolver, &entry, &spare);
    bool output_ok = true;
    if (entry != nullptr) {
        output_ok = entry_to_archive(cpio, entry);
        ravlo_entry_free(entry);
    }
    if (spare != nullptr) {
        if (output_ok)
            output_ok = entry_to_archive(cpio, spare);
        ravlo_entry_free(spare);
    }
    return output_ok;
}

// The names on standard input, each to the output; false when the output
// failed, which ends the list.
bool read_names(ravcopy *cpio)
{
    struct ravfe_line_reader *lines = ravfe_line_reader("-", cpio->opt_null);
    bool output_ok = true;
    while (output_ok) {
        const char *name = ravfe_line_reader_next(lines);
        if (name == nullptr)
            break;
        // The reader's buffer moves on the next call; the name must not.
        std::string path = name;
        output_ok = file_to_archive(cpio, path.c_str());
    }
    ravfe_line_reader_free(lines);
    return output_ok;
}

struct ravlo *new_disk_reader(ravcopy *cpio)
{
    struct ravlo *disk = ravlo_read_disk_new();
    if (disk == nullptr)
        ravfe_errc(1, 0, "Failed to allocate archive object");
    if (cpio->opt_follow_links)
        ravlo_read_disk_set_symlink_logical(disk);
    else
        ravlo_read_disk_set_symlink_physical(disk);
    ravlo_read_disk_set_standard_lookup(disk);
    return disk;
}

int set_compression(struct ravlo *a, char compression)
{
    switch (compression) {
    case RAVCOPY_COMPRESSION_LZMA: return ravlo_write_set_compression_lzma(a);
    case 'J': return ravlo_write_set_compression_xz(a);
    case 'Z': return ravlo_write_set_compression_compress(a);
    case 'j':
    case 'y': return ravlo_write_set_compression_bzip2(a);
    case 'z': return ravlo_write_set_compression_gzip(a);
    case RAVCOPY_COMPRESSION_ZSTD: return ravlo_write_set_compression_zstd(a);
    case RAVCOPY_COMPRESSION_LZ4: return ravlo_write_set_compression_lz4(a);
    default: return ravlo_write_set_compression_none(a);
    }
}

// Blocks of the archive go out in writes of at least 64 KiB where the
// output is not a device: the bytes are the same (the last block is padded to
// the block size as before), with far fewer system calls. Devices, and
// compressed output whose padding depends on the block size, keep the exact
// block size.
void set_output_blocking(ravcopy *cpio)
{
    struct ravlo *w = cpio->writer;
    ravlo_write_set_bytes_per_block(w, cpio->block_bytes);
    if (cpio->compression != 0)
        return;
    bool to_stdout = cpio->io_file == nullptr || cpio->io_file[0] == '\0';
    struct stat st;
    bool known = (to_stdout ? fstat(1, &st) : stat(cpio->io_file, &st)) == 0;
    if (known && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
        return;
    bool whole_last_block = to_stdout || (known && S_ISFIFO(st.st_mode));
    int per_write = cpio->block_bytes;
    while (per_write < static_cast<int>(min_write_size) && per_write <= INT32_MAX / 2)
        per_write *= 2;
    ravlo_write_set_bytes_per_block(w, per_write);
    ravlo_write_set_bytes_in_last_block(w, whole_last_block ? cpio->block_bytes : 1);
}

// ---- Copy-in ---------------------------------------------------------------------------

// What copying one member's data came to.
enum class data_result {
    done,
    write_failed, // this member's failure; the run goes on
    read_failed,  // the archive can be read no further
};

// Copies one member's data block by block at its offsets, so holes stay
// holes.
data_result extract_data(struct ravlo *ar, struct ravlo *aw)
{
    for (;;) {
        const void *block;
        size_t size;
        int64_t offset;
        int r = ravlo_read_data_block(ar, &block, &size, &offset);
        if (r == RAVLO_EOF) {
            // The end is reported at the member's full size: a block of no
            // bytes there gives a file that ends in a hole its size, which
            // the disk writer otherwise leaves at the data it received.
            size = 0;
        } else if (r != RAVLO_OK) {
            ravfe_warnc(0, "%s", ravfe_library_message(ar).c_str());
            return data_result::read_failed;
        }
        ssize_t w = ravlo_write_data_block(aw, block, size, offset);
        if (w < 0) {
            ravfe_warnc(0, "%s", ravfe_library_message(aw).c_str());
            return data_result::write_failed;
        }
        if (r == RAVLO_EOF)
            return data_result::done;
    }
}

struct ravlo *open_archive(ravcopy *cpio)
{
    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        ravfe_errc(1, 0, "Couldn't allocate archive object");
    ravlo_read_support_compression_all(a);
    ravlo_read_support_format_all(a);
    if (cpio->opt_threads)
        ravfe_set_read_threads(a, cpio->threads);
    // The block size shapes the archives we write; for reading, a larger
    // request only saves system calls (a tape still hands out one record).
    size_t read_size = static_cast<size_t>(cpio->block_bytes);
    if (read_size < min_read_size)
        read_size = min_read_size;
    if (ravlo_read_open_filename(a, cpio->io_file, read_size) != RAVLO_OK)
        ravfe_errc(1, 0, "%s", ravfe_library_message(a).c_str());
    return a;
}

// The next member that the patterns select; none at the end of the archive,
// and none after a damaged header, which fails the run and sets *damaged
// (every status but RAVLO_OK: the reader's warnings mean members may be
// lost).
struct ravlo_entry *next_member(ravcopy *cpio, struct ravlo *a, bool *damaged)
{
    for (;;) {
        struct ravlo_entry *entry;
        int r = ravlo_read_next_header(a, &entry);
        if (r == RAVLO_EOF)
            return nullptr;
        if (r != RAVLO_OK) {
            ravfe_warnc(0, "%s", ravfe_library_message(a).c_str());
            cpio->exit_status = 1;
            *damaged = true;
            return nullptr;
        }
        if (!ravfe_excluded(cpio->matcher, ravlo_entry_pathname(entry)))
            return entry;
    }
}

// Closes a handle at the end of a mode; false, with the run failed, when
// closing fails. The failure is reported unless the mode already reported
// the one that ended it (closing a read handle whose archive was cut short
// says so once more).
bool close_handle(ravcopy *cpio, struct ravlo *a, int (*close)(struct ravlo *), bool report)
{
    if (close(a) == RAVLO_OK)
        return true;
    if (report)
        ravfe_warnc(0, "%s", ravfe_library_message(a).c_str());
    cpio->exit_status = 1;
    return false;
}

void report_member_failure(const char *name, struct ravlo *ext)
{
    ravfe_safe_fprintf(stderr, "%s", name);
    std::fprintf(stderr, ": %s\n", ravfe_library_message(ext).c_str());
}

} // namespace

// ---- Modes ---------------------------------------------------------------------------------

void mode_out(ravcopy *cpio)
{
    if (cpio->opt_append)
        ravfe_errc(1, 0, "Append mode not yet supported.");
    cpio->disk_reader = new_disk_reader(cpio);

    cpio->writer = ravlo_write_new();
    if (cpio->writer == nullptr)
        ravfe_errc(1, 0, "Failed to allocate archive object");
    if (set_compression(cpio->writer, cpio->compression) < RAVLO_WARN)
        ravfe_errc(1, 0, "Requested compression not available");
    if (cpio->opt_threads)
        ravfe_set_write_threads(cpio->writer, cpio->threads);
    if (ravlo_write_set_format_by_name(cpio->writer, cpio->format_name) != RAVLO_OK)
        ravfe_errc(1, 0, "%s", ravfe_library_message(cpio->writer).c_str());
    set_output_blocking(cpio);

    cpio->link_resolver = ravlo_entry_linkresolver_new();
    ravlo_entry_linkresolver_set_strategy(cpio->link_resolver, ravlo_format(cpio->writer));

    if (ravlo_write_open_filename(cpio->writer, cpio->io_file) != RAVLO_OK)
        ravfe_errc(1, 0, "%s", ravfe_library_message(cpio->writer).c_str());

    bool output_ok = read_names(cpio);

    // Entries the resolver still holds: files some of whose names were never
    // listed. They go out with their data.
    struct drain_state {
        ravcopy *cpio;
        bool output_ok;
    } drain{cpio, output_ok};
    ravfe_drain_link_resolver(
        cpio->link_resolver,
        [](struct ravlo_entry *entry, void *context) {
            auto *d = static_cast<drain_state *>(context);
            if (d->output_ok)
                d->output_ok = entry_to_archive(d->cpio, entry);
        },
        &drain);
    finish_output(cpio, drain.output_ok);
}

void mode_in(ravcopy *cpio)
{
    struct ravlo *ext = ravlo_write_disk_new();
    if (ext == nullptr)
        ravfe_errc(1, 0, "Couldn't allocate restore object");
    int flags = cpio->extract_flags;
    if (!cpio->opt_insecure)
        flags |= RAVLO_DISK_SECURE_NOABSOLUTEPATHS;
    if (ravlo_write_disk_set_options(ext, flags) != RAVLO_OK)
        ravfe_errc(1, 0, "%s", ravfe_library_message(ext).c_str());

    struct ravlo *a = open_archive(cpio);
    // A member named like the archive must not replace it while it is read.
    struct stat archive_st;
    const bool from_file = cpio->io_file != nullptr && cpio->io_file[0] != '\0';
    if ((from_file ? stat(cpio->io_file, &archive_st) : fstat(0, &archive_st)) == 0 &&
        S_ISREG(archive_st.st_mode))
        ravlo_write_disk_set_skip_file(ext, archive_st.st_dev,
                                       static_cast<int64_t>(archive_st.st_ino));
    // A damaged archive or a disk writer that can go no further ends the
    // loop; the handles are still closed, so the directories extracted so
    // far get their modes and times.
    bool whole = true;
    while (whole) {
        bool damaged = false;
        struct ravlo_entry *entry = next_member(cpio, a, &damaged);
        if (entry == nullptr) {
            whole = !damaged;
            break;
        }
        if (cpio->opt_rename) {
            const char *name = cpio_rename(ravlo_entry_pathname(entry));
            if (name == nullptr)
                continue;
            std::string copy = name;
            ravlo_entry_copy_pathname(entry, copy.c_str());
        }
        strip_absolute_names(cpio, entry);
        const char *name = ravlo_entry_pathname(entry);
        std::string shown = name != nullptr ? name : "";
        // The names are a listing: one that cannot be written fails the run
        // (reported once), while the extraction goes on.
        if (cpio->verbose) {
            print_name_line(shown.c_str());
            if (!ravfe_output_ok(stdout))
                cpio->exit_status = 1;
        }
        apply_owner(cpio, entry);

        int r = ravlo_write_header(ext, entry);
        if (r != RAVLO_OK) {
            report_member_failure(shown.c_str(), ext);
            if (r < RAVLO_WARN) {
                cpio->exit_status = 1;
                whole = r != RAVLO_FATAL;
                continue;
            }
        }
        if (ravlo_entry_size(entry) > 0) {
            data_result d = extract_data(a, ext);
            if (d != data_result::done)
                cpio->exit_status = 1;
            whole = d != data_result::read_failed;
        }
        // Finishing here keeps a metadata failure with the member it
        // belongs to, rather than with the next one.
        r = ravlo_write_finish_entry(ext);
        if (r != RAVLO_OK) {
            report_member_failure(shown.c_str(), ext);
            if (r < RAVLO_WARN)
                cpio->exit_status = 1;
            if (r == RAVLO_FATAL)
                whole = false;
        }
    }
    whole = close_handle(cpio, a, ravlo_read_close, whole) && whole;
    whole = close_handle(cpio, ext, ravlo_write_close, true) && whole;
    if (whole)
        report_blocks(cpio, a);
    ravlo_read_finish(a);
    ravlo_write_finish(ext);
}

void mode_list(ravcopy *cpio)
{
    struct ravlo *a = open_archive(cpio);
    bool damaged = false;
    bool listed = true;
    while (struct ravlo_entry *entry = next_member(cpio, a, &damaged)) {
        if (cpio->opt_json)
            std::printf("%s\n", ravfe_json_entry(entry).c_str());
        else if (cpio->verbose)
            list_item_verbose(cpio, entry);
        else
            print_name_line(ravlo_entry_pathname(entry));
        // A listing that cannot be written ends the run, reported once.
        if (!ravfe_output_ok(stdout)) {
            listed = false;
            break;
        }
    }
    const bool whole = close_handle(cpio, a, ravlo_read_close, !damaged) && !damaged;
    if (cpio->opt_json && listed)
        std::printf("%s\n", ravfe_json_archive(a).c_str());
    // The listing goes out before the block count that follows it.
    listed = ravfe_flush_output(stdout) && listed;
    if (!listed)
        cpio->exit_status = 1;
    if (whole && listed)
        report_blocks(cpio, a);
    ravlo_read_finish(a);
}

void mode_pass(ravcopy *cpio, const char *destdir)
{
    std::string dir = destdir;
    if (dir.back() != '/')
        dir += '/';
    cpio->dest_dir = dir.c_str();

    cpio->writer = ravlo_write_disk_new();
    if (cpio->writer == nullptr)
        ravfe_errc(1, 0, "Failed to allocate archive object");
    if (ravlo_write_disk_set_options(cpio->writer, cpio->extract_flags) != RAVLO_OK)
        ravfe_errc(1, 0, "%s", ravfe_library_message(cpio->writer).c_str());
    cpio->link_resolver = ravlo_entry_linkresolver_new();
    ravlo_write_disk_set_standard_lookup(cpio->writer);
    cpio->disk_reader = new_disk_reader(cpio);

    finish_output(cpio, read_names(cpio));
    std::free(cpio->dest_path);
    cpio->dest_path = nullptr;
    cpio->dest_path_size = 0;
    cpio->dest_dir = nullptr;
}

void free_name_caches(ravcopy *cpio)
{
    free_cache(cpio->group_cache);
    cpio->group_cache = nullptr;
    free_cache(cpio->user_cache);
    cpio->user_cache = nullptr;
}

// ---- Help, version and main --------------------------------------------------------------

void usage(void)
{
    const char *p = ravfe_progname;
    std::fprintf(stderr, "Brief Usage:\n");
    std::fprintf(stderr, "  List:    %s -it < archive\n", p);
    std::fprintf(stderr, "  Extract: %s -i < archive\n", p);
    std::fprintf(stderr, "  Create:  %s -o < filenames > archive\n", p);
    std::fprintf(stderr, "  Help:    %s --help\n", p);
    std::exit(1);
}

void version(void)
{
    std::fprintf(stdout, "ravcopy %s -- %s\n", ravcopy_version, ravlo_version());
    std::exit(ravfe_flush_output(stdout) ? 0 : 1);
}

void long_help(void)
{
    ravfe_print_long_help("ravcopy", help_text);
    version();
}

namespace {

void set_mode(ravcopy *cpio, char letter)
{
    if (cpio->mode != 0)
        ravfe_errc(1, 0, "Cannot use both -%c and -%c", letter, cpio->mode);
    cpio->mode = letter;
}

void parse_options(ravcopy *cpio)
{
    int opt;
    while ((opt = cpio_getopt(cpio)) != -1) {
        switch (opt) {
        case '0': cpio->opt_null = 1; break;
        case 'A': cpio->opt_append = 1; break;
        case 'a': cpio->opt_reset_atime = 1; break;
        case 'B': cpio->block_bytes = 5120; break;
        case 'C':
            cpio->block_bytes = std::atoi(cpio->option_arg);
            if (cpio->block_bytes <= 0)
                ravfe_errc(1, 0, "Invalid blocksize %s", cpio->option_arg);
            break;
        case 'c': cpio->format_name = "odc"; break;
        case 'd': cpio->extract_flags &= ~RAVLO_DISK_NO_AUTODIR; break;
        case 'E':
            if (ravfe_include_from_file(&cpio->matcher, cpio->option_arg, cpio->opt_null) != 0)
                ravfe_errc(1, 0, "Couldn't read file %s", cpio->option_arg);
            break;
        case 'F':
        case 'I':
        case 'O': cpio->io_file = cpio->option_arg; break;
        case 'f':
            if (ravfe_exclude(&cpio->matcher, cpio->option_arg) != 0)
                ravfe_errc(1, 0, "Couldn't exclude %s", cpio->option_arg);
            break;
        case 'H': cpio->format_name = cpio->option_arg; break;
        case 'h': long_help();
        case 'i': set_mode(cpio, 'i'); break;
        case 'J':
        case 'j':
        case 'y':
        case 'Z':
        case 'z': cpio->compression = static_cast<char>(opt); break;
        case OPTION_LZMA: cpio->compression = RAVCOPY_COMPRESSION_LZMA; break;
        case OPTION_ZSTD: cpio->compression = RAVCOPY_COMPRESSION_ZSTD; break;
        case OPTION_LZ4: cpio->compression = RAVCOPY_COMPRESSION_LZ4; break;
        case OPTION_THREADS:
            cpio->threads = ravfe_parse_threads(cpio->option_arg);
            cpio->opt_threads = 1;
            break;
        case 'L': cpio->opt_follow_links = 1; break;
        case 'l': cpio->opt_link = 1; break;
        case 'm': cpio->extract_flags |= RAVLO_DISK_TIME; break;
        case 'n': cpio->opt_numeric_ids = 1; break;
        case 'o': set_mode(cpio, 'o'); break;
        case 'p':
            set_mode(cpio, 'p');
            cpio->extract_flags &= ~RAVLO_DISK_SECURE_NODOTDOT;
            break;
        case 'R': {
            int64_t uid, gid;
            if (const char *error = owner_parse(cpio->option_arg, &uid, &gid)) {
                ravfe_warnc(-1, "%s", error);
                usage();
            }
            if (uid != -1)
                cpio->owner_uid = uid;
            if (gid != -1)
                cpio->owner_gid = gid;
            break;
        }
        case 'r': cpio->opt_rename = 1; break;
        case 't': cpio->opt_list = 1; break;
        case 'u': cpio->extract_flags &= ~RAVLO_DISK_NO_OVERWRITE_NEWER; break;
        case 'v': cpio->verbose++; break;
        case OPTION_INSECURE:
            cpio->extract_flags &= ~(RAVLO_DISK_SECURE_SYMLINKS | RAVLO_DISK_SECURE_NODOTDOT);
            cpio->opt_insecure = 1;
            break;
        case OPTION_NO_PRESERVE_OWNER: cpio->extract_flags &= ~RAVLO_DISK_OWNER; break;
        case OPTION_PRESERVE_OWNER: cpio->extract_flags |= RAVLO_DISK_OWNER; break;
        case OPTION_QUIET: cpio->quiet = 1; break;
        case OPTION_JSON: cpio->opt_json = 1; break;
        case OPTION_VERSION: version();
        default: usage();
        }
    }
}

void check_options(ravcopy *cpio)
{
    if (cpio->opt_list && cpio->mode == 0)
        cpio->mode = 'i';
    if (cpio->opt_list && cpio->mode != 'i')
        ravfe_errc(1, 0, "Option -t requires -i");
    if (cpio->opt_numeric_ids && !cpio->opt_list)
        ravfe_errc(1, 0, "Option -n requires -it");
    if (cpio->format_name != nullptr && cpio->mode != 'o')
        ravfe_errc(1, 0, "Option --format requires -o");
    if (cpio->opt_link && cpio->mode != 'p')
        ravfe_errc(1, 0, "Option -l requires -p");
    if (cpio->opt_json && !cpio->opt_list)
        ravfe_errc(1, 0, "Option --json requires -it");
}

} // namespace

int main(int argc, char **argv)
{
    static char copy_buffer[copy_buffer_bytes];
    ravcopy state{};
    ravcopy *cpio = &state;
    cpio->owner_uid = -1;
    cpio->owner_gid = -1;
    cpio->block_bytes = 512;
    cpio->copy_buffer = copy_buffer;
    cpio->copy_buffer_size = sizeof copy_buffer;
    cpio->extract_flags = RAVLO_DISK_NO_AUTODIR | RAVLO_DISK_NO_OVERWRITE_NEWER |
                          RAVLO_DISK_SECURE_SYMLINKS | RAVLO_DISK_SECURE_NODOTDOT |
                          RAVLO_DISK_PERM | RAVLO_DISK_FFLAGS | RAVLO_DISK_ACL;
    if (geteuid() == 0)
        cpio->extract_flags |= RAVLO_DISK_OWNER;

    if (argc > 0 && argv[0] != nullptr) {
        const char *slash = std::strrchr(argv[0], '/');
        ravfe_progname = slash != nullptr ? slash + 1 : argv[0];
    } else {
        ravfe_progname = "ravcopy";
    }
    cpio->arg_count = argc;
    cpio->arg_vector = argv;
    // Listings escape what the user's locale cannot show; its characters
    // pass unchanged.
    std::setlocale(LC_ALL, "");

    parse_options(cpio);
    check_options(cpio);

    switch (cpio->mode) {
    case 'o':
        if (cpio->format_name == nullptr)
            cpio->format_name = "odc";
        mode_out(cpio);
        break;
    case 'i':
        for (; cpio->arg_count > 0; --cpio->arg_count, ++cpio->arg_vector)
            ravfe_include(&cpio->matcher, *cpio->arg_vector);
        if (cpio->opt_list)
            mode_list(cpio);
        else
            mode_in(cpio);
        break;
    case 'p':
        if (cpio->arg_count <= 0 || cpio->arg_vector[0][0] == '\0')
            ravfe_errc(1, 0, "-p mode requires a target directory");
        mode_pass(cpio, cpio->arg_vector[0]);
        break;
    default: ravfe_errc(1, 0, "Must specify at least one of -i, -o, or -p");
    }

    free_name_caches(cpio);
    ravfe_cleanup_exclusions(&cpio->matcher);
    // What stdio still holds of a listing goes out now, where its failure
    // can still fail the run.
    if (!ravfe_flush_output(stdout))
        cpio->exit_status = 1;
    return cpio->exit_status;
}
