// The ISO 9660 image layout: volume descriptors, directory records and their
// two date forms, the SUSP and Rock Ridge entries of the system use area, and
// the zisofs file header. The ISO 9660 reader and the tests that craft images
// take the format from here.
#ifndef RAVLO_ISO9660_LAYOUT_H_INCLUDED
#define RAVLO_ISO9660_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/ravlo_endian.h"
#include "core/ravlo_number.h"

namespace ravlo_iso {

struct field {
    size_t offset;
    size_t width;
};

// The sector of a CD and the only logical block size this reader accepts:
// the descriptors and the roots are found at multiples of 2048 whatever the
// descriptor claims.
constexpr size_t SECTOR = 2048;
// Sectors 0 to 15 are the system area; the descriptor set starts after it.
constexpr uint64_t FIRST_DESCRIPTOR = 16 * SECTOR;
// The bid looks at sectors 0 to 23.
constexpr size_t BID_BYTES = 24 * SECTOR;

// ---- Volume descriptors --------------------------------------------------------------

// Numbers recorded in both byte orders are read from their little-endian
// half (the first), the 16-bit ones in 4 bytes, the 32-bit ones in 8.
namespace vd {
constexpr field TYPE{0, 1}, STANDARD_ID{1, 5}, VERSION{6, 1}, UNUSED_7{7, 1}, UNUSED_72{72, 8},
    PARTITION_LOCATION{72, 4}, PARTITION_LOCATION_BE{76, 4}, VOLUME_SPACE_SIZE{80, 8},
    ESCAPES{88, 32}, LOGICAL_BLOCK_SIZE{128, 4}, L_PATH_TABLE{140, 4}, M_PATH_TABLE_BE{148, 4},
    ROOT_RECORD{156, 34}, FILE_STRUCTURE_VERSION{881, 1}, RESERVED_882{882, 1},
    RESERVED_1395{1395, 653};
} // namespace vd

constexpr unsigned char TYPE_BOOT_RECORD = 0;
constexpr unsigned char TYPE_PRIMARY = 1;
constexpr unsigned char TYPE_SUPPLEMENTARY = 2; // also the enhanced descriptor (version 2)
constexpr unsigned char TYPE_PARTITION = 3;
constexpr unsigned char TYPE_TERMINATOR = 255;
constexpr std::string_view STANDARD_IDENTIFIER{"CD001", 5};

// Joliet marks its supplementary descriptor with the escape "%/" and a
// level letter: '@' level 1, 'C' level 2, 'E' level 3.
constexpr unsigned char JOLIET_ESCAPE_0 = 0x25;
constexpr unsigned char JOLIET_ESCAPE_1 = 0x2F;
constexpr int joliet_level_of(unsigned char letter)
{
    return letter == 0x40 ? 1 : letter == 'C' ? 2 : letter == 'E' ? 3 : 0;
}
constexpr unsigned char joliet_letter(int level)
{
    return level == 1 ? 0x40 : level == 2 ? 'C' : 'E';
}

// ---- Directory records ---------------------------------------------------------------

namespace dr {
constexpr field LENGTH{0, 1}, EXTENT{2, 8}, DATA_LENGTH{10, 8}, DATE{18, 7}, FLAGS{25, 1},
    VOLUME_SEQUENCE{28, 4}, NAME_LENGTH{32, 1};
constexpr size_t NAME = 33;
// The smallest record: a one-byte identifier and no system use area.
constexpr size_t MIN_LENGTH = 34;
} // namespace dr

constexpr unsigned char FLAG_DIRECTORY = 0x02;
constexpr unsigned char FLAG_MULTI_EXTENT = 0x80; // the file goes on in the next record

// The identifiers of a directory's own record and of its parent's.
constexpr unsigned char SELF_IDENTIFIER = 0x00;
constexpr unsigned char PARENT_IDENTIFIER = 0x01;

// The system use area follows the identifier and the padding byte that keeps
// an even-length identifier from ending on an odd offset.
constexpr size_t system_use_start(size_t name_length)
{
    return dr::NAME + name_length + (name_length % 2 == 0 ? 1 : 0);
}

// Records never cross a logical block; a zero length byte ends the block's
// records.
constexpr uint64_t blocks_for(uint64_t bytes, uint64_t block_size)
{
    return bytes / block_size + (bytes % block_size != 0 ? 1 : 0);
}

inline uint32_t le16_at(const unsigned char *p, field f) { return ravlo_le16dec(p + f.offset); }
inline uint32_t le32_at(const unsigned char *p, field f) { return ravlo_le32dec(p + f.offset); }
inline uint32_t be32_at(const unsigned char *p, field f) { return ravlo_be32dec(p + f.offset); }

inline bool all_zero(const unsigned char *p, field f)
{
    for (size_t i = 0; i < f.width; ++i)
        if (p[f.offset + i] != 0)
            return false;
    return true;
}

inline void put_both16(unsigned char *p, size_t offset, uint16_t v)
{
    ravlo_le16enc(p + offset, v);
    ravlo_be16enc(p + offset + 2, v);
}
inline void put_both32(unsigned char *p, size_t offset, uint32_t v)
{
    ravlo_le32enc(p + offset, v);
    ravlo_be32enc(p + offset + 4, v);
}

// ---- Dates -----------------------------------------------------------------------------

// Seconds since the epoch of a UTC calendar time whose fields may be out of
// their ranges (month 0 to 11 here, from any year): plain arithmetic, so
// neither the local zone nor its daylight saving rules move the result.
constexpr int64_t civil_seconds(int64_t year, int64_t month0, int64_t day, int64_t hour,
                                int64_t minute, int64_t second)
{
    year += month0 / 12;
    month0 %= 12;
    if (month0 < 0) {
        month0 += 12;
        year -= 1;
    }
    // Days from 1970-01-01 to the first of the month (proleptic Gregorian).
    int64_t y = month0 < 2 ? year - 1 : year;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = (month0 + 10) % 12; // months from March
    int64_t doy = (153 * mp + 2) / 5;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468 + (day - 1);
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// The offset from GMT in 15-minute units is applied only in the range the
// writers use; -48 and 52 (and anything wilder) leave the fields as UTC.
constexpr int64_t apply_gmt_offset(int64_t seconds, int offset)
{
    return offset >= -47 && offset <= 51 ? seconds - int64_t{offset} * 15 * 60 : seconds;
}

// The 7-byte form of directory records and of short Rock Ridge stamps: years
// since 1900, month 1-12, day, hour, minute, second, GMT offset.
constexpr size_t DATE7_SIZE = 7;
inline int64_t decode_date7(const unsigned char *p)
{
    int64_t t = civil_seconds(1900 + int64_t{p[0]}, int64_t{p[1]} - 1, p[2], p[3], p[4], p[5]);
    return apply_gmt_offset(t, static_cast<signed char>(p[6]));
}

// The 17-byte form of the descriptors and of long Rock Ridge stamps: digits
// for year (4), month, day, hour, minute, second and hundredths (2 each),
// then the GMT offset. Digits that are not digits count as 0.
constexpr size_t DATE17_SIZE = 17;
namespace date17 {
constexpr field YEAR{0, 4}, MONTH{4, 2}, DAY{6, 2}, HOUR{8, 2}, MINUTE{10, 2}, SECOND{12, 2},
    HUNDREDTHS{14, 2};
constexpr size_t GMT_OFFSET = 16;
} // namespace date17

inline int64_t date17_digits(const unsigned char *p, field f)
{
    parsed_number n = parse_number_field(
        std::string_view(reinterpret_cast<const char *>(p) + f.offset, f.width), ISO_DIGITS_FIELD);
    return n.ok() ? n.value : 0;
}
inline int64_t decode_date17(const unsigned char *p)
{
    using namespace date17;
    int64_t t = civil_seconds(date17_digits(p, YEAR), date17_digits(p, MONTH) - 1,
                              date17_digits(p, DAY), date17_digits(p, HOUR),
                              date17_digits(p, MINUTE), date17_digits(p, SECOND));
    return apply_gmt_offset(t, static_cast<signed char>(p[GMT_OFFSET]));
}

// ---- SUSP and Rock Ridge entries -------------------------------------------------------

// Every entry: two signature letters, its total length (header included) and
// a version, then its data.
namespace susp {
constexpr size_t SIGNATURE = 0, LENGTH = 2, VERSION = 3, DATA = 4;
constexpr size_t HEADER_SIZE = 4;
} // namespace susp

constexpr uint16_t signature(char a, char b)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(a) << 8) | static_cast<unsigned char>(b));
}

