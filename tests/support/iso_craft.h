// Builds ISO 9660 images sector by sector, on the library's own layout:
// descriptors, directory records and SUSP / Rock Ridge entries, for tests of
// damage, limits and corners that the peer tools do not write.
#ifndef RAVLO_TEST_ISO_CRAFT_H
#define RAVLO_TEST_ISO_CRAFT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlo_iso9660_layout.h"

namespace ravlo_test {

// ISO 9660 stores such a number twice, little-endian and then big-endian, so 16 bits take 4 bytes:
// 0x0102 becomes 02 01 01 02.
inline std::string iso_both16(uint16_t v)
{
    std::string s(4, '\0');
    ravlo_iso::put_both16(reinterpret_cast<unsigned char *>(s.data()), 0, v);
    return s;
}
inline std::string iso_both32(uint32_t v)
{
    std::string s(8, '\0');
    ravlo_iso::put_both32(reinterpret_cast<unsigned char *>(s.data()), 0, v);
    return s;
}

// ---- SUSP and Rock Ridge entries ------------------------------------------------------

inline std::string susp_entry(char a, char b, const std::string &data, unsigned char version = 1)
{
    // The length byte counts the header as well as the data: the 24 data bytes of a CE entry give
    // 28.
    std::string e{a, b, static_cast<char>(ravlo_iso::susp::HEADER_SIZE + data.size()),
                  static_cast<char>(version)};
    // The failure is recorded but does not stop the test, and the entry is still returned, with
    // only the low byte of its length stored.
    if (data.size() + ravlo_iso::susp::HEADER_SIZE > 255)
        ADD_FAILURE() << "crafted SUSP entry too long";
    return e + data;
}

// The skip byte completes the entry. In SUSP it tells how many bytes to pass over at the start of
// the system use area of the other records.
inline std::string sp_entry(unsigned char skip = 0)
{
    return std::string(reinterpret_cast<const char *>(ravlo_iso::SP_ENTRY),
                       sizeof ravlo_iso::SP_ENTRY) +
           static_cast<char>(skip);
}
inline std::string px_entry(uint32_t mode, uint32_t nlinks = 1, uint32_t uid = 0, uint32_t gid = 0)
{
    return susp_entry('P', 'X', iso_both32(mode) + iso_both32(nlinks) + iso_both32(uid) +
                                    iso_both32(gid));
}
// The serial number is a fifth field after the four that px_entry writes, so the entry is 44 bytes
// long instead of 36.
inline std::string px_entry_serial(uint32_t mode, uint32_t serial)
{
    return susp_entry('P', 'X', iso_both32(mode) + iso_both32(1) + iso_both32(0) + iso_both32(0) +
                                    iso_both32(serial));
}
// The flag byte comes before the name, so a single entry holds at most 255 - 4 - 1 = 250 bytes of
// name.
inline std::string nm_entry(const std::string &name, unsigned char flags = 0)
{
    return susp_entry('N', 'M', std::string(1, static_cast<char>(flags)) + name);
}
// Components as (flag, text) pairs.
inline std::string sl_entry(const std::vector<std::pair<unsigned char, std::string>> &components,
                            unsigned char flags = 0)
{
    std::string data(1, static_cast<char>(flags));
    // Each component is its flag, its text length and its text: (0, "ab") adds the four bytes 0,
    // 2, 'a', 'b'. A text too long for the length byte also makes the whole entry too long, which
    // susp_entry reports.
    for (const auto &[flag, text] : components)
        data += std::string{static_cast<char>(flag), static_cast<char>(text.size())} + text;
    return susp_entry('S', 'L', data);
}
// This makes only the pointer. The caller stores the continued entries itself, for example with
// IsoImage::put at the same sector and offset, and gives their total length here.
inline std::string ce_entry(uint32_t location, uint32_t offset, uint32_t length)
{
    return susp_entry('C', 'E', iso_both32(location) + iso_both32(offset) + iso_both32(length));
}
inline std::string cl_entry(uint32_t location) { return susp_entry('C', 'L', iso_both32(location)); }
inline std::string re_entry() { return susp_entry('R', 'E', ""); }
inline std::string st_entry() { return susp_entry('S', 'T', ""); }
inline std::string pn_entry(uint32_t high, uint32_t low)
{
    return susp_entry('P', 'N', iso_both32(high) + iso_both32(low));
}
// The block size is given as a power of two, so 15 stands for 32768 bytes. The size is that of the
// file once uncompressed.
inline std::string zf_entry(unsigned char log2_block, uint32_t size)
{
    std::string data = "pz";
    data += static_cast<char>(ravlo_iso::ZISOFS_HEADER_SIZE_4);
    data += static_cast<char>(log2_block);
    return susp_entry('Z', 'F', data + iso_both32(size));
}

// The 7-byte form of a UTC time from 1900 to 2155, with a GMT offset.
inline std::string iso_date7(int year, int month, int day, int hour, int minute, int second,
                             int gmt_offset = 0)
{
    // The year is kept as an offset, so 2020 is stored as 120. The GMT offset is stored as given,
    // without shifting the other fields; ISO 9660 counts it in quarter hours, so 4 means one hour.
    return {static_cast<char>(year - 1900), static_cast<char>(month), static_cast<char>(day),
            static_cast<char>(hour),        static_cast<char>(minute), static_cast<char>(second),
            static_cast<char>(gmt_offset)};
}
// The flag byte announces a single timestamp, so exactly one 7-byte date must follow it.
inline std::string tf_entry_modify(const std::string &date7)
{
    return susp_entry('T', 'F', std::string(1, static_cast<char>(ravlo_iso::TF_MODIFY)) + date7);
}

// ---- Directory records ------------------------------------------------------------------

struct IsoRecord {
    // iso_dir and iso_file fill these members by position, so their order matters. They leave out
    // the date, which then takes its fixed default and keeps crafted images the same from run to
    // run.
    uint32_t location = 0;
    uint32_t size = 0;
    unsigned char flags = 0;
    // Build the one-byte zero id as std::string(1, '\0'); the plain literal would convert to an
    // empty string.
    std::string id;         // "\0" for a directory's own record, "\1" for its parent's
    std::string system_use; // SUSP entries
    std::string date = iso_date7(2020, 1, 2, 3, 4, 5);
};

inline std::string iso_record(const IsoRecord &r)
{
    using namespace ravlo_iso;
    size_t length = system_use_start(r.id.size()) + r.system_use.size();
    // With a one-byte id the system use starts at 34, so 5 bytes of it give 39, rounded up to 40.
    // The added byte stays zero from the fill below.
    length += length % 2; // records have an even length
    // The length field is a single byte, so a longer record is reported here and would carry only
    // the low byte of its length.
    if (length > 255)
        ADD_FAILURE() << "crafted directory record too long";
    std::string b(length, '\0');
    auto *p = reinterpret_cast<unsigned char *>(b.data());
    p[dr::LENGTH.offset] = static_cast<unsigned char>(length);
    put_both32(p, dr::EXTENT.offset, r.location);
    put_both32(p, dr::DATA_LENGTH.offset, r.size);
    // A fixed number of bytes is copied whatever the string holds, so a date set by a test must be
    // at least DATE7_SIZE long.
    memcpy(p + dr::DATE.offset, r.date.data(), DATE7_SIZE);
    p[dr::FLAGS.offset] = r.flags;
    put_both16(p, dr::VOLUME_SEQUENCE.offset, 1);
    p[dr::NAME_LENGTH.offset] = static_cast<unsigned char>(r.id.size());
    memcpy(p + dr::NAME, r.id.data(), r.id.size());
    memcpy(p + system_use_start(r.id.size()), r.system_use.data(), r.system_use.size());
    return b;
}

inline IsoRecord iso_dir(uint32_t location, std::string id, std::string system_use = "",
                         uint32_t size = ravlo_iso::SECTOR)
{
    return {location, size, ravlo_iso::FLAG_DIRECTORY, std::move(id), std::move(system_use)};
}
inline IsoRecord iso_file(uint32_t location, uint32_t size, std::string id,
                          std::string system_use = "")
{
    return {location, size, 0, std::move(id), std::move(system_use)};
}

// ---- Images -------------------------------------------------------------------------------

// An image of `blocks` sectors: a primary descriptor at 16, a terminator at
// 17, path tables at 19 and 20 (their contents are never read), and room
// from sector 21 on for directories and data.
class IsoImage {
public:
    static constexpr uint32_t ROOT = 21;

