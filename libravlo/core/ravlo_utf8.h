// The library's one Unicode codec: UTF-8 to and from wide characters and
// UTF-16 (either byte order, with surrogate pairs), under a policy that says
// what counts as valid and what happens to what is not.
#ifndef RAVLO_UTF8_H_INCLUDED
#define RAVLO_UTF8_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct utf8_policy {
    // An invalid sequence (or a value that cannot be encoded) becomes '?'
    // and the conversion goes on; without it decoding stops there. Encoding
    // always writes '?' for what it cannot encode.
    bool substitute;
    // The 5- and 6-byte forms of the first UTF-8 definition (RFC 2279),
    // values up to 0x7FFFFFFF, are accepted and produced. Without them the
    // longest form has 4 bytes (values up to 0x1FFFFF).
    bool long_forms;
    // Overlong forms, surrogate values and values beyond U+10FFFF are
    // invalid (in UTF-16: unpaired surrogates too).
    bool strict;
};

// Exactly Unicode.
inline constexpr utf8_policy UTF8_STRICT{false, false, true};
// The entry's text fields: any 1- to 4-byte form, as old writers made them.
inline constexpr utf8_policy UTF8_PERMISSIVE{false, false, false};
// Texts that must come through whole (pax ACL texts): damage becomes '?'.
inline constexpr utf8_policy UTF8_SUBSTITUTE{true, false, false};
// What pax headers carry: values beyond Unicode in the long forms.
inline constexpr utf8_policy UTF8_LONG_FORMS{false, true, false};

// One character at the start of `s`.
struct utf8_char {
    char32_t value;
    uint8_t length; // bytes it took; 1 for an invalid sequence (its first byte)
    bool valid;
};
utf8_char utf8_decode_char(std::string_view s, utf8_policy policy);

// The UTF-8 form of one value into `out` (room for 6 bytes): its length,
// or 0 when the policy has no form for it.
size_t utf8_encode_char(char32_t value, char *out, utf8_policy policy);

// Whole texts, appended to `out`. The result is false when the text was not
// valid under the policy: decoding then stops at the bad sequence unless the
// policy substitutes; encoding substitutes '?'. A wide text may hold UTF-16
// surrogate pairs (as names from UTF-16 sources do); each pair is one value.
bool utf8_to_wide(std::string_view utf8, std::wstring &out, utf8_policy policy);
bool wide_to_utf8(std::wstring_view wide, std::string &out, utf8_policy policy);

enum class utf16_order : uint8_t { big_endian, little_endian };

// UTF-16 bytes (Joliet names are big-endian, zip's and Windows' little);
// an odd last byte is invalid.
bool utf16_to_wide(std::string_view bytes, utf16_order order, std::wstring &out,
                   utf8_policy policy);
bool utf16_to_utf8(std::string_view bytes, utf16_order order, std::string &out,
                   utf8_policy policy);
// Values beyond U+FFFF become surrogate pairs; values beyond U+10FFFF and
// unpaired surrogates under a strict policy become '?' (result false).
bool wide_to_utf16(std::wstring_view wide, utf16_order order, std::string &out,
                   utf8_policy policy);
bool utf8_to_utf16(std::string_view utf8, utf16_order order, std::string &out,
                   utf8_policy policy);

#endif