// "SP" opens the root's system use area; its byte 6 is the number of bytes
// every later area skips before its entries.
constexpr unsigned char SP_ENTRY[6] = {'S', 'P', 7, 1, 0xBE, 0xEF};
constexpr size_t SP_SIZE = 7;
constexpr size_t SP_SKIP = 6;

// Offsets are within the entry's data (after the 4-byte header); numbers in
// both byte orders, 8 bytes each.
namespace ce {
constexpr size_t SIZE = 28;
constexpr size_t LOCATION = 0, OFFSET = 8, AREA_LENGTH = 16;
} // namespace ce
namespace cl {
constexpr size_t SIZE = 12;
constexpr size_t LOCATION = 0;
} // namespace cl
namespace pn {
constexpr size_t SIZE = 20;
constexpr size_t HIGH = 0, LOW = 8;
} // namespace pn
namespace px {
constexpr size_t MODE = 0, NLINKS = 8, UID = 16, GID = 24, SERIAL = 32;
constexpr size_t FIELD = 8;
} // namespace px
constexpr size_t ST_SIZE = 4;

// NM flags (the first data byte).
constexpr unsigned char NM_CONTINUE = 0x01, NM_CURRENT = 0x02, NM_PARENT = 0x04;
// SL: the entry's flag byte, then components of a flag, a length and text.
constexpr unsigned char SL_CONTINUE = 0x01;
constexpr unsigned char SL_COMPONENT_CONTINUE = 0x01, SL_COMPONENT_CURRENT = 0x02,
                        SL_COMPONENT_PARENT = 0x04, SL_COMPONENT_ROOT = 0x08,
                        SL_COMPONENT_VOLUME_ROOT = 0x10, SL_COMPONENT_HOST = 0x20;
