// Checked parsing of the numbers archives carry: fixed-width octal, decimal
// and hexadecimal header fields (tar, cpio, ar, ISO 9660), tar's base-256
// fields, and whole decimal texts and times (pax, mtree, xar). Every parser
// returns the value and a verdict side by side; the caller decides whether a
// bad number is a warning, an error or (where a format says so) nothing.
#ifndef RAVLO_NUMBER_H_INCLUDED
#define RAVLO_NUMBER_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string_view>

enum class number_verdict : uint8_t {
    ok,
    not_a_number,  // no digit where the number should be
    overflow,      // beyond the signed 64-bit range; the value is saturated
    trailing_junk, // digits, then something a field or text may not hold
};

struct parsed_number {
    // The number read: saturated to INT64_MAX or INT64_MIN on overflow, the
    // digits before the junk with trailing junk, 0 when there was none.
    int64_t value;
    number_verdict verdict;

    constexpr bool ok() const { return verdict == number_verdict::ok; }
};

// How the digits sit in a fixed-width field.
struct field_syntax {
    unsigned base;       // 8, 10 or 16
    bool leading_blanks; // spaces and tabs may come before the digits
    bool sign;           // a '-' may come before the digits
    bool padded;         // NULs and spaces may fill the field after the digits
};

// tar: blanks, an optional '-', octal digits, then NUL or space padding.
inline constexpr field_syntax TAR_OCTAL_FIELD{8, true, true, true};
// cpio: digits filling the whole field, zero-padded on the left.
inline constexpr field_syntax CPIO_OCTAL_FIELD{8, false, false, false};
inline constexpr field_syntax CPIO_HEX_FIELD{16, false, false, false};
// ar: decimal (octal for the mode), left-aligned and padded with spaces.
inline constexpr field_syntax AR_DECIMAL_FIELD{10, true, false, true};
inline constexpr field_syntax AR_OCTAL_FIELD{8, true, false, true};
// ISO 9660: decimal digits filling the field.
inline constexpr field_syntax ISO_DIGITS_FIELD{10, false, false, false};

// A fixed-width field: the whole of `field` is the field. A field of only
// blanks or padding is not_a_number with the value 0.
parsed_number parse_number_field(std::string_view field, field_syntax syntax);

// tar's base-256 form (the first byte has its top bit set; bit 6 is the
// sign): a big-endian two's-complement value over the whole field.
parsed_number parse_base256_field(std::string_view field);

// A tar number field in either form.
parsed_number parse_tar_number(std::string_view field);

// A whole text in `base` (8, 10 or 16): an optional '-', one digit or more,
// and nothing else.
parsed_number parse_number_text(std::string_view text, unsigned base = 10);

struct parsed_time {
    int64_t seconds;
    long nanoseconds; // 0 to 999999999: the time is seconds + nanoseconds / 10^9
    number_verdict verdict;

    constexpr bool ok() const { return verdict == number_verdict::ok; }
};

// A decimal time with an optional fraction, as pax and mtree write it:
// "1234567890", "1234567890.5", "-1.25". Fraction digits beyond nine are
// below a nanosecond and dropped. A negative time is that far before the
// epoch, so "-1.25" is -2 seconds and 750000000 nanoseconds.
parsed_time parse_decimal_time(std::string_view text);

// Writing the same fields: `value` as exactly `digits` digits of `base`
// (zero-padded on the left, lower-case letters). False, with nothing
// written, when the value is negative or needs more digits.
bool format_number_digits(char *out, size_t digits, int64_t value, unsigned base);

// The base-256 form over `width` bytes: big-endian two's complement with
// the top bit of the first byte set.
void format_base256_field(char *out, size_t width, int64_t value);

// The value of a digit in `base` (up to 16, either case for letters), or
// -1 when the character is not one.
constexpr int ravlo_digit_value(char c, unsigned base)
{
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

#endif
