// The zip reader's header fields: those the local header and the directory
// record share, and the extra fields (Zip64 sizes and offset, the extended
// timestamp, NTFS times, both Unix owner fields and the Unicode path).
#include <cstdint>
#include <limits>
#include <zlib.h>

#include "core/ravlo_zip_layout.h"
#include "read/formats/ravlo_read_format_zip.h"

namespace {

using namespace ravlo_zip;
using bytes = std::span<const unsigned char>;

// The 64-bit values follow in the order uncompressed size, compressed size,
// local header offset, each present only when its 32-bit field holds all
// ones (a local header carries both sizes whenever it carries the field).
void apply_zip64(bytes data, zip_member_info &m, zip_header_kind kind)
{
    m.zip64 = true;
    size_t at = 0;
    auto take = [&](int64_t &value) {
        if (data.size() - at < 8)
            return;
        const uint64_t v = ravlo_le64dec(data.data() + at);
        at += 8;
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            m.size_out_of_range = true;
            return;
        }
        value = static_cast<int64_t>(v);
    };
    if (m.uncompressed_size == ZIP64_MARK32)
        take(m.uncompressed_size);
    if (m.compressed_size == ZIP64_MARK32)
        take(m.compressed_size);
    if (kind == zip_header_kind::central && m.local_offset == ZIP64_MARK32)
        take(m.local_offset);
}

// A flag byte, then a 32-bit time for each flag bit in order; a time whose
// bytes are missing ends the field (the central copy usually holds only the
// modification time while its flags still name all three).
void apply_timestamp(bytes data, zip_member_info &m)
{
    if (data.empty())
        return;
    const unsigned flags = data[0];
    size_t at = 1;
    zip_time *times[] = {&m.mtime, &m.atime, &m.ctime};
    const unsigned bits[] = {TIMESTAMP_MTIME, TIMESTAMP_ATIME, TIMESTAMP_CTIME};
    for (size_t i = 0; i < 3; ++i) {
        if ((flags & bits[i]) == 0)
            continue;
        if (data.size() - at < 4)
            return;
        // Unsigned, as current writers store times past 2038.
        *times[i] = zip_time{static_cast<int64_t>(ravlo_le32dec(data.data() + at)), 0, true};
        at += 4;
    }
}

// Four reserved bytes, then tagged attributes; tag 1 holds the
// modification, access and creation times.
void apply_ntfs(bytes data, zip_member_info &m)
{
    if (data.size() < NTFS_RESERVED_SIZE)
        return;
    for_each_extra_field(data.subspan(NTFS_RESERVED_SIZE), [&](uint16_t tag, bytes value) {
        if (tag != NTFS_TIMES_TAG || value.size() < NTFS_TIMES_SIZE)
            return;
        zip_time *times[] = {&m.mtime, &m.atime, &m.birthtime};
        for (size_t i = 0; i < 3; ++i) {
            const uint64_t ticks = ravlo_le64dec(value.data() + 8 * i);
            if (ticks == 0)
                continue;
            split_time t = ntfs_to_unix_time(ticks);
            *times[i] = zip_time{t.seconds, t.nanoseconds, true};
        }
    });
}

void apply_unix_owner(bytes data, zip_member_info &m)
{
    if (data.size() >= 2) {
        m.uid = ravlo_le16dec(data.data());
        m.has_uid = true;
    }
    if (data.size() >= 4) {
        m.gid = ravlo_le16dec(data.data() + 2);
        m.has_gid = true;
    }
}

// Version 1, then the uid and the gid, each preceded by its width in bytes.
void apply_unix_ids(bytes data, zip_member_info &m)
{
    if (data.size() < 1 || data[0] != 1)
        return;
    size_t at = 1;
    auto take = [&](uint32_t &id, bool &has) {
        if (data.size() - at < 1)
            return false;
        const size_t width = data[at++];
        if (width > data.size() - at)
            return false;
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i)
            v |= (i < 8 ? static_cast<uint64_t>(data[at + i]) << (8 * i) : 0);
        at += width;
        if (width == 0 || v > std::numeric_limits<uint32_t>::max())
            return true; // present but unusable: the other id may still be
        id = static_cast<uint32_t>(v);
        has = true;
        return true;
    };
    if (take(m.uid, m.has_uid))
        take(m.gid, m.has_gid);
}

// Version 1, the CRC-32 of the header's own name, the name in UTF-8. A CRC
// that does not match means the name was changed by a tool that did not
// know the field: the field is stale and the plain name stands.
void apply_unicode_path(bytes data, zip_member_info &m)
{
    if (data.size() < 5 || data[0] != 1)
        return;
    const uint32_t crc = ravlo_le32dec(data.data() + 1);
    const uLong name_crc = crc32(0, reinterpret_cast<const Bytef *>(m.name.data()),
                                 static_cast<uInt>(m.name.size()));
    if (crc != static_cast<uint32_t>(name_crc))
        return;
    m.utf8_name.assign(reinterpret_cast<const char *>(data.data() + 5), data.size() - 5);
}

} // namespace

void __ravlo_zip_take_common_fields(const unsigned char *h, const common_fields &f,
                                    zip_member_info &m)
{
    m.version = static_cast<uint16_t>(get(h, f.version));
    m.flags = static_cast<uint16_t>(get(h, f.flags));
    m.method = static_cast<uint16_t>(get(h, f.method));
    m.dos_time = static_cast<uint16_t>(get(h, f.dos_time));
    m.dos_date = static_cast<uint16_t>(get(h, f.dos_date));
    m.crc = static_cast<uint32_t>(get(h, f.crc));
    m.compressed_size = static_cast<int64_t>(get(h, f.compressed_size));
    m.uncompressed_size = static_cast<int64_t>(get(h, f.uncompressed_size));
}

void __ravlo_zip_parse_extra(bytes extra, zip_member_info &m, zip_header_kind kind)
{
    for_each_extra_field(extra, [&](uint16_t id, bytes data) {
        switch (id) {
        case EXTRA_ZIP64: apply_zip64(data, m, kind); break;
        case EXTRA_TIMESTAMP: apply_timestamp(data, m); break;
        case EXTRA_NTFS: apply_ntfs(data, m); break;
        case EXTRA_UNIX_OWNER: apply_unix_owner(data, m); break;
        case EXTRA_UNIX_IDS: apply_unix_ids(data, m); break;
        case EXTRA_UNICODE_PATH: apply_unicode_path(data, m); break;
        default: break;
        }
    });
}