    // At least 18 blocks are needed, since sectors 16 and 17 are written here. A nonzero
    // volume_blocks makes the descriptor state a size other than the real one. The root is only
    // pointed at: its sector stays zero until directory(ROOT, ROOT, ...) fills it.
    explicit IsoImage(uint32_t blocks = 32, uint32_t volume_blocks = 0)
        : bytes_(size_t{blocks} * ravlo_iso::SECTOR, '\0')
    {
        primary(16, volume_blocks != 0 ? volume_blocks : blocks, ROOT, ravlo_iso::SECTOR);
        terminator(17);
    }

    // There is no range check: n must be below the block count given to the constructor.
    unsigned char *sector(uint32_t n)
    {
        return reinterpret_cast<unsigned char *>(bytes_.data()) + size_t{n} * ravlo_iso::SECTOR;
    }
    // Sectors are contiguous, so data longer than the rest of the sector runs on into the next
    // one. It must end within the image.
    IsoImage &put(uint32_t n, size_t offset, const std::string &data)
    {
        memcpy(sector(n) + offset, data.data(), data.size());
        return *this;
    }

    // A volume descriptor of `type` (primary or supplementary) with its root.
    IsoImage &descriptor(uint32_t n, unsigned char type, uint32_t volume_blocks, uint32_t root,
                         uint32_t root_size, uint16_t block_size = ravlo_iso::SECTOR)
    {
        using namespace ravlo_iso;
        unsigned char *d = sector(n);
        // The whole sector is cleared, so anything put into it earlier is lost; changes to a
        // descriptor must come after this call.
        memset(d, 0, SECTOR);
        d[vd::TYPE.offset] = type;
        memcpy(d + vd::STANDARD_ID.offset, STANDARD_IDENTIFIER.data(), STANDARD_IDENTIFIER.size());
        d[vd::VERSION.offset] = 1;
        put_both32(d, vd::VOLUME_SPACE_SIZE.offset, volume_blocks);
        put_both16(d, vd::LOGICAL_BLOCK_SIZE.offset, block_size);
        // Unlike the fields above, each path table location is stored in one byte order only,
        // little-endian for the L table and big-endian for the M table.
        ravlo_le32enc(d + vd::L_PATH_TABLE.offset, 19);
        ravlo_be32enc(d + vd::M_PATH_TABLE_BE.offset, 20);
        // The record has no system use, because the descriptor's field only has room for a record
        // with a one-byte id. Entries for the root go into the self_use of directory().
        std::string r = iso_record(iso_dir(root, std::string(1, '\0'), "", root_size));
        memcpy(d + vd::ROOT_RECORD.offset, r.data(), r.size());
        d[vd::FILE_STRUCTURE_VERSION.offset] = 1;
        return *this;
    }
    IsoImage &primary(uint32_t n, uint32_t volume_blocks, uint32_t root, uint32_t root_size,
                      uint16_t block_size = ravlo_iso::SECTOR)
    {
        return descriptor(n, ravlo_iso::TYPE_PRIMARY, volume_blocks, root, root_size, block_size);
    }
    // The constructor leaves a terminator at 17, and descriptors are read in sequence up to it. To
    // add this one there, call joliet(17, ...) and then terminator(18).
    IsoImage &joliet(uint32_t n, uint32_t volume_blocks, uint32_t root, int level = 3)
    {
        descriptor(n, ravlo_iso::TYPE_SUPPLEMENTARY, volume_blocks, root, ravlo_iso::SECTOR);
        // The escape bytes mark the descriptor as Joliet. They are written after descriptor(),
        // which would clear them.
        unsigned char *e = sector(n) + ravlo_iso::vd::ESCAPES.offset;
        e[0] = ravlo_iso::JOLIET_ESCAPE_0;
        e[1] = ravlo_iso::JOLIET_ESCAPE_1;
        e[2] = ravlo_iso::joliet_letter(level);
        return *this;
    }
    IsoImage &terminator(uint32_t n)
    {
        unsigned char *d = sector(n);
        memset(d, 0, ravlo_iso::SECTOR);
        d[0] = ravlo_iso::TYPE_TERMINATOR;
        memcpy(d + 1, ravlo_iso::STANDARD_IDENTIFIER.data(), ravlo_iso::STANDARD_IDENTIFIER.size());
        d[ravlo_iso::vd::VERSION.offset] = 1;
        return *this;
    }

