// The checked number parsers: fixed-width fields of tar, cpio, ar and ISO
// 9660, tar's base-256 form, whole texts and decimal times, each with its
// value and verdict.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <ostream>
#include <string>

#include "core/ravlo_number.h"

namespace {

using V = number_verdict;

// Builds a field from byte values, because base-256 fields hold NULs and bytes above 0x7f that are
// awkward in a string literal. The list takes int, so 0xff needs no cast at the call; the cast in
// the loop keeps the low eight bits.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// `what` is both the printed label and the source of the test name, so it must differ from row to
// row. `field` carries its own length: a row with an embedded NUL has to pass the size, as in
// std::string("12\0x", 4), or the string would end at the NUL and the case would test something
// else.
struct FieldCase {
    const char *what;
    std::string field;
    field_syntax syntax;
    int64_t value;
    V verdict;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FieldCase. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.what; }

class NumberField : public ::testing::TestWithParam<FieldCase> {};

// The value is checked even when the verdict is not ok, because the parser also hands back what it
// had: "00128   " gives 012 with trailing_junk, a number out of range gives the nearest limit with
// overflow, and a field without digits gives 0.
TEST_P(NumberField, ValueAndVerdict)
{
    const FieldCase &c = GetParam();
    parsed_number n = parse_number_field(c.field, c.syntax);
    EXPECT_EQ(n.value, c.value);
    EXPECT_EQ(n.verdict, c.verdict);
}

// Expected values are octal literals where the field is octal, so "  -17" is -15. The limits
// follow from three bits per digit: 21 sevens fill 63 bits and are exactly INT64_MAX, a 22nd seven
// overflows, and minus 8^21 is -2^63, which is INT64_MIN and still ok. Tar fields may have blanks
// in front and blanks or NULs behind; cpio fields must be digits from end to end.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberField,
    ::testing::Values(
        FieldCase{"tar octal with NUL", std::string("0000644\0", 8), TAR_OCTAL_FIELD, 0644, V::ok},
        FieldCase{"tar octal, space and NUL", std::string("000644 \0", 8), TAR_OCTAL_FIELD, 0644,
                  V::ok},
        FieldCase{"tar blanks and sign", "  -17", TAR_OCTAL_FIELD, -15, V::ok},
        FieldCase{"tar tab before digits", "\t12", TAR_OCTAL_FIELD, 012, V::ok},
        FieldCase{"tar field of blanks", "        ", TAR_OCTAL_FIELD, 0, V::not_a_number},
        FieldCase{"tar field of NULs", std::string(8, '\0'), TAR_OCTAL_FIELD, 0, V::not_a_number},
        FieldCase{"tar digit 8 ends the number", "00128   ", TAR_OCTAL_FIELD, 012, V::trailing_junk},
        FieldCase{"tar junk after padding", std::string("12\0x", 4), TAR_OCTAL_FIELD, 012,
                  V::trailing_junk},
        FieldCase{"tar octal beyond 64 bits", "7777777777777777777777", TAR_OCTAL_FIELD, INT64_MAX,
                  V::overflow},
        FieldCase{"tar largest octal", "777777777777777777777", TAR_OCTAL_FIELD, INT64_MAX, V::ok},
        FieldCase{"tar most negative", "-1000000000000000000000", TAR_OCTAL_FIELD, INT64_MIN,
                  V::ok},
        FieldCase{"cpio octal fills the field", "000755", CPIO_OCTAL_FIELD, 0755, V::ok},
        FieldCase{"cpio hex either case", "0000aBcD", CPIO_HEX_FIELD, 0xabcd, V::ok},
        FieldCase{"cpio allows no padding", "0012 ", CPIO_OCTAL_FIELD, 012, V::trailing_junk},
        FieldCase{"cpio allows no blanks", " 012", CPIO_OCTAL_FIELD, 0, V::not_a_number},
        FieldCase{"cpio takes no sign", "-12", CPIO_OCTAL_FIELD, 0, V::not_a_number},
        FieldCase{"ar decimal padded with spaces", "1234      ", AR_DECIMAL_FIELD, 1234, V::ok},
        FieldCase{"ar empty field", "      ", AR_DECIMAL_FIELD, 0, V::not_a_number},
        FieldCase{"ar octal mode", "100644  ", AR_OCTAL_FIELD, 0100644, V::ok},
        FieldCase{"ISO 9660 digits", "2024", ISO_DIGITS_FIELD, 2024, V::ok},
        FieldCase{"ISO 9660 with a blank", "20 4", ISO_DIGITS_FIELD, 20, V::trailing_junk}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name and refuses
        // duplicates. "tar octal, space and NUL" becomes tar_octal__space_and_NUL, so two labels
        // that differ only in punctuation would collide.
        std::string name = info.param.what;
        // The cast to unsigned char is needed because isalnum is undefined for negative values
        // other than EOF, which a plain char can hold.
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// The rows are big-endian two's complement with the top bit of the first byte as the marker. In
// the first, 0x02 stands before four more bytes, so the value is 2 * 2^32 = 8589934592. In the
// third, 1 stands before eight bytes, which is 2^64 and is clamped to INT64_MAX. The last has 0x7f
// and seven 0xff bytes, exactly 2^63 - 1, so it still fits.
TEST(NumberField, Base256)
{
    struct Case {
        std::string field;
        int64_t value;
        V verdict;
    } cases[] = {
        // The size of an 8 GiB member as GNU tar writes it.
        {bytes({0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0}), 8589934592, V::ok},
        {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}), -2, V::ok},
        // Twelve bytes whose value needs more than 63 bits, either sign.
        {bytes({0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), INT64_MAX, V::overflow},
        {bytes({0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0}), INT64_MIN, V::overflow},
        {bytes({0x80, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), INT64_MAX, V::ok},
    };
    for (const Case &c : cases) {
        parsed_number n = parse_tar_number(c.field);
        EXPECT_EQ(n.value, c.value);
        EXPECT_EQ(n.verdict, c.verdict);
    }
    // The first byte is '0' (0x30) with its top bit clear, so the same function reads the field as
    // octal: 017 is 15.
    EXPECT_EQ(parse_tar_number(std::string("0000017\0", 8)).value, 017);
}

// Unlike a padded field, a text must be the number and nothing else. A blank in front means no
// number was found (value 0), while one behind leaves 12 with trailing_junk. The base decides what
// counts as a digit: in base 8, "0758" stops at the 8 and yields 075. The rows around
// 9223372036854775807 check the last value that fits and the first that does not, for both signs.
TEST(NumberText, WholeTextOrAVerdict)
{
    struct Case {
        const char *text;
        unsigned base;
        int64_t value;
        V verdict;
    } cases[] = {
        {"12", 10, 12, V::ok},
        {"-5", 10, -5, V::ok},
        {"0", 10, 0, V::ok},
        {"12abc", 10, 12, V::trailing_junk},
        {"abc", 10, 0, V::not_a_number},
        {"", 10, 0, V::not_a_number},
        {"-", 10, 0, V::not_a_number},
        {" 12", 10, 0, V::not_a_number},
        {"12 ", 10, 12, V::trailing_junk},
        {"9223372036854775807", 10, INT64_MAX, V::ok},
        {"9223372036854775808", 10, INT64_MAX, V::overflow},
        {"-9223372036854775808", 10, INT64_MIN, V::ok},
        {"-9223372036854775809", 10, INT64_MIN, V::overflow},
        {"99999999999999999999999", 10, INT64_MAX, V::overflow},
        {"0755", 8, 0755, V::ok},
        {"0758", 8, 075, V::trailing_junk},
        {"7fFF", 16, 0x7fff, V::ok},
    };
    for (const Case &c : cases) {
        parsed_number n = parse_number_text(c.text, c.base);
        EXPECT_EQ(n.value, c.value) << c.text;
        EXPECT_EQ(n.verdict, c.verdict) << c.text;
    }
}

// Nanoseconds count forward from the seconds even for negative times, so the seconds are rounded
// down: -1.25 is -2 s plus 750000000 ns. A bare "12." is accepted as 12 with no fraction.
TEST(NumberText, DecimalTimes)
{
    struct Case {
        const char *text;
        int64_t seconds;
        long nanoseconds;
        V verdict;
    } cases[] = {
        {"1234567890", 1234567890, 0, V::ok},
        {"1234567890.5", 1234567890, 500000000, V::ok},
        {"5.000000001", 5, 1, V::ok},
        {"5.1234567891", 5, 123456789, V::ok}, // below a nanosecond: dropped
        {"-1.25", -2, 750000000, V::ok},
        {"-3", -3, 0, V::ok},
        {"12.", 12, 0, V::ok},
        {"12.5x", 12, 500000000, V::trailing_junk},
        {"12x", 12, 0, V::trailing_junk},
        {"x", 0, 0, V::not_a_number},
        {"", 0, 0, V::not_a_number},
        {"99999999999999999999", INT64_MAX, 0, V::overflow},
        {"-99999999999999999999.5", INT64_MIN, 500000000, V::overflow},
    };
    // In the last row the seconds are already clamped to INT64_MIN, so they cannot be lowered
    // again for the fraction; the nanoseconds still come out as 500000000.
    for (const Case &c : cases) {
        parsed_time t = parse_decimal_time(c.text);
        EXPECT_EQ(t.seconds, c.seconds) << c.text;
        EXPECT_EQ(t.nanoseconds, c.nanoseconds) << c.text;
        EXPECT_EQ(t.verdict, c.verdict) << c.text;
    }
}

} // namespace
