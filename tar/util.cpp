// Helpers that the read and write modes share: escaped printing of names,
// confirmation, the pending -C directory, editing member names before they
// are extracted or archived, decimal text and tar's path comparison.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <unistd.h>

#include "libravlo/ravlo_entry.h"
#include "libravlo_fe/ravfe.h"
#include "ravtape.h"

namespace {

// The escaped form of one multibyte character is at most four bytes for
// each of its bytes; the output buffer is flushed past this mark, so it
// needs room for one such character beyond it.
constexpr size_t flush_mark = 236;
constexpr size_t output_buffer_size = flush_mark + 4 * MB_LEN_MAX + 1;
constexpr size_t format_buffer_size = 256;

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equals_ignoring_case(char c, char upper) { return c == upper || c == upper - 'A' + 'a'; }

// Removes what would make a member name absolute: a device-namespace prefix,
// drive letters, leading separators and the "/.." that follow them. Sets
// *only_separators to false when anything but separators went.
const char *skip_absolute_prefix(const char *name, bool *only_separators)
{
    const char *p = name;
    *only_separators = true;
    if (is_separator(p[0]) && is_separator(p[1]) && (p[2] == '.' || p[2] == '?') &&
        is_separator(p[3])) {
        if (p[2] == '?' && equals_ignoring_case(p[4], 'U') && equals_ignoring_case(p[5], 'N') &&
            equals_ignoring_case(p[6], 'C') && is_separator(p[7]))
            p += 8;
        else
            p += 4;
        *only_separators = false;
    }
    for (;;) {
        const char *pass_start = p;
        if (is_ascii_letter(p[0]) && p[1] == ':') {
            p += 2;
            *only_separators = false;
        }
        while (is_separator(*p)) {
            if (p[1] == '.' && p[2] == '.' && is_separator(p[3])) {
                p += 3; // the second separator goes in the next round
                *only_separators = false;
            } else {
                ++p;
            }
        }
        if (p == pass_start)
            return p;
    }
}

void warn_leading_removal(ravtape *t, char first_byte, bool only_separators)
{
    if (t->warned_leading_slash)
        return;
    if (only_separators)
        ravfe_warnc(0, "Removing leading '%c' from member names", first_byte);
    else
        ravfe_warnc(0, "Removing leading drive letter from member names");
    t->warned_leading_slash = 1;
}

// Applies the substitutions to one link target; false when the entry is to
// be skipped.
bool substitute_link(ravtape *t, const char *target, std::string *replacement, bool *changed)
{
    char *result = nullptr;
    int r = apply_substitution(t, target, &result, 1);
    if (r < 0) {
        ravfe_warnc(0, "Invalid substitution, skipping entry");
        return false;
    }
    *changed = r == 1;
    if (r == 1) {
        *replacement = result;
        std::free(result);
    }
    return true;
}

} // namespace

size_t ravtape_expand_char(char *buffer, size_t offset, char c)
{
    char *out = buffer + offset;
    auto byte = static_cast<unsigned char>(c);
    if (std::isprint(byte) && c != '\\') {
        *out = c;
        return 1;
    }
    *out++ = '\\';
    char letter = 0;
    switch (c) {
    case '\a': letter = 'a'; break;
    case '\b': letter = 'b'; break;
    case '\t': letter = 't'; break;
    case '\n': letter = 'n'; break;
    case '\v': letter = 'v'; break;
    case '\f': letter = 'f'; break;
    case '\r': letter = 'r'; break;
    case '\\': letter = '\\'; break;
    default: break;
    }
    if (letter != 0) {
        *out = letter;
        return 2;
    }
    out[0] = static_cast<char>('0' + ((byte >> 6) & 7));
    out[1] = static_cast<char>('0' + ((byte >> 3) & 7));
    out[2] = static_cast<char>('0' + (byte & 7));
    return 4;
}

void safe_fprintf(FILE *f, const char *fmt, ...)
{
    char format_buffer[format_buffer_size];
    char *text = format_buffer;
    char *allocated = nullptr;

    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap); // a second formatting pass needs its own list
    int length = std::vsnprintf(format_buffer, sizeof(format_buffer), fmt, ap);
    va_end(ap);
    if (length < 0) {
        format_buffer[0] = '\0';
        length = 0;
    } else if (static_cast<size_t>(length) >= sizeof(format_buffer)) {
        allocated = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
        if (allocated != nullptr) {
            std::vsnprintf(allocated, static_cast<size_t>(length) + 1, fmt, again);
            text = allocated;
        } else {
            length = sizeof(format_buffer) - 1;
        }
    }
    va_end(again);

    char out[output_buffer_size];
    size_t used = 0;
    size_t remaining = static_cast<size_t>(length);
    bool decoding = true;
    std::mbtowc(nullptr, nullptr, 0);
    const char *p = text;
    while (*p != '\0') {
        wchar_t wc;
        int n = decoding ? std::mbtowc(&wc, p, remaining) : -1;
        if (n > 0) {
            bool plain = std::iswprint(static_cast<wint_t>(wc)) && wc != L'\\';
            for (int i = 0; i < n; ++i) {
                if (plain)
                    out[used++] = p[i];
                else
                    used += ravtape_expand_char(out, used, p[i]);
            }
            p += n;
            remaining -= static_cast<size_t>(n);
        } else {
            // After one byte that does not decode the shift state is
            // unknown: escape everything that follows byte by byte.
            decoding = false;
            used += ravtape_expand_char(out, used, *p);
            ++p;
            if (remaining > 0)
                --remaining;
        }
        if (used > flush_mark) {
            out[used] = '\0';
            std::fprintf(f, "%s", out);
            used = 0;
        }
    }
    out[used] = '\0';
    std::fprintf(f, "%s", out);
    std::free(allocated);
}

