// File flags of an entry and their text form ("nodump,uchg" and the like).
//
// The flag words are platform-specific; this platform has none, so the table
// holds only its terminator: every word is unrecognised and bits produce no
// text. A port with file flags fills in rows; each row's name is spelled with
// the leading "no" and the word without it sets the row's bits.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/ravlo_entry_private.h"
#include "core/ravlo_private.h"

namespace {

// Translates flag words to a pair of bit masks, one of flags to set and one to clear, and back, by
// scanning a single table. The narrow and wide parsers share one template, so they follow the same
// rules. An entry holds both masks and text: storing text parses it into the masks, storing masks
// drops the text, and reading the text builds it from the masks only when none is stored.
struct fflag_row {
    const char *name;
    const wchar_t *wide_name;
    unsigned long set_bits;
    unsigned long clear_bits;
};

// Both scans stop at the null name, so that row must stay last.
constexpr fflag_row flags[] = {
    {nullptr, nullptr, 0, 0},
};

template <typename Char> bool is_flag_separator(Char c)
{
    return c == Char('\t') || c == Char(' ') || c == Char(',');
}

// The character type picks the spelling at compile time, so a row needs both names filled in with
// the same word.
template <typename Char> const Char *row_name(const fflag_row &row);
template <> const char *row_name<char>(const fflag_row &row) { return row.name; }
template <> const wchar_t *row_name<wchar_t>(const fflag_row &row) { return row.wide_name; }

template <typename Char> size_t text_length(const Char *s)
{
    size_t n = 0;
    while (s[n] != Char('\0'))
        ++n;
    return n;
}

// Whether the word equals the leading characters of `name`.
template <typename Char> bool word_begins(const Char *word, size_t length, const Char *name)
{
    // This check keeps the comparison inside the name. A shorter word matches as an abbreviation,
    // so the first fitting row in table order wins.
    if (text_length(name) < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (word[i] != name[i])
            return false;
    return true;
}

template <typename Char>
const Char *text_to_fflags(const Char *text, unsigned long *set_out, unsigned long *clear_out)
{
    unsigned long set = 0, clear = 0;
    const Char *failed = nullptr;
    const Char *p = text;
    while (*p != Char('\0')) {
        while (is_flag_separator(*p))
            ++p;
        if (*p == Char('\0'))
            break;
        const Char *word = p;
        while (*p != Char('\0') && !is_flag_separator(*p))
            ++p;
        size_t length = static_cast<size_t>(p - word);

        bool known = false;
        for (const fflag_row *row = flags; row->name != nullptr; ++row) {
            const Char *name = row_name<Char>(*row);
            if (word_begins(word, length, name)) {
                // The full name carries the "no", so the masks swap roles: a row with set bits 4
                // and clear bits 0 adds 4 to the clear mask.
                set |= row->clear_bits;
                clear |= row->set_bits;
                known = true;
                break;
            }
            // Skipping two characters drops the "no"; each name must therefore be at least that
            // long.
            if (word_begins(word, length, name + 2)) {
                set |= row->set_bits;
                clear |= row->clear_bits;
                known = true;
                break;
            }
        }
        // Only the first unknown word is remembered, as a pointer into the caller's text, and
        // parsing goes on so that later words still count. Null means every word was recognised.
        if (!known && failed == nullptr)
            failed = word;
    }
    if (set_out != nullptr)
        *set_out = set;
    if (clear_out != nullptr)
        *clear_out = clear;
    return failed;
}

} // namespace

const char *ae_strtofflags(const char *text, unsigned long *set, unsigned long *clear)
{
    return text_to_fflags(text, set, clear);
}

const wchar_t *ae_wcstofflags(const wchar_t *text, unsigned long *set, unsigned long *clear)
{
    return text_to_fflags(text, set, clear);
}

char *ae_fflagstostr(unsigned long set, unsigned long clear)
{
    ravlo_string_owner text;
    for (const fflag_row *row = flags; row->name != nullptr; ++row) {
        const char *word = nullptr;
        if ((set & row->set_bits) || (clear & row->clear_bits))
            word = row->name + 2;
        else if ((set & row->clear_bits) || (clear & row->set_bits))
            word = row->name;
        else
            continue;
        // Bits already named are removed from both masks, so a later row with the same bits does
        // not name them again.
        set &= ~(row->set_bits | row->clear_bits);
        clear &= ~(row->set_bits | row->clear_bits);
        if (ravlo_string_length(text.get()) > 0)
            __ravlo_strappend_char(text.get(), ',');
        ravlo_string_append_text(text.get(), word);
    }
    // Null stands for no text at all; otherwise the caller owns the copy and must free() it.
    if (ravlo_string_length(text.get()) == 0)
        return nullptr;
    return strdup(text.c_str());
}

void ravlo_entry_fflags(struct ravlo_entry *entry, unsigned long *set, unsigned long *clear)
{
    *set = entry->fflags_set;
    *clear = entry->fflags_clear;
}

void ravlo_entry_set_fflags(struct ravlo_entry *entry, unsigned long set, unsigned long clear)
{
    // Stored text would otherwise win over the new masks in ravlo_entry_fflags_text.
    aes_copy_mbs(&entry->fflags_text, nullptr);
    entry->fflags_set = set;
    entry->fflags_clear = clear;
}

// The text is kept as given, unknown words included, and the result points into the argument, not
// into the stored copy. Null text clears both masks.
const char *ravlo_entry_copy_fflags_text(struct ravlo_entry *entry, const char *text)
{
    aes_copy_mbs(&entry->fflags_text, text);
    if (text == nullptr) {
        entry->fflags_set = entry->fflags_clear = 0;
        return nullptr;
    }
    return ae_strtofflags(text, &entry->fflags_set, &entry->fflags_clear);
}

const wchar_t *ravlo_entry_copy_fflags_text_w(struct ravlo_entry *entry, const wchar_t *text)
{
    aes_copy_wcs(&entry->fflags_text, text);
    if (text == nullptr) {
        entry->fflags_set = entry->fflags_clear = 0;
        return nullptr;
    }
    return ae_wcstofflags(text, &entry->fflags_set, &entry->fflags_clear);
}

const char *ravlo_entry_fflags_text(struct ravlo_entry *entry)
{
    // Text given by a caller is preferred, since it may hold words that the masks cannot express.
    const char *stored = aes_get_mbs(&entry->fflags_text);
    if (stored != nullptr)
        return stored;
    if (entry->fflags_set == 0 && entry->fflags_clear == 0)
        return nullptr;
    char *text = ae_fflagstostr(entry->fflags_set, entry->fflags_clear);
    if (text == nullptr)
        return nullptr;
    // The built text is stored in the entry so later calls find it, and the result comes from that
    // storage, not from the temporary freed here.
    aes_copy_mbs(&entry->fflags_text, text);
    free(text);
    return aes_get_mbs(&entry->fflags_text);
}