    // A directory at `n`: its own record (with `self_use`, where the root
    // carries "SP"), its parent's, then `children`, packed into sectors
    // from `n` on as writers do (no record crosses a sector).
    IsoImage &directory(uint32_t n, uint32_t parent, const std::vector<IsoRecord> &children,
                        const std::string &self_use = "", uint32_t size = ravlo_iso::SECTOR)
    {
        // The parent's record states a size of one sector, whatever the parent really has. For the
        // root, pass its own sector as the parent.
        std::vector<std::string> records = {
            iso_record(iso_dir(n, std::string(1, '\0'), self_use, size)),
            iso_record(iso_dir(parent, std::string(1, '\1')))};
        for (const IsoRecord &c : children)
            records.push_back(iso_record(c));
        // The size is rounded up to whole sectors for clearing, and it must cover all the packed
        // records. The zeros left after the last record of a sector tell a reader that no more
        // follow there.
        memset(sector(n), 0, ravlo_iso::blocks_for(size, ravlo_iso::SECTOR) * ravlo_iso::SECTOR);
        size_t at = 0;
        for (const std::string &r : records) {
            // With at = 2000, a 60-byte record would end at 2060, past 2048, so it moves to 2048.
            // A record that ends exactly at 2048 stays where it is.
            if (at % ravlo_iso::SECTOR + r.size() > ravlo_iso::SECTOR)
                at = (at / ravlo_iso::SECTOR + 1) * ravlo_iso::SECTOR;
            memcpy(sector(n) + at, r.data(), r.size());
            at += r.size();
        }
        return *this;
    }

    const std::string &bytes() const { return bytes_; }

private:
    std::string bytes_;
};

} // namespace ravlo_test

#endif
