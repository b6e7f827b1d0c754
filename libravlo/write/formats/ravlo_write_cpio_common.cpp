// What the two cpio writers share: inode numbering, the start of a header,
// the selector's body and the data, end-of-entry and destroy slots, which
// both variants fill with the same functions.
#include <cstring>
#include <new>

#include "write/formats/ravlo_write_cpio_common.h"

namespace {

ssize_t ravlo_write_cpio_data(ravlo_write *a, const void *bytes, size_t length)
{
    return __ravlo_write_entry_data(a, &__ravlo_write_cpio_state(a)->data_remaining, bytes, length);
}

// A short data stream is completed with zeros so the next header lands where
// the size field says; the alignment padding follows.
int ravlo_write_cpio_finish_entry(ravlo_write *a)
{
    cpio_writer_state *cpio = __ravlo_write_cpio_state(a);
    return __ravlo_write_entry_fill(a, &cpio->data_remaining, &cpio->pad_remaining);
}

int ravlo_write_cpio_destroy(ravlo_write *a)
{
    delete __ravlo_write_cpio_state(a);
    a->format_data = nullptr;
    return RAVLO_OK;
}

} // namespace

// The table is keyed by device and inode together: files on two file
// systems that happen to share an inode number are different files, and
// merging them would make a reader turn one into a hard link to the other.
int __ravlo_write_cpio_synthesize_ino(ravlo_write *a, cpio_ino_numbering *inos,
                                      ravlo_entry *entry, uint64_t limit, uint64_t *number)
{
    int64_t ino = ravlo_entry_ino64(entry);
    if (ino == 0) {
        *number = 0;
        return RAVLO_OK;
    }
    const ravlo_file_identity identity{ravlo_entry_dev(entry), ino};
    const bool linked = ravlo_entry_nlink(entry) > 1;
    if (linked) {
        auto found = inos->linked.find(identity);
        if (found != inos->linked.end()) {
            *number = found->second;
            return RAVLO_OK;
        }
    }
    if (inos->ino_next + 1 >= limit)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ERANGE, "Too many files for this cpio format");
    *number = ++inos->ino_next;
    if (linked)
        inos->linked.emplace(identity, *number);
    return RAVLO_OK;
}

int __ravlo_write_cpio_member(ravlo_write *a, ravlo_entry *entry, int64_t size_limit,
                              size_t namesize_limit, cpio_member *m)
{
    m->name = ravlo_entry_pathname(entry);
    if (m->name == nullptr)
        m->name = "";
    m->namesize = strlen(m->name) + 1;

    m->type = ravlo_entry_filetype(entry);
    if (m->type != RAVLO_IFREG)
        ravlo_entry_set_size(entry, 0);
    m->target = m->type == RAVLO_IFLNK ? ravlo_entry_symlink(entry) : nullptr;
    m->target_length = m->target != nullptr ? strlen(m->target) : 0;
    m->filesize = m->target_length > 0 ? static_cast<int64_t>(m->target_length)
                                       : ravlo_entry_size(entry);
    // A negative size (an entry built by hand) has no field form, and taken
    // as a count of data bytes it would wrap into an endless one.
    if (m->filesize < 0)
        return ravlo_fail(&a->archive, RAVLO_FAILED, ERANGE, "File size out of range");
    // Data must never go out under a header that shows another size.
    if (m->filesize > size_limit)
        return ravlo_fail(&a->archive, RAVLO_FAILED, ERANGE,
                          "File is too large for this cpio format");
    if (m->namesize > namesize_limit)
        return ravlo_fail(&a->archive, RAVLO_FAILED, ENAMETOOLONG, "Pathname too long");
    return RAVLO_OK;
}

int __ravlo_write_cpio_select(ravlo_write *a, int (*header)(ravlo_write *, ravlo_entry *),
                              int (*finish)(ravlo_write *), int format_code,
                              const char *format_name)
{
    __ravlo_write_drop_format(a);
    auto *cpio = new (std::nothrow) cpio_writer_state;
    if (cpio == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate cpio data");
    a->format_data = cpio;
    a->pad_to_block = 1;
    a->format_module_name = "cpio";
    a->format_options = nullptr;
    a->format_write_header = header;
    a->format_write_data = ravlo_write_cpio_data;
    a->format_finish_entry = ravlo_write_cpio_finish_entry;
    a->format_finish = finish;
    a->format_destroy = ravlo_write_cpio_destroy;
    a->archive.format_code = format_code;
    a->archive.format_name = format_name;
    return RAVLO_OK;
}
