// Include and exclude patterns: exclusions always win; once inclusions
// exist a name must match one, and inclusions that never matched are
// reported at the end.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libravlo_fe/ravfe.h"

namespace {

// An exclusion may begin at any path element, an inclusion only at the start of the name; both
// also cover what lies below a match. So excluding "b" drops "a/b/c", while including "b" takes
// "b/c" but not "a/b".
constexpr int exclude_flags = RAVFE_PM_UNANCHORED_START | RAVFE_PM_UNANCHORED_END;
constexpr int include_flags = RAVFE_PM_UNANCHORED_END;

// The set is created with the first pattern, so a null set means that none was given. The zeros
// from calloc make both lists empty and the counts 0.
ravfe_match_set *ensure_set(ravfe_match_set **set)
{
    if (*set == nullptr) {
        *set = static_cast<ravfe_match_set *>(std::calloc(1, sizeof(ravfe_match_set)));
        if (*set == nullptr)
            ravfe_errc(1, errno, "No memory");
    }
    return *set;
}

void push_pattern(ravfe_pattern **list, const char *text)
{
    size_t length = std::strlen(text);
    // Struct and text share one block, with a byte more for the NUL, so a single free releases
    // both.
    auto *pattern = static_cast<ravfe_pattern *>(std::malloc(sizeof(ravfe_pattern) + length + 1));
    if (pattern == nullptr)
        ravfe_errc(1, errno, "Out of memory");
    std::memcpy(pattern->text, text, length + 1);
    // A pattern for a directory may be written with its slash; drop one.
    if (length > 0 && pattern->text[length - 1] == '/')
        pattern->text[length - 1] = '\0';
    pattern->hits = 0;
    pattern->next = *list;
    *list = pattern;
}

void free_list(ravfe_pattern *p)
{
    while (p != nullptr) {
        ravfe_pattern *next = p->next;
        std::free(p);
        p = next;
    }
}

// A failed add turns the result into -1, but reading goes on to the last entry. Each line is valid
// only until the next read, so the pattern must be copied, as push_pattern does.
template <typename Add>
int add_from_file(const char *path, int nul_separated, Add add)
{
    struct ravfe_line_reader *lr = ravfe_line_reader(path, nul_separated);
    int result = 0;
    while (const char *line = ravfe_line_reader_next(lr))
        if (add(line) != 0)
            result = -1;
    ravfe_line_reader_free(lr);
    return result;
}

} // namespace

int ravfe_exclude(struct ravfe_match_set **set, const char *pattern)
{
    ravfe_match_set *m = ensure_set(set);
    push_pattern(&m->exclude_list, pattern);
    ++m->exclude_count;
    return 0;
}

int ravfe_exclude_from_file(struct ravfe_match_set **set, const char *path)
{
    return add_from_file(path, 0, [set](const char *line) { return ravfe_exclude(set, line); });
}

int ravfe_include(struct ravfe_match_set **set, const char *pattern)
{
    ravfe_match_set *m = ensure_set(set);
    push_pattern(&m->include_list, pattern);
    ++m->include_count;
    // A new inclusion counts as unmatched until ravfe_excluded takes it off at its first hit.
    ++m->include_unmatched;
    return 0;
}

int ravfe_include_from_file(struct ravfe_match_set **set, const char *path, int nul_separated)
{
    return add_from_file(path, nul_separated,
                         [set](const char *line) { return ravfe_include(set, line); });
}

int ravfe_excluded(struct ravfe_match_set *m, const char *pathname)
{
    if (m == nullptr)
        return 0;
    for (ravfe_pattern *p = m->exclude_list; p != nullptr; p = p->next)
        if (ravfe_pathmatch(p->text, pathname, exclude_flags))
            return 1;

    // A pattern that has matched nothing yet takes the credit first, so
    // that each pattern given is reported as found if anything fits it.
    ravfe_pattern *credited = nullptr;
    for (ravfe_pattern *p = m->include_list; p != nullptr; p = p->next) {
        if (!ravfe_pathmatch(p->text, pathname, include_flags))
            continue;
        // After including "a" and then "a/b", the list runs "a/b", "a". The name "a/b/c" credits
        // "a/b", a following "a/b/d" credits "a", and include_unmatched is down to 0.
        if (p->hits == 0) {
            p->hits = 1;
            --m->include_unmatched;
            return 0;
        }
        credited = p;
    }
    if (credited != nullptr) {
        ++credited->hits;
        return 0;
    }
    // No inclusion fits here, which rules the name out only if there are inclusions at all.
    return m->include_list != nullptr ? 1 : 0;
}

int ravfe_unmatched_inclusions(struct ravfe_match_set *m)
{
    return m != nullptr ? m->include_unmatched : 0;
}

int ravfe_unmatched_inclusions_warn(struct ravfe_match_set *m, const char *msg)
{
    if (m == nullptr)
        return 0;
    for (ravfe_pattern *p = m->include_list; p != nullptr; p = p->next)
        if (p->hits == 0)
            ravfe_warnc(0, "%s: %s", p->text, msg);
    return m->include_unmatched;
}

// Resetting the caller's pointer makes a second call do nothing and lets a later pattern start a
// new set.
void ravfe_cleanup_exclusions(struct ravfe_match_set **set)
{
    if (*set == nullptr)
        return;
    free_list((*set)->include_list);
    free_list((*set)->exclude_list);
    std::free(*set);
    *set = nullptr;
}
