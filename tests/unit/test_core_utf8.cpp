// The Unicode codec: UTF-8 under each policy, the long forms, and UTF-16 in
// both byte orders with surrogate pairs.
#include <gtest/gtest.h>

#include <string>

#include "core/ravlo_utf8.h"

namespace {

// `utf8` is a std::string so that a row can contain a NUL, which then needs an explicit length.
// `valid` is the return value expected, and `wide` is compared whether the call succeeds or not.
struct DecodeCase {
    const char *what;
    std::string utf8;
    utf8_policy policy;
    bool valid;
    std::wstring wide; // what comes out (up to the failure when not substituting)
};

// The same bytes are tried under different policies to show where each draws the line. "\xc0\xaf"
// spells '/' (0x2f) in two bytes where one is enough: permissive takes it, strict does not. Strict
// also refuses surrogates and values above 0x10ffff, while permissive goes up to the four-byte
// limit 0x1fffff. Five and six bytes need UTF8_LONG_FORMS, which reaches 0x7fffffff.
TEST(Utf8, DecodingUnderEachPolicy)
{
    // In the substituted row, 0xc3 wants a continuation byte and 0x28 is none, so only 0xc3
    // becomes '?' and 0x28 is read again as '('. 0xff gives a second '?', hence "a?(?z", and the
    // result is still false. Values such as 0x200000 need a wchar_t of 32 bits.
    const DecodeCase cases[] = {
        {"ascii", "abc", UTF8_STRICT, true, L"abc"},
        {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", UTF8_STRICT, true,
         L"\u00e9\u20ac\U0001f600"},
        {"bad continuation", "a\xc3\x28", UTF8_STRICT, false, L"a"},
        {"cut off", "a\xe2\x82", UTF8_PERMISSIVE, false, L"a"},
        {"stray continuation", "\x80z", UTF8_PERMISSIVE, false, L""},
        {"overlong, permissive", "\xc0\xaf", UTF8_PERMISSIVE, true, L"/"},
        {"overlong, strict", "\xc0\xaf", UTF8_STRICT, false, L""},
        {"surrogate, permissive", "\xed\xa0\x80", UTF8_PERMISSIVE, true, std::wstring(1, 0xd800)},
        {"surrogate, strict", "\xed\xa0\x80", UTF8_STRICT, false, L""},
        {"beyond Unicode, permissive", "\xf7\xbf\xbf\xbf", UTF8_PERMISSIVE, true,
         std::wstring(1, 0x1fffff)},
        {"beyond Unicode, strict", "\xf4\x90\x80\x80", UTF8_STRICT, false, L""},
        {"five bytes without long forms", "\xf8\x88\x80\x80\x80", UTF8_PERMISSIVE, false, L""},
        {"five bytes", "\xf8\x88\x80\x80\x80", UTF8_LONG_FORMS, true, std::wstring(1, 0x200000)},
        {"six bytes", "\xfd\xbf\xbf\xbf\xbf\xbf", UTF8_LONG_FORMS, true,
         std::wstring(1, 0x7fffffff)},
        {"substituted", "a\xc3\x28\xffz", UTF8_SUBSTITUTE, false, L"a?(?z"},
        {"NUL is a character", std::string("a\0b", 3), UTF8_STRICT, true, std::wstring(L"a\0b", 3)},
    };
    for (const DecodeCase &c : cases) {
        // A new string for each row, because a failed decode leaves the characters before the
        // failure in it, such as L"a" for the cut-off text.
        std::wstring out;
        EXPECT_EQ(utf8_to_wide(c.utf8, out, c.policy), c.valid) << c.what;
        EXPECT_EQ(out, c.wide) << c.what;
    }
}

// Encoding does not stop at a bad character as decoding does: it writes '?' and goes on, and
// `clean` is then false, as in "a?b". A surrogate pair in the wide text is joined even when
// strict: 0xd83d and 0xde00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, one four-byte sequence.
TEST(Utf8, Encoding)
{
    struct Case {
        const char *what;
        std::wstring wide;
        utf8_policy policy;
        bool clean;
        std::string utf8;
    } cases[] = {
        {"largest Unicode", std::wstring(1, 0x10ffff), UTF8_STRICT, true, "\xf4\x8f\xbf\xbf"},
        {"pair from UTF-16", {wchar_t(0xd83d), wchar_t(0xde00)}, UTF8_STRICT, true,
         "\xf0\x9f\x98\x80"},
        {"lone surrogate, permissive", std::wstring(1, 0xd800), UTF8_PERMISSIVE, true,
         "\xed\xa0\x80"},
        {"lone surrogate, strict", std::wstring(1, 0xdc00), UTF8_STRICT, false, "?"},
        {"beyond four bytes", L"a" + std::wstring(1, 0x200000) + L"b", UTF8_PERMISSIVE, false,
         "a?b"},
        {"five bytes", std::wstring(1, 0x200000), UTF8_LONG_FORMS, true, "\xf8\x88\x80\x80\x80"},
        {"six bytes", std::wstring(1, 0x7fffffff), UTF8_LONG_FORMS, true,
         "\xfd\xbf\xbf\xbf\xbf\xbf"},
        {"beyond the long forms", std::wstring(1, wchar_t(-1)), UTF8_LONG_FORMS, false, "?"},
    };
    for (const Case &c : cases) {
        // Starts non-empty so that a function that overwrote its output instead of appending would
        // fail.
        std::string out = "x";
        EXPECT_EQ(wide_to_utf8(c.wide, out, c.policy), c.clean) << c.what;
        EXPECT_EQ(out, "x" + c.utf8) << c.what; // appended
    }
}

TEST(Utf8, RoundTripsEveryLength)
{
    // The values sit on both sides of each change of length: 0x7f and 0x80, 0x7ff and 0x800,
    // 0xffff and 0x10000, with 0x10ffff as the last one strict allows.
    for (char32_t c : {U'\x01', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000',
                       U'\U0010ffff'}) {
        std::string utf8;
        ASSERT_TRUE(wide_to_utf8(std::wstring(1, static_cast<wchar_t>(c)), utf8, UTF8_STRICT));
        std::wstring back;
        ASSERT_TRUE(utf8_to_wide(utf8, back, UTF8_STRICT));
        EXPECT_EQ(back, std::wstring(1, static_cast<wchar_t>(c)));
    }
}

TEST(Utf16, BothByteOrdersWithSurrogates)
{
    // "a", U+00E9, U+1F600 (a surrogate pair).
    const std::string be("\x00\x61\x00\xe9\xd8\x3d\xde\x00", 8);
    // Byte order swaps the two bytes within a unit, not the units: the high surrogate 0xd83d comes
    // first in both strings, as d8 3d in one and 3d d8 in the other. The length 8 is needed
    // because the text contains NULs.
    const std::string le("\x61\x00\xe9\x00\x3d\xd8\x00\xde", 8);
    const std::wstring wide = L"a\u00e9\U0001f600";
    const std::string utf8 = "a\xc3\xa9\xf0\x9f\x98\x80";

    // Each order is converted to and from both wide text and UTF-8, so the direct UTF-8 path must
    // agree with the wide one on the same bytes.
    for (auto [bytes, order] : {std::pair{be, utf16_order::big_endian},
                                std::pair{le, utf16_order::little_endian}}) {
        std::wstring w;
        EXPECT_TRUE(utf16_to_wide(bytes, order, w, UTF8_STRICT));
        EXPECT_EQ(w, wide);
        std::string u;
        EXPECT_TRUE(utf16_to_utf8(bytes, order, u, UTF8_STRICT));
        EXPECT_EQ(u, utf8);
        std::string back;
        EXPECT_TRUE(wide_to_utf16(wide, order, back, UTF8_STRICT));
        EXPECT_EQ(back, bytes);
        // Emptied so that the next comparison sees only what utf8_to_utf16 writes, not the bytes
        // left by wide_to_utf16.
        back.clear();
        EXPECT_TRUE(utf8_to_utf16(utf8, order, back, UTF8_STRICT));
        EXPECT_EQ(back, bytes);
    }
}

// A unit needs two bytes, so the third byte of 00 61 00 is an error after 'a', or one '?' when
// substituting. A high surrogate followed by 'a' fails at once when strict; permissive keeps
// 0xd83d and still reads the 'a' as a character of its own. The last row sets the policy by hand
// to combine substitution with strictness, so the lone surrogate becomes '?' instead of ending the
// text.
TEST(Utf16, DamagedInput)
{
    struct Case {
        const char *what;
        std::string bytes;
        utf8_policy policy;
        bool valid;
        std::wstring wide;
    } cases[] = {
        {"odd last byte", std::string("\x00\x61\x00", 3), UTF8_STRICT, false, L"a"},
        {"odd last byte, substituted", std::string("\x00\x61\x00", 3), UTF8_SUBSTITUTE, false,
         L"a?"},
        {"lone high surrogate, strict", std::string("\xd8\x3d\x00\x61", 4), UTF8_STRICT, false, L""},
        {"lone high surrogate, kept", std::string("\xd8\x3d\x00\x61", 4), UTF8_PERMISSIVE, true,
         {wchar_t(0xd83d), L'a'}},
        {"lone low surrogate, substituted", std::string("\xde\x00\x00\x61", 4),
         utf8_policy{.substitute = true, .long_forms = false, .strict = true}, false, L"?a"},
    };
    for (const Case &c : cases) {
        std::wstring out;
        EXPECT_EQ(utf16_to_wide(c.bytes, utf16_order::big_endian, out, c.policy), c.valid)
            << c.what;
        EXPECT_EQ(out, c.wide) << c.what;
    }
    // Values beyond Unicode have no UTF-16 form.
    std::string out;
    // A surrogate pair reaches no further than 0x10ffff, so even the permissive policy cannot
    // write 0x110000. It becomes '?' as a whole big-endian unit, 00 3f, and the result is false.
    EXPECT_FALSE(wide_to_utf16(std::wstring(1, 0x110000), utf16_order::big_endian, out,
                               UTF8_PERMISSIVE));
    EXPECT_EQ(out, std::string("\x00?", 2));
}

} // namespace
