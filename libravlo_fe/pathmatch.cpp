// Shell-style wildcard matching that knows path names: '/' runs, "./" and a
// trailing "/." are separators, and a pattern may match from any path
// element or stop where a directory name goes on.
#include <cstring>

#include "libravlo_fe/ravfe.h"

namespace {

// Advances over '/', "./" and a final ".", so that "//", "/./" and "/." at
// the end count as one separator.
const char *skip_separators(const char *p)
{
    // From "/./b" this stops at "b"; a ".." is not a separator and stays.
    for (;;) {
        if (*p == '/')
            ++p;
        else if (p[0] == '.' && (p[1] == '/' || p[1] == '\0'))
            ++p;
        else
            return p;
    }
}

// Does byte c belong to the bracket set [begin, end)?
bool bracket_set_matches(const char *begin, const char *end, char c)
{
    bool negated = false;
    if (begin < end && *begin == '!') {
        negated = true;
        ++begin;
    }
    bool matched = false;
    bool have_range_start = false;
    // Ranges compare as signed bytes, so bytes from 0x80 up sort below ASCII.
    signed char range_start = 0;
    for (const char *p = begin; p < end; ++p) {
        // A '-' makes a range only between two members; first, last or right after a range it
        // stands for itself. In "a-c-e" the range is a to c, then '-' and 'e' are single members.
        if (*p == '-' && have_range_start && p + 1 < end) {
            ++p;
            if (*p == '\\' && p + 1 < end)
                ++p;
            auto value = static_cast<signed char>(c);
            if (range_start <= value && value <= static_cast<signed char>(*p))
                matched = true;
            have_range_start = false;
            continue;
        }
        if (*p == '-') {
            if (c == '-')
                matched = true;
            have_range_start = false;
            continue;
        }
        if (*p == '\\' && p + 1 < end)
            ++p;
        if (*p == c)
            matched = true;
        range_start = static_cast<signed char>(*p);
        have_range_start = true;
    }
    return matched != negated;
}

// The closing ']' of a set whose '[' is at open, or null when the '[' is an
// ordinary character.
const char *closing_bracket(const char *open)
{
    // A backslash hides the next byte, so "\]" does not close the set. "[]" closes at once as an
    // empty set, which no byte matches.
    const char *p = open + 1;
    if (*p != ']' && *p != '\0') {
        while (*p != ']' && *p != '\0') {
            if (*p == '\\' && p[1] != '\0')
                ++p;
            ++p;
        }
    }
    return *p == ']' ? p : nullptr;
}

// Walks pattern and name in step, anchored at both pointers; the flags matter here only for how
// the match may end and for the retries after '*'.
int match_here(const char *p, const char *s, int flags)
{
    if (s[0] == '.' && s[1] == '/')
        s = skip_separators(s + 1);
    if (p[0] == '.' && p[1] == '/')
        p = skip_separators(p + 1);

    for (;;) {
        switch (*p) {
        case '\0':
            if (*s == '/' && (flags & RAVFE_PM_UNANCHORED_END))
                return 1;
            // Trailing separators of the name do not count, so "dir" matches "dir/" even without
            // the flag.
            s = skip_separators(s);
            return *s == '\0';
        case '?':
            if (*s == '\0')
                return 0;
            ++p;
            ++s;
            break;
        case '*':
            while (*p == '*')
                ++p;
            // A final '*' takes the whole rest of the name, slashes included.
            if (*p == '\0')
                return 1;
            // The rest of the pattern is never tried against an empty rest.
            for (; *s != '\0'; ++s)
                if (ravfe_pathmatch(p, s, flags))
                    return 1;
            return 0;
        case '[': {
            const char *close = closing_bracket(p);
            if (close == nullptr) {
                if (*s != '[')
                    return 0;
                ++p;
                ++s;
                break;
            }
            // The end of the name must fail first, or a negated set would accept the NUL and step
            // past it.
            if (*s == '\0' || !bracket_set_matches(p + 1, close, *s))
                return 0;
            p = close + 1;
            ++s;
            break;
        }
        case '\\':
            if (p[1] != '\0')
                ++p;
            if (*p != *s)
                return 0;
            ++p;
            ++s;
            break;
        case '/':
            if (*s != '/' && *s != '\0')
                return 0;
            p = skip_separators(p);
            s = skip_separators(s);
            // Both sides have skipped the separator, so the '\0' case would no longer see the '/'
            // in the name. This lets "a/" match "a/b".
            if (*p == '\0' && (flags & RAVFE_PM_UNANCHORED_END))
                return 1;
            break;
        case '$':
            // A final '$' cancels the unanchored end: "a$" matches "a" and "a/" but not "a/b".
            // Without that flag it is an ordinary character.
            if (p[1] == '\0' && (flags & RAVFE_PM_UNANCHORED_END)) {
                s = skip_separators(s);
                return *s == '\0';
            }
            [[fallthrough]];
        default:
            if (*p != *s)
                return 0;
            ++p;
            ++s;
            break;
        }
    }
}

} // namespace

int ravfe_pathmatch(const char *p, const char *s, int flags)
{
    if (p == nullptr || *p == '\0')
        return s == nullptr || *s == '\0';
    if (s == nullptr)
        s = "";
    // A leading '^' ties the pattern to the start of the name, so "^b" does not match "a/b".
    if (*p == '^') {
        ++p;
        flags &= ~RAVFE_PM_UNANCHORED_START;
    }
    if (*p == '/' && *s != '/')
        return 0;
    // Such a pattern gets one try from the start, with leading slashes dropped on both sides; a
    // '*' can reach later path elements by itself.
    if (*p == '*' || *p == '/') {
        while (*p == '/')
            ++p;
        while (*s == '/')
            ++s;
        return match_here(p, s, flags);
    }
    if (flags & RAVFE_PM_UNANCHORED_START) {
        if (*s == '/')
            ++s;
        if (match_here(p, s, flags))
            return 1;
        // Retries after each '/': for "a/b/c" the starts are "a/b/c", "b/c" and "c".
        while ((s = std::strchr(s, '/')) != nullptr) {
            ++s;
            if (match_here(p, s, flags))
                return 1;
        }
        return 0;
    }
    return match_here(p, s, flags);
}
