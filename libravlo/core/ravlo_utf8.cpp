// UTF-8 and UTF-16 decoding and encoding under a policy (ravlo_utf8.h).
#include "core/ravlo_utf8.h"

namespace {

constexpr char32_t SUBSTITUTE = U'?';

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
// Each half carries ten bits of the value less 0x10000: D83D and DE00 give 0x10000 + 0xF400 +
// 0x200 = 0x1F600.
char32_t combine(char32_t high, char32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

char32_t largest_value(utf8_policy policy)
{
    // Strict stops at the end of Unicode. Otherwise the limit is what the longest allowed form can
    // carry: 31 bits in six bytes, or 21 bits in four.
    if (policy.strict)
        return 0x10FFFF;
    return policy.long_forms ? 0x7FFFFFFF : 0x1FFFFF;
}

// The smallest value each length may carry; anything less is overlong.
constexpr char32_t SMALLEST_OF_LENGTH[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

// A value taken from wide text: surrogate pairs of UTF-16 sources become
// one value. Advances `i` past what it used.
char32_t next_wide_value(std::wstring_view wide, size_t &i)
{
    char32_t c = static_cast<uint32_t>(wide[i++]);
    if (is_high_surrogate(c) && i < wide.size()) {
        char32_t low = static_cast<uint32_t>(wide[i]);
        // A high surrogate without its partner is returned alone and the following unit is left
        // for the next call, so nothing is swallowed. The encoder's policy then decides whether
        // the lone half is acceptable.
        if (is_low_surrogate(low)) {
            ++i;
            c = combine(c, low);
        }
    }
    return c;
}

// Decodes with `next` (which yields utf8_char-like results for the rest of
// the input) into wide characters.
template <typename Next>
bool decode_all(Next next, std::wstring &out, utf8_policy policy)
{
    bool clean = true;
    utf8_char c;
    while (next(c)) {
        if (!c.valid) {
            clean = false;
            // Without substitution decoding stops here, and `out` keeps what was decoded before
            // the bad input. With it, the text is completed but the result is still false.
            if (!policy.substitute)
                return false;
            out += static_cast<wchar_t>(SUBSTITUTE);
            continue;
        }
        out += static_cast<wchar_t>(c.value);
    }
    return clean;
}

} // namespace

utf8_char utf8_decode_char(std::string_view s, utf8_policy policy)
{
    // Invalid input counts as one byte long, so a caller that skips `length` bytes still advances
    // and tries again at the next byte. A three-byte form cut to E2 82 is thus reported as two
    // invalid characters. Empty input gives the same result, so callers must test for the end
    // themselves.
    const utf8_char invalid{0, 1, false};
    if (s.empty())
        return invalid;
    const auto lead = static_cast<unsigned char>(s[0]);
    size_t length;
    char32_t value;
    if (lead < 0x80) {
        return {lead, 1, true};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else if (policy.long_forms && (lead & 0xFC) == 0xF8) {
        length = 5;
        value = lead & 0x03;
    } else if (policy.long_forms && (lead & 0xFE) == 0xFC) {
        length = 6;
        value = lead & 0x01;
    } else {
        return invalid; // a continuation byte, or a lead the policy has no form for
    }
    if (s.size() < length)
        return invalid;
    for (size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80)
            return invalid;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    // Overlong forms and surrogates are refused only under a strict policy. C0 80, for example,
    // decodes to 0 otherwise, but is below the two-byte minimum of 0x80 here.
    if (policy.strict &&
        (value < SMALLEST_OF_LENGTH[length] || is_surrogate(value) || value > 0x10FFFF))
        return invalid;
    return {value, static_cast<uint8_t>(length), true};
}

// Returns the number of bytes written, or 0 with `out` untouched when the policy has no form for
// the value. No terminator is added, and `out` needs room for six bytes when long forms are
// allowed.
size_t utf8_encode_char(char32_t c, char *out, utf8_policy policy)
{
    if (c > largest_value(policy) || (policy.strict && is_surrogate(c)))
        return 0;
    auto *p = reinterpret_cast<unsigned char *>(out);
    if (c <= 0x7F) {
        p[0] = static_cast<unsigned char>(c);
        return 1;
    }
    size_t length = c <= 0x7FF ? 2 : c <= 0xFFFF ? 3 : c <= 0x1FFFFF ? 4 : c <= 0x3FFFFFF ? 5 : 6;
    static constexpr unsigned char LEAD[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Filling from the last byte backwards leaves only the lead byte's bits in `c`: 0x20AC stores
    // AC, then 82, and the remaining 2 joins E0 to make E2.
    for (size_t i = length - 1; i > 0; --i) {
        p[i] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        c >>= 6;
    }
    p[0] = static_cast<unsigned char>(LEAD[length] | c);
    return length;
}

bool utf8_to_wide(std::string_view utf8, std::wstring &out, utf8_policy policy)
{
    size_t i = 0;
    return decode_all(
        [&](utf8_char &c) {
            if (i >= utf8.size())
                return false;
            c = utf8_decode_char(utf8.substr(i), policy);
            i += c.length;
            return true;
        },
        out, policy);
}

bool wide_to_utf8(std::wstring_view wide, std::string &out, utf8_policy policy)
{
    bool clean = true;
    // Six bytes is the longest form the encoder can produce.
    char buffer[6];
    for (size_t i = 0; i < wide.size();) {
        size_t n = utf8_encode_char(next_wide_value(wide, i), buffer, policy);
        // Unlike decoding, this substitutes whatever `policy.substitute` says, so `out` receives
        // the complete text and only the result tells that something was replaced.
        if (n == 0) {
            clean = false;
            buffer[0] = static_cast<char>(SUBSTITUTE);
            n = 1;
        }
        out.append(buffer, n);
    }
    return clean;
}

namespace {

// One UTF-16 unit at byte `i`.
char32_t utf16_unit(std::string_view bytes, size_t i, utf16_order order)
{
    // The caller must have checked that two bytes remain at `i`.
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    return order == utf16_order::big_endian ? (char32_t{b0} << 8) | b1 : (char32_t{b1} << 8) | b0;
}

// The next value of UTF-16 text, as a decoded character.
bool next_utf16(std::string_view bytes, size_t &i, utf16_order order, utf8_policy policy,
                utf8_char &c)
{
    if (i >= bytes.size())
        return false;
    // An odd byte at the end is consumed and reported as one invalid character, so the next call
    // finds the end.
    if (bytes.size() - i < 2) {
        i = bytes.size();
        c = {0, 1, false};
        return true;
    }
    char32_t unit = utf16_unit(bytes, i, order);
    i += 2;
    if (is_high_surrogate(unit) && bytes.size() - i >= 2) {
        char32_t low = utf16_unit(bytes, i, order);
        // `i` moves past the second unit only when it completes a pair. Otherwise that unit is
        // read again as a character of its own.
        if (is_low_surrogate(low)) {
            i += 2;
            c = {combine(unit, low), 4, true};
            return true;
        }
    }
    // A lone surrogate passes through unless the policy is strict.
    c = {unit, 2, !(policy.strict && is_surrogate(unit))};
    return true;
}

void put_utf16_unit(std::string &out, char32_t unit, utf16_order order)
{
    const auto high = static_cast<char>(unit >> 8);
    const auto low = static_cast<char>(unit & 0xFF);
    if (order == utf16_order::big_endian) {
        out += high;
        out += low;
    } else {
        out += low;
        out += high;
    }
}

// Appends one value as UTF-16; false (and '?') when it has no UTF-16 form.
bool put_utf16(std::string &out, char32_t c, utf16_order order, utf8_policy policy)
{
    // Surrogate pairs reach no further than 0x10FFFF, so larger values are replaced under every
    // policy.
    if (c > 0x10FFFF || (policy.strict && is_surrogate(c))) {
        put_utf16_unit(out, SUBSTITUTE, order);
        return false;
    }
    if (c >= 0x10000) {
        // The reverse of `combine`: 0x1F600 becomes 0xF600, whose top bits 0x3D give D83D and
        // whose low ten bits 0x200 give DE00.
        c -= 0x10000;
        put_utf16_unit(out, 0xD800 + (c >> 10), order);
        put_utf16_unit(out, 0xDC00 + (c & 0x3FF), order);
    } else {
        put_utf16_unit(out, c, order);
    }
    return true;
}

} // namespace

bool utf16_to_wide(std::string_view bytes, utf16_order order, std::wstring &out,
                   utf8_policy policy)
{
    size_t i = 0;
    return decode_all([&](utf8_char &c) { return next_utf16(bytes, i, order, policy, c); }, out,
                      policy);
}

bool utf16_to_utf8(std::string_view bytes, utf16_order order, std::string &out,
                   utf8_policy policy)
{
    std::wstring wide;
    bool clean = utf16_to_wide(bytes, order, wide, policy);
    // Without substitution `wide` holds only the text before the bad input, so this returns before
    // `out` is touched.
    if (!clean && !policy.substitute)
        return false;
    // A '?' put in by the first step encodes without error in the second, so the first result has
    // to be combined in to report it.
    return wide_to_utf8(wide, out, policy) && clean;
}

bool wide_to_utf16(std::wstring_view wide, utf16_order order, std::string &out,
                   utf8_policy policy)
{
    bool clean = true;
    for (size_t i = 0; i < wide.size();)
        clean = put_utf16(out, next_wide_value(wide, i), order, policy) && clean;
    return clean;
}

bool utf8_to_utf16(std::string_view utf8, utf16_order order, std::string &out,
                   utf8_policy policy)
{
    std::wstring wide;
    bool clean = utf8_to_wide(utf8, wide, policy);
    // As in utf16_to_utf8, a refused input leaves `out` as it was.
    if (!clean && !policy.substitute)
        return false;
    return wide_to_utf16(wide, order, out, policy) && clean;
}
