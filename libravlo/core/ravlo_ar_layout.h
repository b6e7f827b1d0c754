// The ar archive: the global header, the 60-byte member header with its
// space-padded text fields, the names of the special members of both
// dialects (GNU/SVR4 and BSD), and the limits this library keeps to. The ar
// reader, the ar writer and the tests that craft archives take the format
// from here.
#ifndef RAVLO_AR_LAYOUT_H_INCLUDED
#define RAVLO_AR_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/ravlo_number.h"

namespace ravlo_ar {

constexpr std::string_view GLOBAL_MAGIC{"!<arch>\n"};

constexpr size_t HEADER_SIZE = 60;

struct field {
    size_t offset;
    size_t width;
};

// Every field is text, left-aligned and padded with spaces; numbers are
// decimal except the mode, which is octal.
constexpr field NAME{0, 16}, DATE{16, 12}, UID{28, 6}, GID{34, 6}, MODE{40, 8}, SIZE{48, 10},
    END_MARKER{58, 2};
constexpr std::string_view END_MARKER_TEXT{"`\n"};

// GNU/SVR4: short names end with '/', so they may hold blanks; "/" is the
// symbol table, "//" the table of long names, each name in it ended by
// "/\n"; a member named "/" and a decimal offset takes its name from there.
constexpr std::string_view SVR4_SYMBOL_TABLE{"/"};
constexpr std::string_view GNU_NAME_TABLE{"//"};
constexpr std::string_view GNU_NAME_END{"/\n"};
// BSD: "#1/" and a decimal length put the name at the front of the data,
// counted in the size; "__.SYMDEF" is the symbol table.
constexpr std::string_view BSD_LONG_NAME_PREFIX{"#1/"};
constexpr std::string_view BSD_SYMBOL_TABLE{"__.SYMDEF"};

// The longest name that fits the name field: a GNU name leaves room for
// its '/', a BSD name has the whole field.
constexpr size_t GNU_SHORT_NAME_MAX = NAME.width - 1;
constexpr size_t BSD_SHORT_NAME_MAX = NAME.width;

// A name table or a BSD name is held whole, so what a header claims must
// not become the size of an allocation. Real name tables are some KiB
// (a library of ten thousand members stays far below the limit) and names
// are file names.
constexpr int64_t NAME_TABLE_LIMIT = int64_t{16} << 20;
constexpr int64_t BSD_NAME_LIMIT = int64_t{64} << 10;

// Members start on even offsets: an odd-sized member is followed by one
// byte, a newline.
constexpr int64_t padding_for(int64_t size) { return size & 1; }
constexpr char PADDING_BYTE = '\n';

inline std::string_view field_view(const char *header, field f)
{
    return std::string_view(header + f.offset, f.width);
}

inline bool has_end_marker(const char *header)
{
    return field_view(header, END_MARKER) == END_MARKER_TEXT;
}

// The number fields: decimal, except the mode, which is octal.
inline parsed_number decimal_field(const char *header, field f)
{
    return parse_number_field(field_view(header, f), AR_DECIMAL_FIELD);
}
inline parsed_number mode_field(const char *header)
{
    return parse_number_field(field_view(header, MODE), AR_OCTAL_FIELD);
}

// A header whose every byte not written is a space, with its end marker.
inline void blank_header(char *header)
{
    std::memset(header, ' ', HEADER_SIZE);
    std::memcpy(header + END_MARKER.offset, END_MARKER_TEXT.data(), END_MARKER.width);
}

// Text at the start of the field; false, with nothing written, when it is
// longer than the field.
inline bool put_text(char *header, field f, std::string_view text)
{
    if (text.size() > f.width)
        return false;
    std::memcpy(header + f.offset, text.data(), text.size());
    return true;
}

// A number at the start of the field in `base` (10, or 8 for the mode);
// false, with nothing written, when it is negative or needs more digits
// than the field has.
inline bool put_number(char *header, field f, int64_t value, unsigned base)
{
    if (value < 0)
        return false;
    size_t digits = 1;
    for (int64_t rest = value / base; rest > 0; rest /= base)
        ++digits;
    if (digits > f.width)
        return false;
    return format_number_digits(header + f.offset, digits, value, base);
}

} // namespace ravlo_ar

#endif
