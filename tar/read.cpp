// ravtape's reading modes: -t lists the members of an archive, -x extracts
// them (or with -O writes their data to standard output). Both share one
// loop that selects members by pattern, time and exclusion.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "libravlo_fe/ravfe.h"
#include "progress.h"
#include "ravtape.h"

namespace {

constexpr size_t default_read_size = RAVLO_DEFAULT_BYTES_PER_BLOCK;
constexpr int64_t half_year = 15768000; // seconds in half of a 365-day year

// What the extraction progress callback needs to describe the work.
struct progress_data {
    ravtape *t;
    struct ravlo *archive;
    struct ravlo_entry *entry;
};

// Library messages often quote member names, which come from the archive.
void warn_archive_error(struct ravlo *a)
{
    ravfe_warnc(0, "%s", ravfe_library_message(a).c_str());
}

const char *entry_name(struct ravlo_entry *entry)
{
    const char *name = ravlo_entry_pathname(entry);
    return name != nullptr ? name : "";
}

// Before the bound, or in the same second with no more nanoseconds: too old.
bool older_than(int64_t sec, long nsec, int64_t bound_sec, long bound_nsec)
{
    return sec < bound_sec || (sec == bound_sec && nsec <= bound_nsec);
}

bool outside_time_bounds(const ravtape *t, struct ravlo_entry *entry)
{
    if (t->newer_ctime_set &&
        older_than(ravlo_entry_ctime(entry), ravlo_entry_ctime_nsec(entry), t->newer_ctime_sec,
                   t->newer_ctime_nsec))
        return true;
    if (t->newer_mtime_set &&
        older_than(ravlo_entry_mtime(entry), ravlo_entry_mtime_nsec(entry), t->newer_mtime_sec,
                   t->newer_mtime_nsec))
        return true;
    return false;
}

void progress_func(void *cookie)
{
    auto *progress = static_cast<progress_data *>(cookie);
    ravtape *t = progress->t;
    progress_update(t->progress, ravlo_position_compressed(progress->archive));
    if (!need_report())
        return;
    progress_erase(t->progress);
    if (t->verbose)
        std::fprintf(stderr, "\n");
    if (struct ravlo *a = progress->archive) {
        auto compressed = static_cast<uint64_t>(ravlo_position_compressed(a));
        auto uncompressed = static_cast<uint64_t>(ravlo_position_uncompressed(a));
        // Output that has not outgrown its input has no saving to show.
        int ratio = uncompressed > compressed
                        ? static_cast<int>((uncompressed - compressed) * 100 / uncompressed)
                        : 0;
        std::fprintf(stderr, "In: %s bytes, compression %d%%;",
                     tar_i64toa(static_cast<int64_t>(compressed)), ratio);
        std::fprintf(stderr, "  Out: %d files, %s bytes\n", ravlo_file_count(a),
                     tar_i64toa(static_cast<int64_t>(uncompressed)));
    }
    if (struct ravlo_entry *entry = progress->entry) {
        safe_fprintf(stderr, "Current: %s", entry_name(entry));
        std::fprintf(stderr, " (%s bytes)\n", tar_i64toa(ravlo_entry_size(entry)));
    }
}

// The date column: a time within half a year of the first long listing
// shows hours and minutes, any other the year.
std::string format_mtime(time_t mtime)
{
    static time_t reference = std::time(nullptr);
    const char *format =
        ravfe_time_within(mtime, reference, half_year) ? "%b %e %H:%M" : "%b %e  %Y";
    struct tm tm;
    char text[100];
    // A time that the platform cannot break down still gets a column.
    if (localtime_r(&mtime, &tm) == nullptr || std::strftime(text, sizeof(text), format, &tm) == 0)
        return "??? ?? ?????";
    return text;
}

void list_item_verbose(ravtape *t, FILE *out, struct ravlo_entry *entry)
{
    if (t->user_width == 0) {
        t->user_width = 6;
        t->group_size_width = 13;
        format_mtime(0); // fixes the reference time at the first listed entry
    }
    std::fprintf(out, "%s %u ", ravlo_entry_strmode(entry), ravlo_entry_nlink(entry));

    const char *uname = ravlo_entry_uname(entry);
    std::string owner = uname != nullptr && *uname != '\0'
                            ? ravfe_escaped(uname)
                            : std::to_string(static_cast<unsigned long>(ravlo_entry_uid(entry))) + " ";
    if (owner.size() > t->user_width)
        t->user_width = owner.size();
    std::fprintf(out, "%-*s ", static_cast<int>(t->user_width), owner.c_str());

    const char *gname = ravlo_entry_gname(entry);
    std::string group = gname != nullptr && *gname != '\0'
                            ? ravfe_escaped(gname)
                            : std::to_string(static_cast<unsigned long>(ravlo_entry_gid(entry)));
    std::fprintf(out, "%s", group.c_str());

    std::string size;
    mode_t type = ravlo_entry_filetype(entry);
    if (type == RAVLO_IFCHR || type == RAVLO_IFBLK)
        size = std::to_string(static_cast<unsigned long>(ravlo_entry_rdevmajor(entry))) + "," +
               std::to_string(static_cast<unsigned long>(ravlo_entry_rdevminor(entry)));
    else
        size = tar_i64toa(ravlo_entry_size(entry));
    if (group.size() + size.size() >= t->group_size_width)
        t->group_size_width = group.size() + size.size() + 1;
    std::fprintf(out, "%*s", static_cast<int>(t->group_size_width - group.size()), size.c_str());

    std::fprintf(out, " %s ", format_mtime(ravlo_entry_mtime(entry)).c_str());

    safe_fprintf(out, "%s", entry_name(entry));
    if (const char *hardlink = ravlo_entry_hardlink(entry))
        safe_fprintf(out, " link to %s", hardlink);
    else if (const char *symlink = ravlo_entry_symlink(entry))
        safe_fprintf(out, " -> %s", symlink);
}

// Returns false when the loop must end.
bool list_entry(ravtape *t, struct ravlo *a, struct ravlo_entry *entry)
{
    FILE *out = t->opt_stdout ? stderr : stdout;
    // A JSON line is whole at once: a warning about the member's data
    // comes after it and leaves no empty line in the listing.
    const char *line_end = t->opt_json ? "" : "\n";
    if (t->opt_json)
        std::fprintf(out, "%s\n", ravfe_json_entry(entry).c_str());
    else if (t->verbose > 1)
        list_item_verbose(t, out, entry);
    else
        safe_fprintf(out, "%s", entry_name(entry));
    // A listing that cannot be written ends the run, reported once. (The
    // name reaches the screen before a warning about the member's data:
    // every diagnostic flushes standard output first.)
    if (!ravfe_output_ok(out)) {
        t->exit_status = 1;
        return false;
    }
    int r = ravlo_read_data_skip(a);
    if (r == RAVLO_WARN || r == RAVLO_RETRY) {
        std::fputs(line_end, out);
        warn_archive_error(a);
    } else if (r == RAVLO_FATAL) {
        std::fputs(line_end, out);
        warn_archive_error(a);
        t->exit_status = 1;
        return false;
    }
    std::fputs(line_end, out);
    return true;
}

bool confirmed(struct ravlo_entry *entry)
{
    return yes("extract '%s'", ravfe_escaped(entry_name(entry)).c_str()) != 0;
}

// The run's disk writer: its options, and the attribute patterns, which
// only a writer of our own can be given.
struct ravlo *new_disk_writer(ravtape *t)
{
    struct ravlo *disk = ravlo_write_disk_new();
    if (disk == nullptr)
        ravfe_errc(1, ENOMEM, "Cannot allocate disk writer");
    ravlo_write_disk_set_standard_lookup(disk);
    ravlo_write_disk_set_options(disk, t->extract_flags);
    add_xattr_patterns(t, disk, ravlo_write_disk_xattr_pattern);
    return disk;
}

// Returns false when the loop must end.
bool extract_entry(ravtape *t, struct ravlo *a, struct ravlo_entry *entry, struct ravlo *disk)
{
    if (edit_pathname(t, entry) != 0)
        return true;
    if (t->opt_interactive && !confirmed(entry))
        return true;
    if (t->verbose) {
        safe_fprintf(stderr, "x %s", entry_name(entry));
        std::fflush(stderr);
    }
    // -O: the library writes holes as zeros where standard output cannot seek
    // over them (a pipe, or a file opened for appending).
    int r = t->opt_stdout ? ravlo_read_data_into_fd(a, 1)
                          : ravlo_read_extract2(a, entry, disk);
    if (r != RAVLO_OK) {
        if (!t->verbose)
            safe_fprintf(stderr, "%s", entry_name(entry));
        std::fprintf(stderr, ": %s", ravfe_library_message(a).c_str());
        if (!t->verbose)
            std::fprintf(stderr, "\n");
        t->exit_status = 1;
    }
    if (t->verbose)
        std::fprintf(stderr, "\n");
    return r != RAVLO_FATAL;
}

void add_inclusions(ravtape *t)
{
    while (t->arg_count > 0 && *t->arg_vector != nullptr) {
        if (ravfe_include(&t->matcher, *t->arg_vector) != 0)
            ravfe_errc(1, 0, "Failed to add %s to inclusion list", *t->arg_vector);
        ++t->arg_vector;
        --t->arg_count;
    }
    if (t->name_list_file != nullptr &&
        ravfe_include_from_file(&t->matcher, t->name_list_file, t->opt_null) != 0)
        ravfe_errc(1, 0, "failed to process inclusions from file %s", t->name_list_file);
}

struct ravlo *open_archive(ravtape *t)
{
    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        ravfe_errc(1, ENOMEM, "Cannot allocate read handle");
    if (t->compress_program != nullptr) {
        if (ravlo_read_support_compression_program(a, t->compress_program) < RAVLO_WARN)
            ravfe_errc(1, 0, "%s", ravfe_library_message(a).c_str());
    } else {
        ravlo_read_support_compression_all(a);
    }
    ravlo_read_support_format_all(a);
    if (t->opt_threads)
        ravfe_set_read_threads(a, t->threads);
    if (t->option_string != nullptr && ravlo_read_set_options(a, t->option_string) != RAVLO_OK)
        ravfe_errc(1, 0, "%s", ravfe_library_message(a).c_str());
    size_t read_size = t->block_bytes != 0 ? static_cast<size_t>(t->block_bytes) : default_read_size;
    if (ravlo_read_open_file(a, t->tarfile, read_size) != RAVLO_OK)
        ravfe_errc(1, 0, "Error opening archive: %s", ravfe_library_message(a).c_str());
    return a;
}

// The total of the status line: the size of an archive read from a regular
// file; none from a pipe, a tape or a terminal.
int64_t archive_size(const ravtape *t)
{
    struct stat st;
    const int r = t->tarfile != nullptr ? stat(t->tarfile, &st) : fstat(STDIN_FILENO, &st);
    return r == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

void read_archive(ravtape *t, char mode)
{
    add_inclusions(t);
    struct ravlo *a = open_archive(t);
    if (!do_chdir(t)) {
        ravlo_read_finish(a);
        return;
    }

    if (t->opt_progress)
        t->progress = progress_start(archive_size(t));
    progress_data progress{t, a, nullptr};
    struct ravlo *disk = nullptr;
    if (mode == 'x' && !t->opt_stdout)
        disk = new_disk_writer(t);
    if (mode == 'x') {
        ravlo_read_extract_set_progress_callback(a, progress_func, &progress);
        if (t->opt_chroot && chroot(".") != 0)
            ravfe_errc(1, errno, "Can't chroot to \".\"");
    }

    while (!t->opt_fast_read || ravfe_unmatched_inclusions(t->matcher) != 0) {
        struct ravlo_entry *entry = nullptr;
        int r = ravlo_read_next_header(a, &entry);
        progress.entry = r == RAVLO_EOF ? nullptr : entry;
        if (r == RAVLO_EOF)
            break;
        if (r < RAVLO_OK) {
            warn_archive_error(a);
            if (r <= RAVLO_WARN)
                t->exit_status = 1;
        }
        if (r == RAVLO_RETRY) {
            // The reader skipped damage to find the next header: members
            // may be lost, so the run cannot end as a success.
            t->exit_status = 1;
            ravfe_warnc(0, "Retrying...");
            continue;
        }
        if (r == RAVLO_FATAL || entry == nullptr)
            break;
        // A header that failed leaves no data to read or skip: going on
        // with the entry would use the handle in the wrong state.
        if (r == RAVLO_FAILED)
            continue;

        if (t->opt_numeric_owner) {
            ravlo_entry_set_uname(entry, nullptr);
            ravlo_entry_set_gname(entry, nullptr);
        }
        if (outside_time_bounds(t, entry))
            continue;
        if (ravfe_excluded(t->matcher, entry_name(entry)))
            continue;

        // A listing line or a verbose line takes the screen from the status
        // line while it is written.
        if (mode == 't' || t->verbose)
            progress_suspend(t->progress);
        bool go_on = mode == 't' ? list_entry(t, a, entry) : extract_entry(t, a, entry, disk);
        progress_resume(t->progress);
        progress_update(t->progress, ravlo_position_compressed(a));
        if (!go_on)
            break;
    }
    progress.entry = nullptr;

    progress_finish(t->progress, ravlo_position_compressed(a));
    t->progress = nullptr;
    int r = ravlo_read_close(a);
    if (r != RAVLO_OK) {
        warn_archive_error(a);
        if (r <= RAVLO_WARN)
            t->exit_status = 1;
    }
    // Closing the writer applies the directories' modes and times.
    if (disk != nullptr) {
        if (ravlo_write_close(disk) != RAVLO_OK) {
            warn_archive_error(disk);
            t->exit_status = 1;
        }
        ravlo_write_finish(disk);
    }
    if (t->opt_json && mode == 't')
        std::fprintf(t->opt_stdout ? stderr : stdout, "%s\n", ravfe_json_archive(a).c_str());
    else if (t->verbose > 2)
        std::printf("Archive Format: %s,  Compression: %s\n", ravlo_format_name(a),
                    ravlo_compression_name(a));
    ravlo_read_finish(a);
}

void report_unmatched(ravtape *t)
{
    if (ravfe_unmatched_inclusions_warn(t->matcher, "Not found in archive") != 0)
        t->exit_status = 1;
}

} // namespace

void tar_mode_t(struct ravtape *t)
{
    read_archive(t, 't');
    report_unmatched(t);
}

void tar_mode_x(struct ravtape *t)
{
    read_archive(t, 'x');
    report_unmatched(t);
}
