// The mtree keyword lookups and the escape codec shared by the mtree reader
// and writer.
#include "core/ravlo_mtree_layout.h"

namespace ravlo_mtree {

// Looks up mtree keywords, maps type words to file types and back, and converts names and values
// to and from escaped text. The lookups scan the header's constant tables, so a returned row
// pointer stays valid for the whole run. quote emits only the octal form, while decode also takes
// other spellings, tested in a fixed order. Text without a NUL survives quote followed by decode
// unchanged.
const keyword_info *find_keyword(std::string_view name)
{
    for (const keyword_info &k : KEYWORDS)
        if (k.name == name)
            return &k;
    return nullptr;
}

mode_t type_from_word(std::string_view word)
{
    for (const type_word &t : TYPES)
        if (t.name == word)
            return t.type;
    return 0;
}

std::string_view word_from_type(mode_t type)
{
    for (const type_word &t : TYPES)
        if (t.type == type)
            return t.name;
    return "file";
}

namespace {

constexpr bool stays_as_is(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The gaps in these ranges are 0x23 '#', 0x3D '=' and 0x5C, the backslash.
    return c == 0x21 || c == 0x22 || (c >= 0x24 && c <= 0x2F) || (c >= 0x3A && c <= 0x3C) ||
           (c >= 0x3E && c <= 0x40) || c == 0x5B || (c >= 0x5D && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

constexpr bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Punctuation a backslash may escape in the forms other writers use.
constexpr bool is_punctuation(char c)
{
    return c > 0x20 && c < 0x7F && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') &&
           !(c >= 'A' && c <= 'Z');
}

// The mask maps 'A' (0x41) and 'a' (0x61) both to 0x01; '?' needs its own case because masking
// would give 0x1F, not DEL.
constexpr char control_of(char c) { return c == '?' ? '\177' : static_cast<char>(c & 0x1F); }

// The single control character of `\c`, or -1.
constexpr int simple_escape(char c)
{
    switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 's': return ' ';
    case 't': return '\t';
    case 'v': return '\v';
    case 'E': return '\033';
    case '\\': return '\\';
    default: return -1;
    }
}

} // namespace

void quote(std::string &out, std::string_view text)
{
    for (char ch : text) {
        // Unsigned, so that bytes from 0x80 shift to digits 2 and 3 instead of going negative:
        // 0xC3 becomes \303.
        auto c = static_cast<unsigned char>(ch);
        if (stays_as_is(c)) {
            out += ch;
        } else {
            out += '\\';
            out += static_cast<char>('0' + (c >> 6));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        }
    }
}

std::string decode(std::string_view text)
{
    std::string out;
    // Enough for the whole result, since no step writes more bytes than it reads.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // A backslash that ends the text has nothing to escape and is copied as it is.
        if (c != '\\' || i + 1 == text.size()) {
            if (c == '\0')
                break;
            out += c;
            ++i;
            continue;
        }
        std::string_view rest = text.substr(i + 1);
        char n = rest[0];
        // A first digit of at most 3 keeps the value within a byte (\377 is 255). This test
        // precedes the lone "\0" one.
        if (rest.size() >= 3 && n >= '0' && n <= '3' && is_octal(rest[1]) && is_octal(rest[2])) {
            int value = ((n - '0') << 6) | ((rest[1] - '0') << 3) | (rest[2] - '0');
            auto byte = static_cast<char>(value);
            if (byte == '\0')
                break;
            out += byte;
            i += 4;
        } else if (n == '0' && (rest.size() == 1 || !is_octal(rest[1]))) {
            break;
        } else if (int e = simple_escape(n); e >= 0) {
            out += static_cast<char>(e);
            i += 2;
        } else if (n == 'M' && rest.size() >= 3 && (rest[1] == '-' || rest[1] == '^')) {
            // \M-a gives 0x61 | 0x80 = 0xE1, and \M^A gives 0x01 | 0x80 = 0x81.
            char base = rest[1] == '-' ? rest[2] : control_of(rest[2]);
            out += static_cast<char>(static_cast<unsigned char>(base) | 0x80);
            i += 4;
        } else if (n == '^' && rest.size() >= 2) {
            out += control_of(rest[1]);
            i += 3;
        } else if (is_punctuation(n) && n != '^') {
            out += n;
            i += 2;
        } else {
            // Kept, and what follows is read as usual.
            out += '\\';
            // Steps over the backslash only, so "\q" stays "\q" and "\01" without a third octal
            // digit stays "\01".
            ++i;
        }
    }
    return out;
}

} // namespace ravlo_mtree
