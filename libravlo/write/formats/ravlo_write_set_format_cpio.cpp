// cpio writer, portable ASCII variant ("odc"): 76-byte octal headers, no
// padding, and inode numbers of the archive's own.
#include <cstdlib>
#include <cstring>

#include "libravlo/ravlo_entry.h"
#include "write/formats/ravlo_write_cpio_common.h"
#include "write/ravlo_write_private.h"

namespace {

constexpr size_t odc_header_size = 76;
constexpr size_t ino_table_initial = 512;
// Six octal digits hold numbers below 0x40000.
constexpr uint64_t odc_ino_limit = 0x40000;
// Eleven octal digits.
constexpr int64_t odc_size_limit = 077777777777LL;
constexpr size_t odc_namesize_limit = 0777777;

struct cpio_ino_pair {
    dev_t dev;
    int64_t ino;     // the file's own inode number
    uint64_t number; // the number the archive gave it
};

struct cpio_writer_state {
    int64_t data_remaining;
    uint64_t ino_next;
    cpio_ino_pair *ino_table;
    size_t ino_table_capacity;
    size_t ino_table_count;
    // Open-addressing index into ino_table (position + 1, 0 for empty), so
    // that a tree of many linked files is not searched pair by pair.
    uint32_t *ino_index;
    size_t ino_index_size; // a power of two, above twice the count
};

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
size_t find_ino(const cpio_writer_state *cpio, dev_t dev, int64_t ino, bool *found)
{
    size_t mask = cpio->ino_index_size - 1;
    for (size_t slot = ino_slot(dev, ino, cpio->ino_index_size);; slot = (slot + 1) & mask) {
        uint32_t at = cpio->ino_index[slot];
        if (at == 0) {
            *found = false;
            return slot;
        }
        const cpio_ino_pair &pair = cpio->ino_table[at - 1];
        if (pair.ino == ino && pair.dev == dev) {
            *found = true;
            return slot;
        }
    }
}

bool grow_ino_index(cpio_writer_state *cpio)
{
    size_t size = cpio->ino_index_size == 0 ? 2 * ino_table_initial : cpio->ino_index_size * 2;
    auto *index = static_cast<uint32_t *>(calloc(size, sizeof(uint32_t)));
    if (index == nullptr)
        return false;
    free(cpio->ino_index);
    cpio->ino_index = index;
    cpio->ino_index_size = size;
    for (size_t i = 0; i < cpio->ino_table_count; ++i) {
        bool found;
        size_t slot = find_ino(cpio, cpio->ino_table[i].dev, cpio->ino_table[i].ino, &found);
        index[slot] = static_cast<uint32_t>(i + 1);
    }
    return true;
}

cpio_writer_state *state_of(ravlo_write *a) { return static_cast<cpio_writer_state *>(a->format_data); }

// The archive numbers its files 1, 2, 3, ... so that six octal digits go a
// long way; names of one multiply-linked file share a number. The table is
// keyed by device and inode together: files on two file systems that happen
// to share an inode number are different files, and merging them would make
// a reader turn one into a hard link to the other.
int synthesize_ino_value(ravlo_write *a, cpio_writer_state *cpio, ravlo_entry *entry,
                         uint64_t *number)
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
        if (cpio->ino_index_size == 0 && !grow_ino_index(cpio))
            return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                              "No memory for ino translation table");
        bool found;
        slot = find_ino(cpio, dev, ino, &found);
        if (found) {
            *number = cpio->ino_table[cpio->ino_index[slot] - 1].number;
            return RAVLO_OK;
        }
    }
    if (cpio->ino_next + 1 >= odc_ino_limit)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ERANGE, "Too many files for this cpio format");
    if (!linked) {
        *number = ++cpio->ino_next;
        return RAVLO_OK;
    }
    if (cpio->ino_table_count == cpio->ino_table_capacity) {
        size_t capacity =
            cpio->ino_table_capacity == 0 ? ino_table_initial : cpio->ino_table_capacity * 2;
        void *grown = realloc(cpio->ino_table, capacity * sizeof(cpio_ino_pair));
        if (grown == nullptr)
            return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                              "No memory for ino translation table");
        cpio->ino_table = static_cast<cpio_ino_pair *>(grown);
        cpio->ino_table_capacity = capacity;
    }
    if (2 * (cpio->ino_table_count + 1) > cpio->ino_index_size) {
        if (!grow_ino_index(cpio))
            return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                              "No memory for ino translation table");
        bool found;
        slot = find_ino(cpio, dev, ino, &found);
    }
    *number = ++cpio->ino_next;
    cpio->ino_table[cpio->ino_table_count++] = {dev, ino, *number};
    cpio->ino_index[slot] = static_cast<uint32_t>(cpio->ino_table_count);
    return RAVLO_OK;
}

