// The zip records: local file header, data descriptor (all four forms),
// central directory header, the end records (classic and Zip64) with the
// Zip64 locator, the extra-field ids and their walk, the method names and the
// MS-DOS and NTFS time forms. The zip reader, the zip writer and the tests
// that craft archives take the format from here. All numbers little-endian.
#ifndef RAVLO_ZIP_LAYOUT_H_INCLUDED
#define RAVLO_ZIP_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <span>
#include <string_view>

#include "core/ravlo_endian.h"

namespace ravlo_zip {

struct field {
    size_t offset;
    size_t width;
};

// Signatures: "PK" and two bytes that say what follows.
constexpr uint32_t LOCAL_SIGNATURE = 0x04034b50;        // PK 3 4
constexpr uint32_t CENTRAL_SIGNATURE = 0x02014b50;      // PK 1 2
constexpr uint32_t END_SIGNATURE = 0x06054b50;          // PK 5 6
constexpr uint32_t ZIP64_END_SIGNATURE = 0x06064b50;    // PK 6 6
constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50; // PK 6 7
constexpr uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;   // PK 7 8
// A spanned archive written in one piece starts with this marker ("PK00").
constexpr uint32_t SPANNED_MARKER = 0x30304b50;
constexpr size_t SIGNATURE_SIZE = 4;

// The fields a local header and a directory record share, each at its own
// offsets.
struct common_fields {
    field version, flags, method, dos_time, dos_date, crc, compressed_size, uncompressed_size,
        name_length, extra_length;
};

namespace local {
constexpr size_t SIZE = 30;
constexpr field SIGNATURE{0, 4}, VERSION{4, 2}, FLAGS{6, 2}, METHOD{8, 2}, DOS_TIME{10, 2},
    DOS_DATE{12, 2}, CRC{14, 4}, COMPRESSED_SIZE{18, 4}, UNCOMPRESSED_SIZE{22, 4},
    NAME_LENGTH{26, 2}, EXTRA_LENGTH{28, 2};
constexpr common_fields COMMON{VERSION, FLAGS, METHOD, DOS_TIME, DOS_DATE, CRC, COMPRESSED_SIZE,
                               UNCOMPRESSED_SIZE, NAME_LENGTH, EXTRA_LENGTH};
} // namespace local

namespace central {
constexpr size_t SIZE = 46;
constexpr field SIGNATURE{0, 4}, MADE_BY{4, 2}, VERSION{6, 2}, FLAGS{8, 2}, METHOD{10, 2},
    DOS_TIME{12, 2}, DOS_DATE{14, 2}, CRC{16, 4}, COMPRESSED_SIZE{20, 4},
    UNCOMPRESSED_SIZE{24, 4}, NAME_LENGTH{28, 2}, EXTRA_LENGTH{30, 2}, COMMENT_LENGTH{32, 2},
    DISK{34, 2}, INTERNAL_ATTRIBUTES{36, 2}, EXTERNAL_ATTRIBUTES{38, 4}, LOCAL_OFFSET{42, 4};
constexpr common_fields COMMON{VERSION, FLAGS, METHOD, DOS_TIME, DOS_DATE, CRC, COMPRESSED_SIZE,
                               UNCOMPRESSED_SIZE, NAME_LENGTH, EXTRA_LENGTH};
} // namespace central

namespace end {
constexpr size_t SIZE = 22;
constexpr field SIGNATURE{0, 4}, DISK{4, 2}, CENTRAL_DISK{6, 2}, DISK_ENTRIES{8, 2},
    TOTAL_ENTRIES{10, 2}, CENTRAL_SIZE{12, 4}, CENTRAL_OFFSET{16, 4}, COMMENT_LENGTH{20, 2};
// The end record is found by searching back from the end of the archive
// over at most this much: the record and the longest comment.
constexpr size_t SEARCH_SPAN = SIZE + 0xffff;
} // namespace end

namespace zip64_end {
constexpr size_t SIZE = 56;
// The record-size field counts what follows it.
constexpr uint64_t RECORD_SIZE_VALUE = SIZE - 12;
constexpr field SIGNATURE{0, 4}, RECORD_SIZE{4, 8}, MADE_BY{12, 2}, VERSION{14, 2}, DISK{16, 4},
    CENTRAL_DISK{20, 4}, DISK_ENTRIES{24, 8}, TOTAL_ENTRIES{32, 8}, CENTRAL_SIZE{40, 8},
    CENTRAL_OFFSET{48, 8};
} // namespace zip64_end

// Directly before the classic end record when Zip64 records are present.
namespace zip64_locator {
constexpr size_t SIZE = 20;
constexpr field SIGNATURE{0, 4}, END_DISK{4, 4}, END_OFFSET{8, 8}, TOTAL_DISKS{16, 4};
} // namespace zip64_locator

// The data descriptor after a member written with FLAG_DESCRIPTOR: an
// optional signature, the CRC and the two sizes, 32-bit each, or 64-bit
// each when the local header carries a Zip64 extra field.
namespace descriptor {
constexpr size_t CRC_SIZE = 4;
constexpr size_t size(bool signature, bool zip64)
{
    return (signature ? SIGNATURE_SIZE : 0) + CRC_SIZE + (zip64 ? 16 : 8);
}
constexpr size_t LARGEST = size(true, true);
} // namespace descriptor

// General purpose flags.
constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t FLAG_DESCRIPTOR = 0x0008; // sizes and CRC follow the data
constexpr uint16_t FLAG_UTF8 = 0x0800;       // name and comment are UTF-8

// Compression methods this library decodes and writes.
constexpr uint16_t METHOD_STORED = 0;
constexpr uint16_t METHOD_DEFLATED = 8;

// Versions needed to extract: 2.0 for deflate and directories, 4.5 for
// Zip64 records.
constexpr uint16_t VERSION_DEFAULT = 20;
constexpr uint16_t VERSION_ZIP64 = 45;

// The "made by" host in the high byte of that field.
constexpr unsigned HOST_MSDOS = 0;
constexpr unsigned HOST_UNIX = 3;
constexpr unsigned HOST_DARWIN = 19;
// The MS-DOS directory attribute in the low byte of the external attributes.
constexpr uint32_t DOS_DIRECTORY = 0x10;
// Set among the DOS attributes by 7-Zip whatever the host: the high 16 bits
// are a Unix mode.
constexpr uint32_t DOS_UNIX_EXTENSION = 0x8000;

// A 32-bit size or offset (or 16-bit count) holding all ones is a promise
// that the real value is in the Zip64 records.
constexpr uint32_t ZIP64_MARK32 = 0xffffffffU;
constexpr uint16_t ZIP64_MARK16 = 0xffffU;

// Extra-field ids.
constexpr uint16_t EXTRA_ZIP64 = 0x0001;
constexpr uint16_t EXTRA_NTFS = 0x000a;         // 64-bit times in 100 ns since 1601
constexpr uint16_t EXTRA_TIMESTAMP = 0x5455;    // "UT": 32-bit Unix times
constexpr uint16_t EXTRA_UNIX_OWNER = 0x7855;   // "Ux": 16-bit uid and gid
constexpr uint16_t EXTRA_UNIX_IDS = 0x7875;     // "ux": uid and gid of any width
constexpr uint16_t EXTRA_UNICODE_PATH = 0x7075; // "up": UTF-8 name with the CRC of the plain one
constexpr size_t EXTRA_HEADER_SIZE = 4;

// Flag bits of the extended timestamp, in the order its times follow.
constexpr unsigned TIMESTAMP_MTIME = 1, TIMESTAMP_ATIME = 2, TIMESTAMP_CTIME = 4;

// The names of methods 0 to 8, as messages and format names give them.
constexpr std::string_view METHOD_NAMES[] = {
    "uncompressed", "shrinking", "reduced-1", "reduced-2", "reduced-3",
    "reduced-4",    "imploded",  "reserved",  "deflation",
};
constexpr const char *method_name(unsigned method)
{
    return method < std::size(METHOD_NAMES) ? METHOD_NAMES[method].data() : "??";
}

// ---- Fields ------------------------------------------------------------------

inline uint64_t get(const unsigned char *record, field f)
{
    const unsigned char *p = record + f.offset;
    switch (f.width) {
    case 1: return p[0];
    case 2: return ravlo_le16dec(p);
    case 4: return ravlo_le32dec(p);
    default: return ravlo_le64dec(p);
    }
}
inline uint64_t get(const void *record, field f)
{
    return get(static_cast<const unsigned char *>(record), f);
}

inline void put(unsigned char *record, field f, uint64_t value)
{
    unsigned char *p = record + f.offset;
    switch (f.width) {
    case 1: p[0] = static_cast<unsigned char>(value); break;
    case 2: ravlo_le16enc(p, static_cast<uint16_t>(value)); break;
    case 4: ravlo_le32enc(p, static_cast<uint32_t>(value)); break;
    default: ravlo_le64enc(p, value); break;
    }
}

inline bool has_signature(const void *p, uint32_t signature)
{
    return ravlo_le32dec(p) == signature;
}

// "PK" followed by the two bytes of a record this format defines.
inline bool is_record_signature(const void *p)
{
    const uint32_t s = ravlo_le32dec(p);
    return s == LOCAL_SIGNATURE || s == CENTRAL_SIGNATURE || s == END_SIGNATURE ||
           s == ZIP64_END_SIGNATURE || s == ZIP64_LOCATOR_SIGNATURE || s == DESCRIPTOR_SIGNATURE;
}

// ---- Extra fields ---------------------------------------------------------------

// Calls visit(id, data) for each field of an extra block. A field is taken
// only when its 4-byte header and all its data lie within the block; the
// walk ends at the first one that does not (the rest is damage).
template <typename Visit>
void for_each_extra_field(std::span<const unsigned char> extra, Visit visit)
{
    size_t offset = 0;
    while (extra.size() - offset >= EXTRA_HEADER_SIZE) {
        const uint16_t id = ravlo_le16dec(extra.data() + offset);
        const size_t size = ravlo_le16dec(extra.data() + offset + 2);
        offset += EXTRA_HEADER_SIZE;
        if (size > extra.size() - offset)
            return;
        visit(id, extra.subspan(offset, size));
        offset += size;
    }
}

// ---- Times ----------------------------------------------------------------------

// MS-DOS date and time: local time to 2-second precision, years from 1980.
constexpr int DOS_EPOCH_YEAR = 1980;
constexpr int DOS_LAST_YEAR = DOS_EPOCH_YEAR + 127;

// The MS-DOS form, read as local time (mktime decides on daylight saving).
inline time_t dos_to_unix_time(uint16_t dos_date, uint16_t dos_time)
{
    struct tm tm {};
    tm.tm_year = (DOS_EPOCH_YEAR - 1900) + ((dos_date >> 9) & 0x7f);
    tm.tm_mon = ((dos_date >> 5) & 0x0f) - 1;
    tm.tm_mday = dos_date & 0x1f;
    tm.tm_hour = (dos_time >> 11) & 0x1f;
    tm.tm_min = (dos_time >> 5) & 0x3f;
    tm.tm_sec = (dos_time << 1) & 0x3e;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Date in the high 16 bits, time in the low 16. The form covers 1980 to
// 2107 only: earlier times give its first moment and later ones its last,
// rather than a year that wrapped around.
inline uint32_t unix_to_dos_time(time_t t)
{
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < DOS_EPOCH_YEAR)
        return (1U << 5 | 1U) << 16; // 1 January 1980, 00:00:00
    if (tm.tm_year + 1900 > DOS_LAST_YEAR)
        return (127U << 9 | 12U << 5 | 31U) << 16 | (23U << 11 | 59U << 5 | 29U);
    const uint32_t date = static_cast<uint32_t>((tm.tm_year + 1900 - DOS_EPOCH_YEAR) << 9 |
                                                (tm.tm_mon + 1) << 5 | tm.tm_mday);
    const uint32_t time = static_cast<uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return date << 16 | time;
}

// NTFS times: 100-nanosecond ticks since 1601-01-01 UTC.
constexpr uint64_t NTFS_TICKS_PER_SECOND = 10000000;
constexpr uint64_t NTFS_EPOCH_OFFSET = 11644473600ULL; // seconds from 1601 to 1970
constexpr uint16_t NTFS_TIMES_TAG = 1;
constexpr size_t NTFS_TIMES_SIZE = 24; // modification, access, creation
constexpr size_t NTFS_RESERVED_SIZE = 4;

struct split_time {
    int64_t seconds;
    long nanoseconds;
};
inline split_time ntfs_to_unix_time(uint64_t ticks)
{
    const int64_t seconds = static_cast<int64_t>(ticks / NTFS_TICKS_PER_SECOND) -
                            static_cast<int64_t>(NTFS_EPOCH_OFFSET);
    return {seconds, static_cast<long>(ticks % NTFS_TICKS_PER_SECOND) * 100};
}

} // namespace ravlo_zip

#endif
