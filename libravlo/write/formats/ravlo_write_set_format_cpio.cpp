// cpio writer, portable ASCII variant ("odc"): 76-byte octal headers, no
// padding, and inode numbers of the archive's own.
#include <cstring>

#include "libravlo/ravlo_entry.h"
#include "write/formats/ravlo_write_cpio_common.h"
#include "write/ravlo_write_private.h"

namespace {

using namespace ravlo_cpio;

// The archive's own inode numbers run below what the field holds.
constexpr uint64_t odc_ino_limit = field_max(odc::INO, 8) + 1;
constexpr int64_t odc_size_limit = static_cast<int64_t>(field_max(odc::FILESIZE, 8));
constexpr size_t odc_namesize_limit = field_max(odc::NAMESIZE, 8);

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
    char h[ODC_HEADER_SIZE];
    std::memcpy(h, ODC_MAGIC.data(), MAGIC_SIZE);
    fields.octal(h, odc::DEV, static_cast<int64_t>(ravlo_entry_dev(entry)),
                 "Device number too large");
    fields.octal(h, odc::INO, static_cast<int64_t>(ino), nullptr);
    fields.octal(h, odc::MODE, ravlo_entry_mode(entry), nullptr);
    // Ids are signed here: a negative one is a value this format cannot hold.
    fields.octal(h, odc::UID, static_cast<int32_t>(ravlo_entry_uid(entry)),
                 "Numeric user ID too large");
    fields.octal(h, odc::GID, static_cast<int32_t>(ravlo_entry_gid(entry)),
                 "Numeric group ID too large");
    fields.octal(h, odc::NLINK, ravlo_entry_nlink(entry), "Link count too large");
    int64_t rdev = m.type == RAVLO_IFBLK || m.type == RAVLO_IFCHR
                       ? static_cast<int64_t>(ravlo_entry_rdev(entry))
                       : 0;
    fields.octal(h, odc::RDEV, rdev, "Device number too large");
    fields.octal(h, odc::MTIME, ravlo_entry_mtime(entry), "File modification time too large");
    fields.octal(h, odc::NAMESIZE, static_cast<int64_t>(m.namesize), nullptr);
    fields.octal(h, odc::FILESIZE, m.filesize, nullptr);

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
