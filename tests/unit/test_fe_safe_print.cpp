// Escaped printing of the front ends: control characters, backslashes and
// bytes the locale cannot decode become escapes; printable text, including
// the locale's multibyte characters, passes unchanged.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libravlo_fe/ravfe.h"

namespace {

std::string printed(const std::string &text)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    ravfe_safe_fprintf(f, "%s", text.c_str());
    std::fclose(f);
    std::string out(buffer, size);
    std::free(buffer);
    return out;
}

class Locale {
public:
    explicit Locale(const char *name) : ok_(std::setlocale(LC_ALL, name) != nullptr) {}
    ~Locale() { std::setlocale(LC_ALL, "C"); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

struct Case {
    const char *locale;
    std::string text, shown;
};

TEST(SafePrint, EscapesWhatTheLocaleCannotShow)
{
    const Case cases[] = {
        {"C", "plain name.txt", "plain name.txt"},
        {"C", "", ""},
        {"C", "a\nb", "a\\nb"},
        {"C", "back\\slash", "back\\\\slash"},
        {"C", "\x7f", "\\177"},
        {"C", "\x1b[31mred", "\\033[31mred"},
        {"C", "\a\b\t\v\f\r", "\\a\\b\\t\\v\\f\\r"},
        // The C locale has no multibyte characters.
        {"C", "caf\xc3\xa9", "caf\\303\\251"},
        {"C.UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
        // U+0085 (NEXT LINE) decodes but is not printable: both bytes escaped.
        {"C.UTF-8", "x\xc2\x85y", "x\\302\\205y"},
        // After the invalid byte, even valid characters are escaped bytewise.
        {"C.UTF-8", "\xc3\xa9\xff\xc3\xa9z", "\xc3\xa9\\377\\303\\251z"},
        // A character cut short at the end of the text.
        {"C.UTF-8", "ab\xe2\x82", "ab\\342\\202"},
    };
    for (const Case &c : cases) {
        Locale locale(c.locale);
        if (!locale.ok())
            continue; // no UTF-8 locale on this machine
        EXPECT_EQ(printed(c.text), c.shown) << c.locale << ": " << c.text;
    }
}

TEST(SafePrint, LongTextIsPrintedWhole)
{
    Locale c("C");
    std::string longer(10000, 'L');
    longer[9000] = '\n';
    EXPECT_EQ(printed(longer), longer.substr(0, 9000) + "\\n" + longer.substr(9001));
    // Every byte quadruples, across several output pieces.
    std::string hostile(3000, '\x01');
    std::string escaped;
    for (int i = 0; i < 3000; ++i)
        escaped += "\\001";
    EXPECT_EQ(printed(hostile), escaped);
}

} // namespace
