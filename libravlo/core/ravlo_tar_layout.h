// The tar header record: its 512-byte layout with the v7, ustar and GNU
// views of the same bytes, the GNU sparse extension record, the type flags
// and magic numbers, the checksum and the end-of-archive rule. The tar
// reader, the ustar and pax writers and the tests that craft headers all
// take the format from here.
#ifndef RAVLO_TAR_LAYOUT_H_INCLUDED
#define RAVLO_TAR_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/ravlo_number.h"

namespace ravlo_tar {

// Every header and every piece of data padding ends on a record boundary.
constexpr size_t RECORD = 512;
// The end of an archive: records of zeros (a reader accepts one; writers
// write two).
constexpr size_t END_RECORDS = 2;

struct field {
    size_t offset;
    size_t width;
};

// The v7 header: the first 257 bytes, the same in every variant.
constexpr field NAME{0, 100}, MODE{100, 8}, UID{108, 8}, GID{116, 8}, SIZE{124, 12}, MTIME{136, 12},
    CHECKSUM{148, 8}, TYPEFLAG{156, 1}, LINKNAME{157, 100};
// ustar (and pax) from byte 257.
constexpr field MAGIC{257, 6}, VERSION{263, 2}, UNAME{265, 32}, GNAME{297, 32}, DEVMAJOR{329, 8},
    DEVMINOR{337, 8}, PREFIX{345, 155};
// The GNU form: its magic runs over the version field, and the bytes from
// 345 hold times and the old sparse map instead of the prefix.
constexpr field GNU_MAGIC_FIELD{257, 8}, GNU_ATIME{345, 12}, GNU_CTIME{357, 12},
    GNU_OFFSET{369, 12}, GNU_LONGNAMES{381, 4}, GNU_SPARSE{386, 96}, GNU_IS_EXTENDED{482, 1},
    GNU_REALSIZE{483, 12};
// A sparse map entry is an offset and a length, 12 bytes each: four in the
// GNU header, 21 in each extension record, which ends with its own
// is-extended flag.
constexpr size_t GNU_SPARSE_NUMBER = 12;
constexpr size_t GNU_SPARSE_PAIR = 2 * GNU_SPARSE_NUMBER;
constexpr size_t GNU_HEADER_PAIRS = 4;
constexpr size_t GNU_EXTENSION_PAIRS = 21;
constexpr size_t GNU_EXTENSION_MAP = 0;
constexpr field GNU_EXTENSION_IS_EXTENDED{504, 1};
// The fields of pair `i` of a map that starts at `map` (GNU_SPARSE.offset
// in a header, GNU_EXTENSION_MAP in an extension record).
constexpr field sparse_offset_field(size_t map, size_t i)
{
    return {map + i * GNU_SPARSE_PAIR, GNU_SPARSE_NUMBER};
}
constexpr field sparse_length_field(size_t map, size_t i)
{
    return {map + i * GNU_SPARSE_PAIR + GNU_SPARSE_NUMBER, GNU_SPARSE_NUMBER};
}

constexpr std::string_view USTAR_MAGIC{"ustar\0", 6};
constexpr std::string_view USTAR_VERSION{"00", 2};
constexpr std::string_view GNU_MAGIC{"ustar  \0", 8}; // magic and version together

// Type flags.
constexpr char TYPE_REGULAR = '0';
constexpr char TYPE_REGULAR_V7 = '\0';
constexpr char TYPE_HARDLINK = '1';
constexpr char TYPE_SYMLINK = '2';
constexpr char TYPE_CHAR_DEVICE = '3';
constexpr char TYPE_BLOCK_DEVICE = '4';
constexpr char TYPE_DIRECTORY = '5';
constexpr char TYPE_FIFO = '6';
constexpr char TYPE_CONTIGUOUS = '7';
constexpr char TYPE_PAX_EXTENDED = 'x';
constexpr char TYPE_PAX_EXTENDED_SUN = 'X';
constexpr char TYPE_PAX_GLOBAL = 'g';
constexpr char TYPE_SOLARIS_ACL = 'A';
constexpr char TYPE_GNU_DUMPDIR = 'D';
constexpr char TYPE_GNU_LONGLINK = 'K';
constexpr char TYPE_GNU_LONGNAME = 'L';
constexpr char TYPE_GNU_MULTIVOLUME = 'M';
constexpr char TYPE_GNU_SPARSE = 'S';
constexpr char TYPE_GNU_VOLUME = 'V';

// ---- Reading fields ------------------------------------------------------------------

inline std::string_view field_view(const char *record, field f)
{
    return std::string_view(record + f.offset, f.width);
}

// A NUL-padded text field: up to its first NUL, or all of it when full.
inline std::string_view field_text(const char *record, field f)
{
    std::string_view v = field_view(record, f);
    return v.substr(0, v.find('\0'));
}

inline char type_flag(const char *record) { return record[TYPEFLAG.offset]; }

inline bool has_ustar_magic(const char *record)
{
    return field_view(record, MAGIC) == USTAR_MAGIC && field_view(record, VERSION) == USTAR_VERSION;
}
inline bool has_gnu_magic(const char *record)
{
    return field_view(record, GNU_MAGIC_FIELD) == GNU_MAGIC;
}
// Anything that starts like a ustar magic is read with the ustar view.
inline bool has_posix_magic_prefix(const char *record)
{
    return field_view(record, MAGIC).substr(0, 5) == USTAR_MAGIC.substr(0, 5);
}

// The end-of-archive record.
inline bool is_zero_record(const char *record)
{
    if (record[0] != '\0')
        return false;
    for (size_t i = 1; i < RECORD; ++i)
        if (record[i] != '\0')
            return false;
    return true;
}

// Bytes of zeros after `size` bytes of data, up to the next record.
constexpr int64_t padding_for(int64_t size)
{
    return static_cast<int64_t>((RECORD - static_cast<uint64_t>(size) % RECORD) % RECORD);
}

// ---- Checksum ------------------------------------------------------------------------

// The sums of the record's bytes with the checksum field counted as spaces:
// the standard one of unsigned bytes, and the one old writers made of
// signed bytes. A record's sums fit in 32 bits.
struct checksum_sums {
    int32_t unsigned_sum;
    int32_t signed_sum;
};

inline checksum_sums header_sums(const char *record)
{
    // Whole-record sums in plain loops that vectorise, then the checksum
    // field traded for its spaces.
    checksum_sums s{0, 0};
    for (size_t i = 0; i < RECORD; ++i)
        s.unsigned_sum += static_cast<unsigned char>(record[i]);
    for (size_t i = 0; i < RECORD; ++i)
        s.signed_sum += static_cast<signed char>(record[i]);
    for (size_t i = CHECKSUM.offset; i < CHECKSUM.offset + CHECKSUM.width; ++i) {
        s.unsigned_sum += ' ' - static_cast<unsigned char>(record[i]);
        s.signed_sum += ' ' - static_cast<signed char>(record[i]);
    }
    return s;
}

// The stored checksum holds either sum. A field without digits reads as 0,
// which a record of many bytes of 0x80 and above can match as a signed
// sum: such a field is no checksum. Nor does a sign belong in it.
inline bool checksum_matches(const char *record)
{
    constexpr field_syntax checksum_syntax{8, true, false, true};
    parsed_number stored = parse_number_field(field_view(record, CHECKSUM), checksum_syntax);
    if (stored.verdict == number_verdict::not_a_number)
        return false;
    checksum_sums sums = header_sums(record);
    return stored.value == sums.unsigned_sum || stored.value == sums.signed_sum;
}

// Stores the checksum as every writer does: six octal digits, a NUL and a
// space. The other fields must be final.
inline void put_checksum(char *record)
{
    memset(record + CHECKSUM.offset, ' ', CHECKSUM.width);
    uint32_t sum = static_cast<uint32_t>(header_sums(record).unsigned_sum);
    format_number_digits(record + CHECKSUM.offset, 6, sum, 8);
    record[CHECKSUM.offset + 6] = '\0';
}

// ---- Writing fields ------------------------------------------------------------------

// Copies as much of `text` as fits; true when all of it did.
inline bool put_text(char *record, field f, std::string_view text)
{
    memcpy(record + f.offset, text.data(), text.size() < f.width ? text.size() : f.width);
    return text.size() <= f.width;
}

// `digits` octal digits, zero-padded, at the start of the field; false
// (nothing written) for a value that is negative or needs more digits.
inline bool put_octal(char *record, field f, int64_t value, size_t digits)
{
    return digits <= f.width && format_number_digits(record + f.offset, digits, value, 8);
}

// The base-256 form over the whole field, which readers recognise by the
// top bit of its first byte.
inline void put_base256(char *record, field f, int64_t value)
{
    format_base256_field(record + f.offset, f.width, value);
}

} // namespace ravlo_tar

#endif
