// The uuencode text codec: bytes in groups of three as four characters of
// six bits each, lines of up to 45 bytes behind a length character. Shared
// by the shar writer and the uudecode stage of the read chain.
#ifndef RAVLO_UU_CODEC_H_INCLUDED
#define RAVLO_UU_CODEC_H_INCLUDED

#include <cstddef>
#include <cstdint>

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
constexpr unsigned decode_value(unsigned char c) { return (c - 0x20u) & 0x3fu; }
// The characters of a line: the space to the backquote.
constexpr bool is_line_char(unsigned char c) { return c >= 0x20 && c <= 0x60; }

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

// The most bytes a length character can announce: room enough for `out`
// below.
constexpr size_t MAX_LINE_BYTES = 63;

// Decodes one line, `chars` characters without its line end, into `out`
// and sets `*produced`; a line of length 0 (the backquote line before
// "end") decodes to nothing. False when the line is shorter than its length
// character says or a character it needs is not one of the alphabet.
inline bool decode_line(const unsigned char *line, size_t chars, unsigned char *out,
                        size_t *produced)
{
    if (chars == 0 || !is_line_char(line[0]))
        return false;
    size_t left = decode_value(line[0]);
    if (chars - 1 < needed_chars(left))
        return false;
    const unsigned char *p = line + 1;
    unsigned char *o = out;
    for (; left > 0; p += 4) {
        size_t group = left < 3 ? left : 3;
        for (size_t i = 0; i <= group; ++i)
            if (!is_line_char(p[i]))
                return false;
        unsigned v0 = decode_value(p[0]), v1 = decode_value(p[1]);
        *o++ = static_cast<unsigned char>(v0 << 2 | v1 >> 4);
        if (group > 1) {
            unsigned v2 = decode_value(p[2]);
            *o++ = static_cast<unsigned char>(v1 << 4 | v2 >> 2);
            if (group > 2)
                *o++ = static_cast<unsigned char>(v2 << 6 | decode_value(p[3]));
        }
        left -= group;
    }
    *produced = static_cast<size_t>(o - out);
    return true;
}

} // namespace ravlo_uu

#endif