int ravlo_write_cpio_header(ravlo_write *a, ravlo_entry *entry)
{
    cpio_writer_state *cpio = state_of(a);
    cpio_field_checker fields(&a->archive);

    const char *name = ravlo_entry_pathname(entry);
    if (name == nullptr)
        name = "";
    size_t namesize = strlen(name) + 1;

    mode_t type = ravlo_entry_filetype(entry);
    if (type != RAVLO_IFREG)
        ravlo_entry_set_size(entry, 0);
    const char *target = type == RAVLO_IFLNK ? ravlo_entry_symlink(entry) : nullptr;
    size_t target_length = target != nullptr ? strlen(target) : 0;
    int64_t filesize = target_length > 0 ? static_cast<int64_t>(target_length)
                                         : ravlo_entry_size(entry);
    // Data must never go out under a header that shows another size.
    if (filesize > odc_size_limit)
        return ravlo_fail(&a->archive, RAVLO_FAILED, ERANGE,
                          "File is too large for this cpio format");
    if (namesize > odc_namesize_limit)
        return ravlo_fail(&a->archive, RAVLO_FAILED, ENAMETOOLONG, "Pathname too long");

    uint64_t ino = 0;
    int r = synthesize_ino_value(a, cpio, entry, &ino);
    if (r != RAVLO_OK)
        return r;

    char h[odc_header_size];
    std::memcpy(h, "070707", 6);
    fields.octal(h + 6, 6, static_cast<int64_t>(ravlo_entry_dev(entry)), "Device number too large");
    fields.octal(h + 12, 6, static_cast<int64_t>(ino), nullptr);
    fields.octal(h + 18, 6, ravlo_entry_mode(entry), nullptr);
    // Ids are signed here: a negative one is a value this format cannot hold.
    fields.octal(h + 24, 6, static_cast<int32_t>(ravlo_entry_uid(entry)),
                 "Numeric user ID too large");
    fields.octal(h + 30, 6, static_cast<int32_t>(ravlo_entry_gid(entry)),
                 "Numeric group ID too large");
    fields.octal(h + 36, 6, ravlo_entry_nlink(entry), "Link count too large");
    int64_t rdev = type == RAVLO_IFBLK || type == RAVLO_IFCHR
                       ? static_cast<int64_t>(ravlo_entry_rdev(entry))
                       : 0;
    fields.octal(h + 42, 6, rdev, "Device number too large");
    fields.octal(h + 48, 11, ravlo_entry_mtime(entry), "File modification time too large");
    fields.octal(h + 59, 6, static_cast<int64_t>(namesize), nullptr);
    fields.octal(h + 65, 11, filesize, nullptr);

    if (__ravlo_write_output(a, h, sizeof h) != RAVLO_OK ||
        __ravlo_write_output(a, name, namesize) != RAVLO_OK)
        return RAVLO_FATAL;
    cpio->data_remaining = ravlo_entry_size(entry);
    if (target_length > 0 && __ravlo_write_output(a, target, target_length) != RAVLO_OK)
        return RAVLO_FATAL;
    return fields.status();
}

ssize_t ravlo_write_cpio_data(ravlo_write *a, const void *bytes, size_t length)
{
    cpio_writer_state *cpio = state_of(a);
    if (static_cast<int64_t>(length) > cpio->data_remaining)
        length = static_cast<size_t>(cpio->data_remaining);
    int r = __ravlo_write_output(a, bytes, length);
    cpio->data_remaining -= static_cast<int64_t>(length);
    if (r < RAVLO_OK)
        return r;
    return static_cast<ssize_t>(length);
}

// A short data stream is completed with zeros so the next header lands where
// the size field says.
int ravlo_write_cpio_finish_entry(ravlo_write *a)
{
    cpio_writer_state *cpio = state_of(a);
    int64_t remaining = cpio->data_remaining;
    cpio->data_remaining = 0;
    return __ravlo_write_nulls(a, static_cast<size_t>(remaining));
}

int ravlo_write_cpio_finish(ravlo_write *a)
{
    return __ravlo_write_cpio_trailer(a, ravlo_write_cpio_header);
}

int ravlo_write_cpio_destroy(ravlo_write *a)
{
    cpio_writer_state *cpio = state_of(a);
    if (cpio != nullptr) {
        free(cpio->ino_table);
        free(cpio->ino_index);
    }
    free(cpio);
    a->format_data = nullptr;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_write_set_format_cpio(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW, "ravlo_write_set_format_cpio");
    ravlo_write *a = ravlo_write_cast(_a);
    __ravlo_write_drop_format(a);
    auto *cpio = static_cast<cpio_writer_state *>(calloc(1, sizeof(cpio_writer_state)));
    if (cpio == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate cpio data");
    a->format_data = cpio;
    a->pad_to_block = 1;
    a->format_module_name = "cpio";
    a->format_options = nullptr;
    a->format_write_header = ravlo_write_cpio_header;
    a->format_write_data = ravlo_write_cpio_data;
    a->format_finish_entry = ravlo_write_cpio_finish_entry;
    a->format_finish = ravlo_write_cpio_finish;
    a->format_destroy = ravlo_write_cpio_destroy;
    _a->format_code = RAVLO_FORMAT_CPIO_POSIX;
    _a->format_name = "POSIX cpio";
    return RAVLO_OK;
}
