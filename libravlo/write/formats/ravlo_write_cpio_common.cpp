// What the two cpio writers share: inode numbering, the start of a header,
// the selector's body and the data, end-of-entry and destroy slots, which
// both variants fill with the same functions.
#include <cstdlib>
#include <cstring>

#include "write/formats/ravlo_write_cpio_common.h"

namespace {

constexpr size_t ino_table_initial = 512;

size_t ino_slot(dev_t dev, int64_t ino, size_t size)
{
    uint64_t h = (static_cast<uint64_t>(dev) * 0x9e3779b97f4a7c15ULL) ^ static_cast<uint64_t>(ino);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    return static_cast<size_t>(h & (size - 1));
}

// The position in ino_table of a file, or of the empty index slot where it
// belongs (then *found is false).
size_t find_ino(const cpio_ino_numbering *inos, dev_t dev, int64_t ino, bool *found)
{
    size_t mask = inos->ino_index_size - 1;
    for (size_t slot = ino_slot(dev, ino, inos->ino_index_size);; slot = (slot + 1) & mask) {
        uint32_t at = inos->ino_index[slot];
        if (at == 0) {
            *found = false;
            return slot;
        }
        const cpio_ino_pair &pair = inos->ino_table[at - 1];
        if (pair.ino == ino && pair.dev == dev) {
            *found = true;
            return slot;
        }
    }
}

bool grow_ino_index(cpio_ino_numbering *inos)
{
    size_t size = inos->ino_index_size == 0 ? 2 * ino_table_initial : inos->ino_index_size * 2;
    auto *index = static_cast<uint32_t *>(calloc(size, sizeof(uint32_t)));
    if (index == nullptr)
        return false;
    free(inos->ino_index);
    inos->ino_index = index;
    inos->ino_index_size = size;
    for (size_t i = 0; i < inos->ino_table_count; ++i) {
        bool found;
        size_t slot = find_ino(inos, inos->ino_table[i].dev, inos->ino_table[i].ino, &found);
        index[slot] = static_cast<uint32_t>(i + 1);
    }
    return true;
}

int no_table_memory(ravlo_write *a)
{
    return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "No memory for ino translation table");
}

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
    cpio_writer_state *cpio = __ravlo_write_cpio_state(a);
    if (cpio != nullptr) {
        free(cpio->inos.ino_table);
        free(cpio->inos.ino_index);
    }
    free(cpio);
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
    dev_t dev = ravlo_entry_dev(entry);
    bool linked = ravlo_entry_nlink(entry) > 1;
    size_t slot = 0;
    if (linked) {
        if (inos->ino_index_size == 0 && !grow_ino_index(inos))
            return no_table_memory(a);
        bool found;
        slot = find_ino(inos, dev, ino, &found);
        if (found) {
            *number = inos->ino_table[inos->ino_index[slot] - 1].number;
            return RAVLO_OK;
        }
    }
    if (inos->ino_next + 1 >= limit)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ERANGE, "Too many files for this cpio format");
    if (!linked) {
        *number = ++inos->ino_next;
        return RAVLO_OK;
    }
    if (inos->ino_table_count == inos->ino_table_capacity) {
        size_t capacity =
            inos->ino_table_capacity == 0 ? ino_table_initial : inos->ino_table_capacity * 2;
        void *grown = realloc(inos->ino_table, capacity * sizeof(cpio_ino_pair));
        if (grown == nullptr)
            return no_table_memory(a);
        inos->ino_table = static_cast<cpio_ino_pair *>(grown);
        inos->ino_table_capacity = capacity;
    }
    if (2 * (inos->ino_table_count + 1) > inos->ino_index_size) {
        if (!grow_ino_index(inos))
            return no_table_memory(a);
        bool found;
        slot = find_ino(inos, dev, ino, &found);
    }
    *number = ++inos->ino_next;
    inos->ino_table[inos->ino_table_count++] = {dev, ino, *number};
    inos->ino_index[slot] = static_cast<uint32_t>(inos->ino_table_count);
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
    auto *cpio = static_cast<cpio_writer_state *>(calloc(1, sizeof(cpio_writer_state)));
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
