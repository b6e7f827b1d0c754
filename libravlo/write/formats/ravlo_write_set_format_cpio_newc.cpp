// cpio writer, new ASCII variant ("newc"): 110-byte hexadecimal headers, with
// the name and the data each padded to a multiple of 4 bytes.
#include <cstdlib>
#include <cstring>

#include "libravlo/ravlo_entry.h"
#include "write/formats/ravlo_write_cpio_common.h"
#include "write/ravlo_write_private.h"

namespace {

constexpr size_t newc_header_size = 110;
constexpr int64_t newc_size_limit = 0xffffffffLL;

struct newc_writer_state {
    int64_t data_remaining;
    int64_t pad_remaining;
};

newc_writer_state *state_of(ravlo_write *a) { return static_cast<newc_writer_state *>(a->format_data); }

constexpr size_t pad4(uint64_t n) { return static_cast<size_t>((0 - n) & 3); }

int ravlo_write_newc_header(ravlo_write *a, ravlo_entry *entry)
{
    newc_writer_state *newc = state_of(a);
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
    if (filesize > newc_size_limit)
        return ravlo_fail(&a->archive, RAVLO_FAILED, ERANGE,
                          "File is too large for this cpio format");
    if (namesize - 1 > cpio_name_limit)
        return ravlo_fail(&a->archive, RAVLO_FAILED, ENAMETOOLONG, "Pathname too long");

    uint64_t ino = static_cast<uint64_t>(ravlo_entry_ino64(entry));

    char h[newc_header_size];
    std::memcpy(h, "070701", 6);
    fields.hex(h + 6, 8, static_cast<int64_t>(ino & 0xffffffffULL), nullptr);
    fields.hex(h + 14, 8, ravlo_entry_mode(entry), nullptr);
    fields.hex(h + 22, 8, ravlo_entry_uid(entry), "Numeric user ID too large");
    fields.hex(h + 30, 8, ravlo_entry_gid(entry), "Numeric group ID too large");
    fields.hex(h + 38, 8, ravlo_entry_nlink(entry), "Link count too large");
    fields.hex(h + 46, 8, ravlo_entry_mtime(entry), "File modification time too large");
    fields.hex(h + 54, 8, filesize, nullptr);
    fields.hex(h + 62, 8, static_cast<int64_t>(ravlo_entry_devmajor(entry)),
               "Major device number too large");
    fields.hex(h + 70, 8, static_cast<int64_t>(ravlo_entry_devminor(entry)),
               "Minor device number too large");
    bool special = type == RAVLO_IFBLK || type == RAVLO_IFCHR;
    fields.hex(h + 78, 8, special ? static_cast<int64_t>(ravlo_entry_rdevmajor(entry)) : 0,
               "Major device number too large");
    fields.hex(h + 86, 8, special ? static_cast<int64_t>(ravlo_entry_rdevminor(entry)) : 0,
               "Minor device number too large");
    fields.hex(h + 94, 8, static_cast<int64_t>(namesize), nullptr);
    std::memcpy(h + 102, "00000000", 8);
    int status = fields.status();
    if (ino > 0xffffffffULL && status == RAVLO_OK)
        status = ravlo_fail(&a->archive, RAVLO_WARN, ERANGE, "large inode number truncated");

    if (__ravlo_write_output(a, h, sizeof h) != RAVLO_OK ||
        __ravlo_write_output(a, name, namesize) != RAVLO_OK ||
        __ravlo_write_nulls(a, pad4(newc_header_size + namesize)) != RAVLO_OK)
        return RAVLO_FATAL;
    newc->data_remaining = ravlo_entry_size(entry);
    newc->pad_remaining = static_cast<int64_t>(pad4(static_cast<uint64_t>(newc->data_remaining)));
    if (target_length > 0 && (__ravlo_write_output(a, target, target_length) != RAVLO_OK ||
                              __ravlo_write_nulls(a, pad4(target_length)) != RAVLO_OK))
        return RAVLO_FATAL;
    return status;
}

ssize_t ravlo_write_newc_data(ravlo_write *a, const void *bytes, size_t length)
{
    newc_writer_state *newc = state_of(a);
    if (static_cast<int64_t>(length) > newc->data_remaining)
        length = static_cast<size_t>(newc->data_remaining);
    int r = __ravlo_write_output(a, bytes, length);
    newc->data_remaining -= static_cast<int64_t>(length);
    if (r < RAVLO_OK)
        return r;
    return static_cast<ssize_t>(length);
}

int ravlo_write_newc_finish_entry(ravlo_write *a)
{
    newc_writer_state *newc = state_of(a);
    int64_t remaining = newc->data_remaining + newc->pad_remaining;
    newc->data_remaining = 0;
    newc->pad_remaining = 0;
    return __ravlo_write_nulls(a, static_cast<size_t>(remaining));
}

int ravlo_write_newc_finish(ravlo_write *a)
{
    return __ravlo_write_cpio_trailer(a, ravlo_write_newc_header);
}

int ravlo_write_newc_destroy(ravlo_write *a)
{
    free(a->format_data);
    a->format_data = nullptr;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_write_set_format_cpio_newc(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW, "ravlo_write_set_format_cpio_newc");
    ravlo_write *a = ravlo_write_cast(_a);
    __ravlo_write_drop_format(a);
    auto *newc = static_cast<newc_writer_state *>(calloc(1, sizeof(newc_writer_state)));
    if (newc == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate cpio data");
    a->format_data = newc;
    a->pad_to_block = 1;
    a->format_module_name = "cpio";
    a->format_options = nullptr;
    a->format_write_header = ravlo_write_newc_header;
    a->format_write_data = ravlo_write_newc_data;
    a->format_finish_entry = ravlo_write_newc_finish_entry;
    a->format_finish = ravlo_write_newc_finish;
    a->format_destroy = ravlo_write_newc_destroy;
    _a->format_code = RAVLO_FORMAT_CPIO_SVR4_NOCRC;
    _a->format_name = "SVR4 cpio nocrc";
    return RAVLO_OK;
}
