// The cpio headers: the portable ASCII ("odc") and new ASCII ("newc", with
// and without CRC) layouts, the old binary layout in either byte order, the
// name and data padding of each, the trailer and the limits this library
// keeps to. The cpio reader, both cpio writers and the tests that craft
// archives take the format from here.
#ifndef RAVLO_CPIO_LAYOUT_H_INCLUDED
#define RAVLO_CPIO_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ravlo_endian.h"
#include "core/ravlo_number.h"

namespace ravlo_cpio {

struct field {
    size_t offset;
    size_t width;
};

constexpr size_t MAGIC_SIZE = 6;
constexpr std::string_view ODC_MAGIC{"070707"};
constexpr std::string_view NEWC_MAGIC{"070701"};
constexpr std::string_view NEWC_CRC_MAGIC{"070702"};

// Portable ASCII: octal fields, no padding anywhere.
constexpr size_t ODC_HEADER_SIZE = 76;
namespace odc {
constexpr field MAGIC{0, 6}, DEV{6, 6}, INO{12, 6}, MODE{18, 6}, UID{24, 6}, GID{30, 6},
    NLINK{36, 6}, RDEV{42, 6}, MTIME{48, 11}, NAMESIZE{59, 6}, FILESIZE{65, 11};
} // namespace odc

// New ASCII: hexadecimal fields; header plus name, and the data, each end
// on a multiple of 4 bytes.
constexpr size_t NEWC_HEADER_SIZE = 110;
namespace newc {
constexpr field MAGIC{0, 6}, INO{6, 8}, MODE{14, 8}, UID{22, 8}, GID{30, 8}, NLINK{38, 8},
    MTIME{46, 8}, FILESIZE{54, 8}, DEVMAJOR{62, 8}, DEVMINOR{70, 8}, RDEVMAJOR{78, 8},
    RDEVMINOR{86, 8}, NAMESIZE{94, 8}, CHECK{102, 8};
} // namespace newc

// Old binary: thirteen 16-bit words in the writer's byte order; the 32-bit
// mtime and filesize are two words, the more significant first. Header plus
// name, and the data, each end on an even byte.
constexpr size_t BIN_HEADER_SIZE = 26;
constexpr uint16_t BIN_MAGIC = 070707;
namespace bin {
constexpr field MAGIC{0, 2}, DEV{2, 2}, INO{4, 2}, MODE{6, 2}, UID{8, 2}, GID{10, 2}, NLINK{12, 2},
    RDEV{14, 2}, MTIME{16, 4}, NAMESIZE{20, 2}, FILESIZE{22, 4};
} // namespace bin

// The member that ends every variant; its name size counts the NUL.
constexpr std::string_view TRAILER_NAME{"TRAILER!!!"};
constexpr uint64_t TRAILER_NAMESIZE = TRAILER_NAME.size() + 1;

// Names and symbolic-link bodies are read whole, so a header that claims
// gigabytes must not become a gigabyte buffer. Real ones are a few KiB at
// most; the writers never produce longer ones.
constexpr int64_t NAME_LIMIT = int64_t{4} << 20;
constexpr int64_t SYMLINK_LIMIT = int64_t{4} << 20;

constexpr int64_t newc_name_padding(uint64_t namesize)
{
    return static_cast<int64_t>((2 - namesize) & 3);
}
constexpr int64_t newc_data_padding(uint64_t filesize)
{
    return static_cast<int64_t>((0 - filesize) & 3);
}
constexpr int64_t bin_padding(uint64_t size) { return static_cast<int64_t>(size & 1); }

// The largest value an ASCII field of `f` holds in `base`.
constexpr uint64_t field_max(field f, unsigned base)
{
    uint64_t max = 1;
    for (size_t i = 0; i < f.width; ++i)
        max *= base;
    return max - 1;
}

// ---- ASCII fields ------------------------------------------------------------------

inline std::string_view field_view(const char *header, field f)
{
    return std::string_view(header + f.offset, f.width);
}
inline uint64_t odc_field(const char *header, field f)
{
    return static_cast<uint64_t>(parse_number_field(field_view(header, f), CPIO_OCTAL_FIELD).value);
}
inline uint64_t newc_field(const char *header, field f)
{
    return static_cast<uint64_t>(parse_number_field(field_view(header, f), CPIO_HEX_FIELD).value);
}
// Zero-padded digits filling the field; false (nothing written) when the
// value is negative or does not fit.
inline bool put_odc_field(char *header, field f, int64_t value)
{
    return format_number_digits(header + f.offset, f.width, value, 8);
}
inline bool put_newc_field(char *header, field f, int64_t value)
{
    return format_number_digits(header + f.offset, f.width, value, 16);
}

// ---- Binary fields -----------------------------------------------------------------

inline uint32_t bin_word(const unsigned char *header, field f, bool big_endian)
{
    return big_endian ? ravlo_be16dec(header + f.offset) : ravlo_le16dec(header + f.offset);
}
inline uint32_t bin_long(const unsigned char *header, field f, bool big_endian)
{
    field high{f.offset, 2}, low{f.offset + 2, 2};
    return (bin_word(header, high, big_endian) << 16) | bin_word(header, low, big_endian);
}
inline void put_bin_word(unsigned char *header, field f, uint16_t value, bool big_endian)
{
    if (big_endian)
        ravlo_be16enc(header + f.offset, value);
    else
        ravlo_le16enc(header + f.offset, value);
}
inline void put_bin_long(unsigned char *header, field f, uint32_t value, bool big_endian)
{
    put_bin_word(header, {f.offset, 2}, static_cast<uint16_t>(value >> 16), big_endian);
    put_bin_word(header, {f.offset + 2, 2}, static_cast<uint16_t>(value), big_endian);
}

} // namespace ravlo_cpio

#endif
