// Helpers that the read and write modes share: escaped printing of names,
// confirmation, the pending -C directory, editing member names before they
// are extracted or archived, decimal text and tar's path comparison.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "libravlo/ravlo_entry.h"
#include "libravlo_fe/ravfe.h"
#include "ravtape.h"

namespace {

// Applies the substitutions to one link target; false when the entry is to
// be skipped. A hard-link target names another member, so it takes every
// rule its member's name takes (or the link would point at a name that no
// longer exists); a symbolic link's target is only text, changed by the
// rules with the s flag alone.
bool substitute_link(ravtape *t, const char *target, bool names_member,
                     std::string *replacement, bool *changed)
{
    char *result = nullptr;
    int r = apply_substitution(t, target, &result, names_member ? 0 : 1);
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
    return ravfe_expand_char(buffer, offset, c);
}

void safe_fprintf(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ravfe_safe_vfprintf(f, fmt, ap);
    va_end(ap);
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

bool do_chdir(struct ravtape *t)
{
    if (t->pending_dir == nullptr)
        return true;
    if (chdir(t->pending_dir) != 0) {
        ravfe_warnc(errno, "could not chdir to '%s'", ravfe_escaped(t->pending_dir).c_str());
        t->exit_status = 1;
        return false;
    }
    std::free(t->pending_dir);
    t->pending_dir = nullptr;
    return true;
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
        if (!substitute_link(t, hardlink, true, &replacement, &changed))
            return 1;
        if (changed)
            ravlo_entry_copy_hardlink(entry, replacement.c_str());
    }
    if (const char *symlink = ravlo_entry_symlink(entry)) {
        std::string replacement;
        bool changed = false;
        if (!substitute_link(t, symlink, false, &replacement, &changed))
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
        const char *rest = ravfe_skip_absolute_prefix(edited, &only_separators);
        if (rest != edited) {
            // Nothing of the name is left: a directory stands for the
            // current one, but anything else has no name to be made under
            // (an ar archive's symbol tables are the members named "/"
            // and "//"), and is passed over without a word.
            mode_t type = ravlo_entry_filetype(entry);
            if (*rest == '\0' && type != 0 && type != RAVLO_IFDIR)
                return 1;
            ravfe_warn_leading_removal(&t->warned_leading_slash, edited[0], only_separators);
            edited = *rest != '\0' ? rest : ".";
        }
        if (const char *hardlink = ravlo_entry_hardlink(entry)) {
            bool link_only_separators;
            const char *link_rest = ravfe_skip_absolute_prefix(hardlink, &link_only_separators);
            if (link_rest != hardlink) {
                ravfe_warn_leading_removal(&t->warned_leading_slash, hardlink[0],
                                           link_only_separators);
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
    static char buffer[ravfe_i64_text_size];
    return ravfe_i64toa(n, buffer);
}

std::string pathcmp_key(const char *path)
{
    std::string_view p = path;
    if (p.size() > 2 && p[0] == '.' && p[1] == '/')
        p.remove_prefix(2);
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    return std::string(p);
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
