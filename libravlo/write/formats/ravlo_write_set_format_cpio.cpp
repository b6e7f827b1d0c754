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
};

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
    if (linked) {
        for (size_t i = 0; i < cpio->ino_table_count; ++i) {
            if (cpio->ino_table[i].ino == ino && cpio->ino_table[i].dev == dev) {
                *number = cpio->ino_table[i].number;
                return RAVLO_OK;
            }
        }
    }
    if (cpio->ino_next + 1 >= odc_ino_limit)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ERANGE, "Too many files for this cpio format");
    if (linked && cpio->ino_table_count == cpio->ino_table_capacity) {
        size_t capacity =
            cpio->ino_table_capacity == 0 ? ino_table_initial : cpio->ino_table_capacity * 2;
        void *grown = realloc(cpio->ino_table, capacity * sizeof(cpio_ino_pair));
        if (grown == nullptr)
            return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                              "No memory for ino translation table");
        cpio->ino_table = static_cast<cpio_ino_pair *>(grown);
        cpio->ino_table_capacity = capacity;
    }
    *number = ++cpio->ino_next;
    if (linked)
        cpio->ino_table[cpio->ino_table_count++] = {dev, ino, *number};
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
    if (cpio != nullptr)
        free(cpio->ino_table);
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
