// Files that change while they are archived: after a member's data is
// copied, the file is compared with the status its header was made from,
// and a change is reported once per file, as backups need to know.
#include <cinttypes>
#include <cstdio>
#include <sys/stat.h>

#include "libravlo/ravlo_entry.h"
#include "libravlo_fe/ravfe.h"

bool ravfe_report_file_change_after(struct ravlo_entry *entry, const char *name,
                                    const struct stat *after, int64_t copied, bool cut_off,
                                    bool padded, bool end_line_first)
{
    const int64_t expected = ravlo_entry_size(entry);
    if (!cut_off && copied < expected) {
        if (end_line_first)
            std::fputc('\n', stderr);
        ravfe_warnc(0, "%s: file shrank by %" PRId64 " bytes%s", ravfe_escaped(name).c_str(),
                    expected - copied, padded ? "; padded with zeros" : "");
        return true;
    }
    // More data than the header holds, or a size or time that moved while
    // the data was read (growth after the last read, a rewrite in place).
    const bool moved = after != nullptr && (after->st_size != expected ||
                                            after->st_mtim.tv_sec != ravlo_entry_mtime(entry) ||
                                            after->st_mtim.tv_nsec != ravlo_entry_mtime_nsec(entry));
    if (cut_off || moved) {
        if (end_line_first)
            std::fputc('\n', stderr);
        ravfe_warnc(0, "%s: file changed as we read it", ravfe_escaped(name).c_str());
        return true;
    }
    return false;
}

bool ravfe_report_file_change(struct ravlo_entry *entry, const char *name, int fd,
                              int64_t copied, bool cut_off, bool padded, bool end_line_first)
{
    // A file that shrank needs no second look.
    struct stat st;
    const bool shrank = !cut_off && copied < ravlo_entry_size(entry);
    const struct stat *after = !shrank && fstat(fd, &st) == 0 ? &st : nullptr;
    return ravfe_report_file_change_after(entry, name, after, copied, cut_off, padded,
                                          end_line_first);
}
