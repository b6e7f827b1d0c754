// The uuencode text codec: bytes in groups of three as four characters of
// six bits each, lines of up to 45 bytes behind a length character. Shared
// by the writers that produce uuencoded text and by what decodes it.
#ifndef RAVLO_UU_CODEC_H_INCLUDED
#define RAVLO_UU_CODEC_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ravlo_uu {

// What encoders put on one line, and the longest line that makes: the
// length character, 60 characters of data and the line feed.
constexpr size_t LINE_BYTES = 45;
constexpr size_t MAX_LINE_CHARS = 1 + LINE_BYTES / 3 * 4 + 1;

// Six bits as a character: value + 32, except 0, which is the backquote
// (a space at the end of a line did not survive mail).
constexpr char encode_char(unsigned value)
{
    value &= 0x3f;
    return value == 0 ? '`' : static_cast<char>(value + 32);
}
// The reverse, for the backquote and the space alike.
constexpr unsigned decode_value(char c) { return (static_cast<unsigned char>(c) - 0x20) & 0x3f; }

// Characters of data that encode `n` bytes: a short last group is written
// whole, completed with zero bytes.
constexpr size_t encoded_chars(size_t n) { return (n + 2) / 3 * 4; }
// The fewest characters a decoder needs to recover `n` bytes: a short last
// group of one or two bytes needs two or three.
constexpr size_t needed_chars(size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// One line for `n` bytes (at most LINE_BYTES): the length character, the
// groups and a line feed, into `out`, which has room for MAX_LINE_CHARS.
// Returns the characters written.
inline size_t encode_line(const unsigned char *bytes, size_t n, char *out)
{
    char *p = out;
    *p++ = encode_char(static_cast<unsigned>(n));
    for (size_t i = 0; i < n; i += 3) {
        unsigned b0 = bytes[i];
        unsigned b1 = i + 1 < n ? bytes[i + 1] : 0;
        unsigned b2 = i + 2 < n ? bytes[i + 2] : 0;
        *p++ = encode_char(b0 >> 2);
        *p++ = encode_char((b0 << 4) | (b1 >> 4));
        *p++ = encode_char((b1 << 2) | (b2 >> 6));
        *p++ = encode_char(b2);
    }
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

// Decodes the data of one line (without its line end) and appends the
// bytes to `out`. False when the line is shorter than its length character
// says; a line of length 0 (the backquote line) decodes to nothing.
inline bool decode_line(std::string_view line, std::string &out)
{
    if (line.empty())
        return false;
    size_t n = decode_value(line[0]);
    if (line.size() - 1 < needed_chars(n))
        return false;
    const char *p = line.data() + 1;
    for (size_t done = 0; done < n; done += 3, p += 4) {
        unsigned c0 = decode_value(p[0]), c1 = decode_value(p[1]);
        out.push_back(static_cast<char>((c0 << 2) | (c1 >> 4)));
        if (done + 1 < n)
            out.push_back(static_cast<char>((c1 << 4) | (decode_value(p[2]) >> 2)));
        if (done + 2 < n)
            out.push_back(static_cast<char>((decode_value(p[2]) << 6) | decode_value(p[3])));
    }
    return true;
}

} // namespace ravlo_uu

#endif
