// Printing text that came from an archive or a file system: what is not a
// printable character of the locale is shown as an escape, so a member name
// cannot move the cursor, change the terminal's state or forge a line of
// output. Both programs print through here, so their escapes agree.
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string_view>

#include "libravlo_fe/ravfe.h"

namespace {

// Text that formats into this much is escaped straight from the stack.
constexpr size_t format_buffer_size = 256;
// Escaped text is written out in pieces of about this size; the buffer has
// room for one more character's escapes (four bytes per byte) beyond it.
constexpr size_t flush_size = 4096;
constexpr size_t output_buffer_size = flush_size + 4 * MB_LEN_MAX;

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
    char out[output_buffer_size];
    size_t used = 0;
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
                    out[used++] = text[i];
                else
                    used += ravfe_expand_char(out, used, text[i]);
            }
            text.remove_prefix(n);
        } else {
            // After a byte that does not decode, the shift state is unknown:
            // everything after it is escaped byte by byte.
            decoding = false;
            used += ravfe_expand_char(out, used, text.front());
            text.remove_prefix(1);
        }
        if (used >= flush_size) {
            std::fwrite(out, 1, used, f);
            used = 0;
        }
    }
    std::fwrite(out, 1, used, f);
}

} // namespace

size_t ravfe_expand_char(char *buffer, size_t offset, char c)
{
    char *out = buffer + offset;
    auto byte = static_cast<unsigned char>(c);
    if (std::isprint(byte) && c != '\\') {
        *out = c;
        return 1;
    }
    *out++ = '\\';
    if (char letter = escape_letter(byte)) {
        *out = letter;
        return 2;
    }
    out[0] = static_cast<char>('0' + ((byte >> 6) & 7));
    out[1] = static_cast<char>('0' + ((byte >> 3) & 7));
    out[2] = static_cast<char>('0' + (byte & 7));
    return 4;
}

void ravfe_safe_vfprintf(FILE *f, const char *fmt, va_list ap)
{
    char small[format_buffer_size];
    va_list again;
    va_copy(again, ap); // a second formatting pass needs its own list
    int length = std::vsnprintf(small, sizeof small, fmt, ap);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        write_escaped(f, std::string_view(small, static_cast<size_t>(length)));
        return;
    }
    size_t size = static_cast<size_t>(length) + 1;
    char *text = static_cast<char *>(std::malloc(size));
    if (text == nullptr) {
        // Short of memory the message is cut rather than lost.
        va_end(again);
        write_escaped(f, std::string_view(small, sizeof small - 1));
        return;
    }
    std::vsnprintf(text, size, fmt, again);
    va_end(again);
    write_escaped(f, std::string_view(text, size - 1));
    std::free(text);
}

void ravfe_safe_fprintf(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ravfe_safe_vfprintf(f, fmt, ap);
    va_end(ap);
}

const char *ravfe_i64toa(int64_t n, char (&buffer)[ravfe_i64_text_size])
{
    char *p = buffer + ravfe_i64_text_size - 1;
    *p = '\0';
    // The magnitude in unsigned arithmetic, so the most negative value works.
    uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (n < 0)
        *--p = '-';
    return p;
}

std::string ravfe_escaped(const char *text)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    if (f == nullptr)
        return "?";
    ravfe_safe_fprintf(f, "%s", text != nullptr ? text : "");
    std::fclose(f);
    std::string out(buffer, size);
    std::free(buffer);
    return out;
}