// TF: the flag byte says which stamps follow, in this order.
constexpr unsigned char TF_CREATION = 0x01, TF_MODIFY = 0x02, TF_ACCESS = 0x04,
                        TF_ATTRIBUTES = 0x08, TF_LONG_FORM = 0x80;
// ZF: "pz", the header size in 4-byte units, the block size exponent, the
// uncompressed size.
namespace zf {
constexpr size_t DATA_LENGTH = 12;
constexpr size_t ALGORITHM = 0, HEADER_SIZE_4 = 2, LOG2_BLOCK = 3, UNCOMPRESSED_SIZE = 4;
} // namespace zf
constexpr std::string_view ZF_ALGORITHM{"pz", 2};

// ---- zisofs ----------------------------------------------------------------------------

// A compressed file starts with this header, then one 32-bit little-endian
// pointer per block plus one (the offsets, from the start of the file, of the
// blocks' zlib streams and of their end); a block whose two pointers are
// equal is a block of zeros.
constexpr unsigned char ZISOFS_MAGIC[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
constexpr size_t ZISOFS_HEADER_SIZE = 16;
namespace zisofs {
constexpr field MAGIC{0, 8}, UNCOMPRESSED_SIZE{8, 4};
constexpr size_t HEADER_SIZE_4 = 12, LOG2_BLOCK = 13;
} // namespace zisofs
constexpr unsigned char ZISOFS_HEADER_SIZE_4 = ZISOFS_HEADER_SIZE / 4;
constexpr size_t ZISOFS_POINTER_SIZE = 4;
// Block sizes of 32, 64 and 128 KiB are all the format defines.
constexpr unsigned ZISOFS_MIN_LOG2_BLOCK = 15;
constexpr unsigned ZISOFS_MAX_LOG2_BLOCK = 17;

} // namespace ravlo_iso

#endif
