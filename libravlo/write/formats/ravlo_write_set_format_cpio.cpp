// cpio writer, portable ASCII variant ("odc"): 76-byte octal headers, no
// padding, and inode numbers of the archive's own.
#include <cstring>

#include "libravlo/ravlo_entry.h"
#include "write/formats/ravlo_write_cpio_common.h"
#include "write/ravlo_write_private.h"

namespace {

constexpr size_t odc_header_size = 76;
// Six octal digits hold numbers below 0x40000.
constexpr uint64_t odc_ino_limit = 0x40000;
// Eleven octal digits.
constexpr int64_t odc_size_limit = 077777777777LL;
constexpr size_t odc_namesize_limit = 0777777;

int ravlo_write_cpio_header(ravlo_write *a, ravlo_entry *entry)
{
    cpio_writer_state *cpio = __ravlo_write_cpio_state(a);
    cpio_member m;
    int r = __ravlo_write_cpio_member(a, entry, odc_size_limit, odc_namesize_limit, &m);
    if (r != RAVLO_OK)
        return r;
    // Six octal digits go a long way with the archive's own numbers.
    uint64_t ino = 0;
    r = __ravlo_write_cpio_synthesize_ino(a, &cpio->inos, entry, odc_ino_limit, &ino);
    if (r != RAVLO_OK)
        return r;

    cpio_field_checker fields(&a->archive);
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
    int64_t rdev = m.type == RAVLO_IFBLK || m.type == RAVLO_IFCHR
                       ? static_cast<int64_t>(ravlo_entry_rdev(entry))
                       : 0;
    fields.octal(h + 42, 6, rdev, "Device number too large");
    fields.octal(h + 48, 11, ravlo_entry_mtime(entry), "File modification time too large");
    fields.octal(h + 59, 6, static_cast<int64_t>(m.namesize), nullptr);
    fields.octal(h + 65, 11, m.filesize, nullptr);

    if (__ravlo_write_output(a, h, sizeof h) != RAVLO_OK ||
        __ravlo_write_output(a, m.name, m.namesize) != RAVLO_OK)
        return RAVLO_FATAL;
    cpio->data_remaining = ravlo_entry_size(entry);
    if (m.target_length > 0 && __ravlo_write_output(a, m.target, m.target_length) != RAVLO_OK)
        return RAVLO_FATAL;
    return fields.status();
}

int ravlo_write_cpio_finish(ravlo_write *a)
{
    return __ravlo_write_cpio_trailer(a, ravlo_write_cpio_header);
}

} // namespace

extern "C" int ravlo_write_set_format_cpio(struct ravlo *_a)
{
    // Any state will do (a selector checks none), but only a write handle
    // has the slots it fills.
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_format_cpio");
    return __ravlo_write_cpio_select(ravlo_write_cast(_a), ravlo_write_cpio_header,
                                     ravlo_write_cpio_finish, RAVLO_FORMAT_CPIO_POSIX,
                                     "POSIX cpio");
}
