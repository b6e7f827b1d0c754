// The -s rules: "<d>pattern<d>replacement<d>flags" rewrites member names
// (and, with the s flag, link targets) with basic regular expressions.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>

#include "libravlo_fe/ravfe.h"
#include "ravtape.h"

// Rules are compiled once and then run against many names. add_substitution splits a rule's text,
// compiles its pattern and appends the rule to a list hanging off the ravtape, so rules are tried
// in the order given. apply_substitution walks that list, building the new name from unmatched
// text and expanded replacements. cleanup_substitution frees the list. Malformed rule text ends
// the run while rules are being added, but a reference to a missing subexpression is found only
// when its rule first matches.
struct subst_rule {
    subst_rule *next;
    regex_t regex;
    char *replacement; // escapes expanded when the rule applies
    unsigned global : 1;
    unsigned print : 1;
    unsigned links_too : 1;
};

// A null list pointer in the ravtape means no rules. The last pointer lets a new rule join the end
// without a walk.
struct subst_list {
    subst_rule *first;
    subst_rule *last;
};

namespace {

// Sized so that \1 to \9 always index inside the match array.
constexpr size_t max_matches = 10; // the whole match and nine subexpressions

[[noreturn]] void out_of_memory() { ravfe_errc(1, errno, "Out of memory"); }

// Expects the flags cleared beforehand: it only sets bits, so an empty flag text leaves all three
// off.
void read_flags(subst_rule *rule, const char *flags)
{
    for (const char *p = flags; *p != '\0'; ++p) {
        switch (*p) {
        case 'g':
        case 'G':
            rule->global = 1;
            break;
        case 'p':
        case 'P':
            rule->print = 1;
            break;
        case 's':
        case 'S':
            rule->links_too = 1;
            break;
        default:
            ravfe_errc(1, 0, "Invalid replacement flag %c", *p);
        }
    }
}

// Appends the replacement with its escapes expanded; false when it names a
// subexpression that the pattern does not have.
bool expand_replacement(std::string *out, const subst_rule *rule, const char *subject,
                        const regmatch_t *matches)
{
    // A subexpression that took no part in the match has offset -1 and adds nothing.
    auto append_match = [&](size_t n) {
        if (matches[n].rm_so >= 0 && matches[n].rm_eo >= matches[n].rm_so)
            out->append(subject + matches[n].rm_so,
                        static_cast<size_t>(matches[n].rm_eo - matches[n].rm_so));
    };
    for (const char *p = rule->replacement; *p != '\0'; ++p) {
        if (*p == '~') {
            append_match(0);
            continue;
        }
        if (*p != '\\') {
            out->push_back(*p);
            continue;
        }
        char next = p[1];
        if (next == '~' || next == '\\') {
            out->push_back(next);
            ++p;
        } else if (next >= '1' && next <= '9') {
            size_t n = static_cast<size_t>(next - '0');
            // regcomp counted the groups in re_nsub: with one group, \1 passes and \2 is refused.
            if (n > rule->regex.re_nsub)
                return false;
            append_match(n);
            ++p;
        } else if (next == '\0') {
            // A lone backslash at the end stays literal. The pointer is not advanced here, or the
            // loop would step past the terminator.
            out->push_back('\\');
        } else {
            // Any other escape, \0 included, keeps both characters.
            out->push_back('\\');
            out->push_back(next);
            ++p;
        }
    }
    return true;
}

} // namespace

void add_substitution(struct ravtape *t, const char *rule_text)
{
    if (t->substitutions == nullptr) {
        t->substitutions = static_cast<subst_list *>(std::calloc(1, sizeof(subst_list)));
        if (t->substitutions == nullptr)
            out_of_memory();
    }
    auto *rule = static_cast<subst_rule *>(std::calloc(1, sizeof(subst_rule)));
    if (rule == nullptr)
        out_of_memory();

    if (*rule_text == '\0')
        ravfe_errc(1, 0, "Empty replacement string");
    // The first character is the delimiter: ",a,b,p" gives pattern "a", replacement "b" and flags
    // "p". A backslash does not protect a delimiter inside either part.
    char delimiter = rule_text[0];
    const char *pattern_begin = rule_text + 1;
    const char *pattern_end = std::strchr(pattern_begin, delimiter);
    if (pattern_end == nullptr)
        ravfe_errc(1, 0, "Invalid replacement string");

    std::string pattern(pattern_begin, pattern_end);
    int r = regcomp(&rule->regex, pattern.c_str(), 0);
    if (r != 0) {
        char message[80];
        regerror(r, &rule->regex, message, sizeof(message));
        ravfe_errc(1, 0, "Invalid regular expression: %s", message);
    }

    const char *replacement_begin = pattern_end + 1;
    const char *replacement_end = std::strchr(replacement_begin, delimiter);
    if (replacement_end == nullptr) {
        regfree(&rule->regex);
        ravfe_errc(1, 0, "Invalid replacement string");
    }
    rule->replacement = strndup(replacement_begin,
                                static_cast<size_t>(replacement_end - replacement_begin));
    if (rule->replacement == nullptr)
        out_of_memory();
    read_flags(rule, replacement_end + 1);

    // Linked only once complete, so that clean-up never sees half a rule.
    if (t->substitutions->last == nullptr)
        t->substitutions->first = rule;
    else
        t->substitutions->last->next = rule;
    t->substitutions->last = rule;
}

// Returns 1 with a new string in *result that the caller must free, 0 when no rule matched, or -1
// for a bad subexpression reference; *result is null for the last two. A nonzero links_only skips
// rules without the s flag.
int apply_substitution(struct ravtape *t, const char *name, char **result, int links_only)
{
    *result = nullptr;
    if (t->substitutions == nullptr)
        return 0;

    std::string out;
    const char *rest = name;
    bool applied = false;
    bool print = false;
    for (const subst_rule *rule = t->substitutions->first; rule != nullptr; rule = rule->next) {
        if (links_only && !rule->links_too)
            continue;
        regmatch_t matches[max_matches];
        if (regexec(&rule->regex, rest, max_matches, matches, 0) != 0)
            continue;
        applied = true;
        if (rule->print)
            print = true;
        // Offsets count from rest, not from name. For "xab", pattern "\(a\)b" and replacement
        // "~-\1", this adds "x", the expansion adds "ab-a", and rest moves to the end, giving
        // "xab-a".
        out.append(rest, static_cast<size_t>(matches[0].rm_so));
        if (!expand_replacement(&out, rule, rest, matches))
            return -1;
        // Any later rule sees only the text after this match, never the replacement just written.
        rest += matches[0].rm_eo;
        if (!rule->global)
            break;
    }
    if (!applied)
        return 0;
    out.append(rest);

    *result = strdup(out.c_str());
    if (*result == nullptr)
        out_of_memory();
    if (print) {
        safe_fprintf(stderr, "%s >> %s", name, *result);
        std::fputc('\n', stderr);
    }
    return 1;
}

void cleanup_substitution(struct ravtape *t)
{
    if (t->substitutions == nullptr)
        return;
    subst_rule *rule = t->substitutions->first;
    while (rule != nullptr) {
        // Read before the rule is freed, as the link lives inside it.
        subst_rule *next = rule->next;
        regfree(&rule->regex);
        std::free(rule->replacement);
        std::free(rule);
        rule = next;
    }
    std::free(t->substitutions);
    t->substitutions = nullptr;
}
