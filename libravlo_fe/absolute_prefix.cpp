// What makes a member name reach outside the directory it is extracted to
// (or archived from): both programs strip the same prefixes, so a name is
// treated alike whichever of them reads it.
#include "libravlo_fe/ravfe.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equals_ignoring_case(char c, char upper) { return c == upper || c == upper - 'A' + 'a'; }

} // namespace

const char *ravfe_skip_absolute_prefix(const char *name, bool *only_separators)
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

void ravfe_warn_leading_removal(char *warned, char first_byte, bool only_separators)
{
    if (*warned)
        return;
    if (only_separators)
        ravfe_warnc(0, "Removing leading '%c' from member names", first_byte);
    else
        ravfe_warnc(0, "Removing leading drive letter from member names");
    *warned = 1;
}
