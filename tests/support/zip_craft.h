// Crafted zip archives for tests: members with chosen headers, data
// descriptors of each form, extra fields and damage, laid out with the same
// record layouts the reader and the writer use.
#ifndef RAVLO_TEST_ZIP_CRAFT_H
#define RAVLO_TEST_ZIP_CRAFT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

#include "core/ravlo_zip_layout.h"

namespace ravlo_test {

inline std::string zip_le(uint64_t value, size_t width)
{
    std::string s(width, '\0');
    for (size_t i = 0; i < width; ++i)
        s[i] = static_cast<char>(value >> (8 * i));
    return s;
}

inline std::string zip_extra(uint16_t id, std::string_view data)
{
    return zip_le(id, 2) + zip_le(data.size(), 2) + std::string(data);
}

inline std::string deflate_raw(std::string_view data)
{
    z_stream s{};
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

inline uint32_t zip_crc(std::string_view data)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

// The forms a data descriptor takes: with or without its signature, with
// 32- or 64-bit sizes.
enum class ZipDescriptor { none, signed32, bare32, signed64, bare64 };

struct ZipMember {
    std::string name{};
    std::string data{}; // uncompressed
    uint16_t method = ravlo_zip::METHOD_STORED; // 8 is deflated here; others are stored as given
    uint16_t flags = 0;
    uint16_t version = 20;
    uint16_t made_by = 0x0314; // Unix, 2.0
    uint32_t external = 0;
    uint16_t dos_date = 0x21; // 1 January 1980
    uint16_t dos_time = 0;
    std::string local_extra{}, central_extra{};
    ZipDescriptor descriptor = ZipDescriptor::none;
    // With a descriptor, whether the local header still carries CRC and sizes.
    bool sizes_in_local = false;
    // Local sizes as all ones, the real ones in a Zip64 extra field.
    bool zip64_local = false;
    std::string local_name{}; // empty: the same as name
    // Damage: values written instead of the true ones.
    std::optional<uint32_t> crc{};
    std::optional<uint64_t> compressed_size{}, uncompressed_size{}; // everywhere they appear
    std::optional<uint64_t> central_uncompressed_size{};
    std::optional<std::string> payload{}; // the bytes stored, instead of `data` encoded
};

struct ZipOptions {
    std::string prefix{}; // bytes before the archive (an executable)
    bool offsets_include_prefix = false;
    std::string comment{};
    bool central_directory = true;
};

inline std::string zip_payload(const ZipMember &m)
{
    if (m.payload)
        return *m.payload;
    return m.method == ravlo_zip::METHOD_DEFLATED ? deflate_raw(m.data) : m.data;
}

inline std::string zip_descriptor(ZipDescriptor form, uint32_t crc, uint64_t csize, uint64_t usize)
{
    const bool wide = form == ZipDescriptor::signed64 || form == ZipDescriptor::bare64;
    const bool signature = form == ZipDescriptor::signed32 || form == ZipDescriptor::signed64;
    std::string d = signature ? zip_le(ravlo_zip::DESCRIPTOR_SIGNATURE, 4) : "";
    return d + zip_le(crc, 4) + zip_le(csize, wide ? 8 : 4) + zip_le(usize, wide ? 8 : 4);
}

// The archive: local headers and data, then (unless left out) the central
// directory and the end record.
inline std::string zip_build(const std::vector<ZipMember> &members, const ZipOptions &o = {})
{
    using namespace ravlo_zip;
    std::string out = o.prefix;
    const uint64_t shift = o.offsets_include_prefix ? o.prefix.size() : 0;
    std::string central;
    for (const ZipMember &m : members) {
        const std::string payload = zip_payload(m);
        const uint32_t crc = m.crc.value_or(zip_crc(m.data));
        const uint64_t csize = m.compressed_size.value_or(payload.size());
        const uint64_t usize = m.uncompressed_size.value_or(m.data.size());
        const uint64_t offset = out.size() - o.prefix.size() + shift;
        uint16_t flags = m.flags;
        if (m.descriptor != ZipDescriptor::none)
            flags |= FLAG_DESCRIPTOR;
        const bool local_sizes = m.descriptor == ZipDescriptor::none || m.sizes_in_local;
        std::string local_extra = m.local_extra;
        if (m.zip64_local)
            local_extra += zip_extra(EXTRA_ZIP64, zip_le(local_sizes ? usize : 0, 8) +
                                                      zip_le(local_sizes ? csize : 0, 8));
        const std::string &local_name = m.local_name.empty() ? m.name : m.local_name;
        unsigned char h[local::SIZE] = {};
        put(h, local::SIGNATURE, LOCAL_SIGNATURE);
        put(h, local::VERSION, m.version);
        put(h, local::FLAGS, flags);
        put(h, local::METHOD, m.method);
        put(h, local::DOS_TIME, m.dos_time);
        put(h, local::DOS_DATE, m.dos_date);
        put(h, local::CRC, local_sizes ? crc : 0);
        put(h, local::COMPRESSED_SIZE, m.zip64_local ? ZIP64_MARK32 : local_sizes ? csize : 0);
        put(h, local::UNCOMPRESSED_SIZE, m.zip64_local ? ZIP64_MARK32 : local_sizes ? usize : 0);
        put(h, local::NAME_LENGTH, local_name.size());
        put(h, local::EXTRA_LENGTH, local_extra.size());
        out.append(reinterpret_cast<const char *>(h), sizeof h);
        out += local_name + local_extra + payload;
        if (m.descriptor != ZipDescriptor::none)
            out += zip_descriptor(m.descriptor, crc, csize, usize);

        unsigned char c[central::SIZE] = {};
        put(c, central::SIGNATURE, CENTRAL_SIGNATURE);
        put(c, central::MADE_BY, m.made_by);
        put(c, central::VERSION, m.version);
        put(c, central::FLAGS, flags);
        put(c, central::METHOD, m.method);
        put(c, central::DOS_TIME, m.dos_time);
        put(c, central::DOS_DATE, m.dos_date);
        put(c, central::CRC, crc);
        put(c, central::COMPRESSED_SIZE, csize);
        put(c, central::UNCOMPRESSED_SIZE, m.central_uncompressed_size.value_or(usize));
        put(c, central::NAME_LENGTH, m.name.size());
        put(c, central::EXTRA_LENGTH, m.central_extra.size());
        put(c, central::EXTERNAL_ATTRIBUTES, m.external);
        put(c, central::LOCAL_OFFSET, offset);
        central.append(reinterpret_cast<const char *>(c), sizeof c);
        central += m.name + m.central_extra;
    }
    if (!o.central_directory)
        return out;
    const uint64_t central_offset = out.size() - o.prefix.size() + shift;
    out += central;
    unsigned char e[end::SIZE] = {};
    put(e, end::SIGNATURE, END_SIGNATURE);
    put(e, end::DISK_ENTRIES, members.size());
    put(e, end::TOTAL_ENTRIES, members.size());
    put(e, end::CENTRAL_SIZE, central.size());
    put(e, end::CENTRAL_OFFSET, central_offset);
    put(e, end::COMMENT_LENGTH, o.comment.size());
    out.append(reinterpret_cast<const char *>(e), sizeof e);
    return out + o.comment;
}

} // namespace ravlo_test

#endif
