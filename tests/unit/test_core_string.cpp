// ravlo_string growth, appends, conversions and the formatter.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlo_private.h"
#include "core/ravlo_string.h"

namespace {

std::string text_of(const ravlo_string &s) { return std::string(s.s, s.length); }

// Appends are amortised: a string grown a byte at a time reallocates a few
// dozen times, not once per byte, always has room for its terminator, and
// keeps every byte.
TEST(StringGrowth, AppendsAreAmortised)
{
    ravlo_string_owner o;
    size_t growths = 0;
    size_t last = 0;
    std::string expected;
    for (size_t i = 0; i < 100000; ++i) {
        char c = static_cast<char>('a' + i % 26);
        __ravlo_strappend_char(o.get(), c);
        expected += c;
        ASSERT_GE(o.str.buffer_length, o.str.length + 1);
        if (o.str.buffer_length != last) {
            ++growths;
            last = o.str.buffer_length;
        }
    }
    EXPECT_LT(growths, 40u);
    EXPECT_EQ(text_of(o.str), expected);
    EXPECT_EQ(o.str.s[o.str.length], '\0');
}

TEST(StringAppend, StrncatLimitsAndCopies)
{
    ravlo_string_owner o;
    __ravlo_strncat(o.get(), "abc", 100);
    EXPECT_EQ(text_of(o.str), "abc");
    __ravlo_strncat(o.get(), "def", 0);
    EXPECT_EQ(text_of(o.str), "abc");
    EXPECT_EQ(o.str.s[3], '\0');
    __ravlo_strncat(o.get(), "defgh", 2);
    EXPECT_EQ(text_of(o.str), "abcde");

    ravlo_string_owner empty;
    __ravlo_string_copy(o.get(), empty.get());
    EXPECT_EQ(o.str.length, 0u);

    ravlo_string_owner other;
    ravlo_string_set_text(other.get(), "xyz");
    __ravlo_string_concat(o.get(), other.get());
    __ravlo_string_concat(o.get(), empty.get());
    EXPECT_EQ(text_of(o.str), "xyz");

    // Explicit lengths may carry NUL bytes.
    __ravlo_string_append(o.get(), "\0q", 2);
    EXPECT_EQ(o.str.length, 5u);
}

std::string utf8_of(const std::wstring &w, bool *ok)
{
    ravlo_string_owner o;
    *ok = __ravlo_strappend_w_utf8(o.get(), w.c_str()) != nullptr;
    return std::string(o.c_str(), o.str.length);
}

TEST(StringConversion, WideToUtf8)
{
    bool ok;
    EXPECT_EQ(utf8_of(L"A\u00e9\u20ac", &ok), "A\xc3\xa9\xe2\x82\xac");
    EXPECT_TRUE(ok);
    EXPECT_EQ(utf8_of(std::wstring(1, static_cast<wchar_t>(0x10ffff)), &ok), "\xf4\x8f\xbf\xbf");
    EXPECT_TRUE(ok);
    std::wstring pair = {static_cast<wchar_t>(0xd83d), static_cast<wchar_t>(0xde00)};
    EXPECT_EQ(utf8_of(pair, &ok), "\xf0\x9f\x98\x80");
    EXPECT_TRUE(ok);
    std::wstring big = {L'a', static_cast<wchar_t>(0x200000), L'b'};
    EXPECT_EQ(utf8_of(big, &ok), "a?b");
    EXPECT_FALSE(ok);
    // Long texts cross the 256-byte conversion buffer.
    std::wstring longw(1000, static_cast<wchar_t>(0x20ac));
    EXPECT_EQ(utf8_of(longw, &ok).size(), 3000u);
}

TEST(StringConversion, Utf8ToWide)
{
    ravlo_string_owner o;
    ravlo_string_set_text(o.get(), "\xe2\x82\xac" "a");
    wchar_t *w = __ravlo_string_utf8_w(o.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(w[0]), 0x20acu);
    EXPECT_EQ(w[1], L'a');
    EXPECT_EQ(w[2], L'\0');
    free(w);

    for (const char *bad : {"\xc3\x28", "\xff", "\xe2\x82", "ok\x80"}) {
        ravlo_string_set_text(o.get(), bad);
        EXPECT_EQ(__ravlo_string_utf8_w(o.get()), nullptr) << bad;
    }
}

TEST(StringConversion, WideToLocaleMultibyte)
{
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    ravlo_string_owner o;
    EXPECT_NE(__ravlo_strappend_w_mbs(o.get(), L"caf\u00e9"), nullptr);
    EXPECT_EQ(std::string(o.c_str()), "caf\xc3\xa9");
    setlocale(LC_ALL, "C");
    ravlo_string_owner c;
    // Plain ASCII always converts; a character the locale cannot hold fails.
    EXPECT_NE(__ravlo_strappend_w_mbs(c.get(), L"plain"), nullptr);
    if (MB_CUR_MAX == 1) {
        EXPECT_EQ(__ravlo_strappend_w_mbs(c.get(), L"\u20ac"), nullptr);
    }
}

std::string format(const char *fmt, ...)
{
    ravlo_string_owner o;
    va_list ap;
    va_start(ap, fmt);
    __ravlo_string_vsprintf(o.get(), fmt, ap);
    va_end(ap);
    return o.c_str();
}

// The formatter is called with non-literal formats on purpose here.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

TEST(Formatter, Conversions)
{
    EXPECT_EQ(format("%d", -5), "-5");
    EXPECT_EQ(format("%d", 0), "0");
    EXPECT_EQ(format("%jd", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(format("%jd", INT64_MAX), "9223372036854775807");
    EXPECT_EQ(format("%ju", UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(format("%ld", LONG_MIN), "-9223372036854775808");
    EXPECT_EQ(format("%lu", ULONG_MAX), "18446744073709551615");
    EXPECT_EQ(format("%u", 4294967295u), "4294967295");
    EXPECT_EQ(format("%o", 8), "10");
    EXPECT_EQ(format("%X", 255), "ff");
    EXPECT_EQ(format("%x", 0xabcu), "abc");
    EXPECT_EQ(format("%c%s%%", 'a', "bc"), "abc%");
    EXPECT_EQ(format("[%q]"), "[%q]");
    EXPECT_EQ(format("[%lq]"), "[%lq]");
    EXPECT_EQ(format("%5d|%d", 7), "%5d|7");
    EXPECT_EQ(format("%d %s", INT32_MIN, "end"), "-2147483648 end");
}

TEST(Formatter, NullFormatLeavesEmptyText)
{
    EXPECT_EQ(format(nullptr), "");
}

// A missing format appends nothing; it must not cut the text that is
// already there (a NUL at the start would leave `length` naming bytes that
// no longer read as the text).
TEST(Formatter, NullFormatKeepsExistingText)
{
    ravlo_string_owner o;
    ravlo_string_set_text(o.get(), "abc");
    __ravlo_string_sprintf(o.get(), nullptr);
    EXPECT_EQ(o.str.length, 3u);
    EXPECT_STREQ(o.c_str(), "abc");
    __ravlo_string_sprintf(o.get(), "%d", 4);
    EXPECT_STREQ(o.c_str(), "abc4");
}

} // namespace
