// The base64 alphabet (standard, "+" and "/") and a decoder of whole texts,
// for the readers whose formats carry base64 fields (xar names).
#ifndef RAVLO_BASE64_H_INCLUDED
#define RAVLO_BASE64_H_INCLUDED

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ravlo_base64 {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of each character, -1 for those outside the alphabet
// (the "=" padding among them).
constexpr std::array<signed char, 256> make_values()
{
    std::array<signed char, 256> t{};
    for (auto &v : t)
        v = -1;
    for (size_t i = 0; i < ALPHABET.size(); ++i)
        t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
    return t;
}
inline constexpr std::array<signed char, 256> VALUES = make_values();

constexpr int value_of(char c) { return VALUES[static_cast<unsigned char>(c)]; }

// Appends the bytes of `text` to `out`: four characters give three bytes,
// a last group of two or three characters one or two. Decoding ends at the
// first character outside the alphabet, so "=" padding (or anything after
// it) ends the text. Returns the characters decoded.
inline size_t decode(std::string_view text, std::string &out)
{
    unsigned value = 0;
    int held = 0;
    size_t used = 0;
    for (; used < text.size(); ++used) {
        int v = value_of(text[used]);
        if (v < 0)
            break;
        value = value << 6 | static_cast<unsigned>(v);
        if (++held == 4) {
            out.push_back(static_cast<char>(value >> 16));
            out.push_back(static_cast<char>(value >> 8));
            out.push_back(static_cast<char>(value));
            value = 0;
            held = 0;
        }
    }
    // A lone character holds six bits: less than a byte.
    if (held >= 2)
        out.push_back(static_cast<char>(value >> (6 * held - 8)));
    if (held == 3)
        out.push_back(static_cast<char>(value >> 2));
    return used;
}

} // namespace ravlo_base64

#endif
