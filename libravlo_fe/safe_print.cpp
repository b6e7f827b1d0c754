// Printing text that came from an archive or a file system: what is not a
// printable character of the locale is shown as an escape, so a member name
// cannot move the cursor, change the terminal's state or forge a line of
// output.
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>

#include "libravlo_fe/ravfe.h"

namespace {

// Escaped text is written out in pieces of about this size.
constexpr size_t flush_size = 4096;

char escape_letter(unsigned char byte)
{
    switch (byte) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    case '\\': return '\\';
    default: return 0;
    }
}

void append_escaped_byte(std::string &out, unsigned char byte)
{
    if (std::isprint(byte) && byte != '\\') {
        out += static_cast<char>(byte);
        return;
    }
    out += '\\';
    if (char letter = escape_letter(byte)) {
        out += letter;
        return;
    }
    out += static_cast<char>('0' + ((byte >> 6) & 7));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

bool plain_ascii(std::string_view text)
{
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || !std::isprint(byte) || c == '\\')
            return false;
    }
    return true;
}

void write_escaped(FILE *f, std::string_view text)
{
    if (plain_ascii(text)) {
        std::fwrite(text.data(), 1, text.size(), f);
        return;
    }
    std::string out;
    out.reserve(flush_size + 4 * MB_LEN_MAX);
    std::mbstate_t state{};
    bool decoding = true;
    while (!text.empty()) {
        wchar_t wc = 0;
        size_t n = decoding ? std::mbrtowc(&wc, text.data(), text.size(), &state)
                            : static_cast<size_t>(-1);
        if (n == 0)
            n = 1; // an embedded NUL, escaped like any control byte
        if (n <= text.size()) {
            bool printable = wc != L'\0' && std::iswprint(static_cast<wint_t>(wc)) && wc != L'\\';
            for (size_t i = 0; i < n; ++i) {
                if (printable)
                    out += text[i];
                else
                    append_escaped_byte(out, static_cast<unsigned char>(text[i]));
            }
            text.remove_prefix(n);
        } else {
            // After a byte that does not decode, the shift state is unknown:
            // everything after it is escaped byte by byte.
            decoding = false;
            append_escaped_byte(out, static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
        }
        if (out.size() >= flush_size) {
            std::fwrite(out.data(), 1, out.size(), f);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), f);
}

} // namespace

void ravfe_safe_fprintf(FILE *f, const char *fmt, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap); // a second formatting pass needs its own list
    int length = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        write_escaped(f, std::string_view(small, static_cast<size_t>(length)));
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, again);
    va_end(again);
    text.pop_back();
    write_escaped(f, text);
}
