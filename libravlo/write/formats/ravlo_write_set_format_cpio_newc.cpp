// cpio writer, new ASCII variant ("newc"): 110-byte hexadecimal headers, with
// the name and the data each padded to a multiple of 4 bytes, and inode
// numbers of the archive's own.
#include <cstring>

#include "libravlo/ravlo_entry.h"
#include "write/formats/ravlo_write_cpio_common.h"
#include "write/ravlo_write_private.h"

namespace {

using namespace ravlo_cpio;

constexpr int64_t newc_size_limit = static_cast<int64_t>(field_max(newc::FILESIZE, 16));
// The archive's own inode numbers run below what the field holds.
constexpr uint64_t newc_ino_limit = field_max(newc::INO, 16) + 1;

int ravlo_write_newc_header(ravlo_write *a, ravlo_entry *entry)
{
    cpio_writer_state *newc = __ravlo_write_cpio_state(a);
    cpio_member m;
    int r = __ravlo_write_cpio_member(a, entry, newc_size_limit,
                                      static_cast<size_t>(NAME_LIMIT) + 1, &m);
    if (r != RAVLO_OK)
        return r;

    // The file system's own numbers may not fit in 32 bits, and two devices
    // may use the same ones: cut or copied as they are, two files could
    // share a number and come back as hard links of each other.
    uint64_t ino = 0;
    r = __ravlo_write_cpio_synthesize_ino(a, &newc->inos, entry, newc_ino_limit, &ino);
    if (r != RAVLO_OK)
        return r;

    cpio_field_checker fields(&a->archive);
    char h[NEWC_HEADER_SIZE];
    std::memcpy(h, NEWC_MAGIC.data(), MAGIC_SIZE);
    fields.hex(h, newc::INO, static_cast<int64_t>(ino), nullptr);
    fields.hex(h, newc::MODE, ravlo_entry_mode(entry), nullptr);
    fields.hex(h, newc::UID, ravlo_entry_uid(entry), "Numeric user ID too large");
    fields.hex(h, newc::GID, ravlo_entry_gid(entry), "Numeric group ID too large");
    fields.hex(h, newc::NLINK, ravlo_entry_nlink(entry), "Link count too large");
    fields.hex(h, newc::MTIME, ravlo_entry_mtime(entry), "File modification time too large");
    fields.hex(h, newc::FILESIZE, m.filesize, nullptr);
    fields.hex(h, newc::DEVMAJOR, static_cast<int64_t>(ravlo_entry_devmajor(entry)),
               "Major device number too large");
    fields.hex(h, newc::DEVMINOR, static_cast<int64_t>(ravlo_entry_devminor(entry)),
               "Minor device number too large");
    bool special = m.type == RAVLO_IFBLK || m.type == RAVLO_IFCHR;
    fields.hex(h, newc::RDEVMAJOR, special ? static_cast<int64_t>(ravlo_entry_rdevmajor(entry)) : 0,
               "Major device number too large");
    fields.hex(h, newc::RDEVMINOR, special ? static_cast<int64_t>(ravlo_entry_rdevminor(entry)) : 0,
               "Minor device number too large");
    fields.hex(h, newc::NAMESIZE, static_cast<int64_t>(m.namesize), nullptr);
    fields.hex(h, newc::CHECK, 0, nullptr);

    if (__ravlo_write_output(a, h, sizeof h) != RAVLO_OK ||
        __ravlo_write_output(a, m.name, m.namesize) != RAVLO_OK ||
        __ravlo_write_nulls(a, static_cast<size_t>(newc_name_padding(m.namesize))) != RAVLO_OK)
        return RAVLO_FATAL;
    newc->data_remaining = ravlo_entry_size(entry);
    newc->pad_remaining = newc_data_padding(static_cast<uint64_t>(newc->data_remaining));
    if (m.target_length > 0 &&
        (__ravlo_write_output(a, m.target, m.target_length) != RAVLO_OK ||
         __ravlo_write_nulls(a, static_cast<size_t>(newc_data_padding(m.target_length))) !=
             RAVLO_OK))
        return RAVLO_FATAL;
    return fields.status();
}

int ravlo_write_newc_finish(ravlo_write *a)
{
    return __ravlo_write_cpio_trailer(a, ravlo_write_newc_header);
}

} // namespace

extern "C" int ravlo_write_set_format_cpio_newc(struct ravlo *_a)
{
    // Any state will do (a selector checks none), but only a write handle
    // has the slots it fills.
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_format_cpio_newc");
    return __ravlo_write_cpio_select(ravlo_write_cast(_a), ravlo_write_newc_header,
                                     ravlo_write_newc_finish, RAVLO_FORMAT_CPIO_SVR4_NOCRC,
                                     "SVR4 cpio nocrc");
}