int yes(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, " (y/N)? ");
    std::fflush(stderr);

    char answer[32];
    ssize_t got;
    do
        got = read(2, answer, sizeof(answer) - 1);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return 0;
    for (ssize_t i = 0; i < got; ++i) {
        auto c = static_cast<unsigned char>(answer[i]);
        if (std::isspace(c))
            continue;
        return c == 'y' || c == 'Y';
    }
    return 0;
}

void set_chdir(struct ravtape *t, const char *directory)
{
    if (directory[0] == '/') {
        std::free(t->pending_dir);
        t->pending_dir = nullptr;
    }
    if (t->pending_dir == nullptr) {
        t->pending_dir = strdup(directory);
    } else {
        size_t old_length = std::strlen(t->pending_dir);
        size_t size = old_length + std::strlen(directory) + 2;
        char *joined = static_cast<char *>(std::malloc(size));
        if (joined != nullptr) {
            if (old_length > 0 && t->pending_dir[old_length - 1] == '/')
                t->pending_dir[old_length - 1] = '\0';
            std::snprintf(joined, size, "%s/%s", t->pending_dir, directory);
        }
        std::free(t->pending_dir);
        t->pending_dir = joined;
    }
    if (t->pending_dir == nullptr)
        ravfe_errc(1, errno, "No memory");
}

void do_chdir(struct ravtape *t)
{
    if (t->pending_dir == nullptr)
        return;
    if (chdir(t->pending_dir) != 0)
        ravfe_errc(1, 0, "could not chdir to '%s'\n", t->pending_dir);
    std::free(t->pending_dir);
    t->pending_dir = nullptr;
}

const char *strip_components(const char *p, int elements)
{
    while (elements > 0) {
        if (*p == '\0')
            return nullptr;
        if (*p == '/')
            --elements;
        ++p;
    }
    while (*p == '/')
        ++p;
    return *p != '\0' ? p : nullptr;
}

int edit_pathname(struct ravtape *t, struct ravlo_entry *entry)
{
    const char *pathname = ravlo_entry_pathname(entry);
    if (pathname == nullptr)
        pathname = "";

    char *substituted = nullptr;
    int r = apply_substitution(t, pathname, &substituted, 0);
    if (r < 0) {
        ravfe_warnc(0, "Invalid substitution, skipping entry");
        return 1;
    }
    if (r == 1) {
        std::string name = substituted;
        std::free(substituted);
        if (name.empty())
            return -1;
        ravlo_entry_copy_pathname(entry, name.c_str());
    }

    if (const char *hardlink = ravlo_entry_hardlink(entry)) {
        std::string replacement;
        bool changed = false;
        if (!substitute_link(t, hardlink, &replacement, &changed))
            return 1;
        if (changed)
            ravlo_entry_copy_hardlink(entry, replacement.c_str());
    }
    if (const char *symlink = ravlo_entry_symlink(entry)) {
        std::string replacement;
        bool changed = false;
        if (!substitute_link(t, symlink, &replacement, &changed))
            return 1;
        if (changed)
            ravlo_entry_copy_symlink(entry, replacement.c_str());
    }

    pathname = ravlo_entry_pathname(entry);
    if (pathname == nullptr)
        pathname = "";
    // Copied: the entry's own text may move when a field is set.
    std::string name = pathname;
    const char *edited = name.c_str();

    if (t->strip_count > 0) {
        edited = strip_components(edited, t->strip_count);
        if (edited == nullptr)
            return 1;
        if (const char *hardlink = ravlo_entry_hardlink(entry)) {
            const char *stripped = strip_components(hardlink, t->strip_count);
            if (stripped == nullptr)
                return 1;
            std::string target = stripped;
            ravlo_entry_copy_hardlink(entry, target.c_str());
        }
    }

    if (!t->opt_absolute_paths) {
        bool only_separators;
        const char *rest = skip_absolute_prefix(edited, &only_separators);
        if (rest != edited) {
            warn_leading_removal(t, edited[0], only_separators);
            edited = *rest != '\0' ? rest : ".";
        }
        if (const char *hardlink = ravlo_entry_hardlink(entry)) {
            bool link_only_separators;
            const char *link_rest = skip_absolute_prefix(hardlink, &link_only_separators);
            if (link_rest != hardlink) {
                warn_leading_removal(t, hardlink[0], link_only_separators);
                std::string target = *link_rest != '\0' ? link_rest : ".";
                ravlo_entry_copy_hardlink(entry, target.c_str());
            }
        }
    } else {
        while (edited[0] == '/' && edited[1] == '/')
            ++edited;
    }

    if (name != edited) {
        std::string copy = edited;
        ravlo_entry_copy_pathname(entry, copy.c_str());
    }
    return 0;
}

const char *tar_i64toa(int64_t n)
{
    static char buffer[24];
    char *p = buffer + sizeof(buffer) - 1;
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

int pathcmp(const char *a, const char *b)
{
    if (a[0] == '.' && a[1] == '/' && a[2] != '\0')
        a += 2;
    if (b[0] == '.' && b[1] == '/' && b[2] != '\0')
        b += 2;
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    if (*a == *b)
        return 0;
    if ((*a == '/' && a[1] == '\0' && *b == '\0') || (*b == '/' && b[1] == '\0' && *a == '\0'))
        return 0;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}
