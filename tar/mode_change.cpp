// Parsing and applying chmod-style mode changes (see mode_change.h).
#include "mode_change.h"

namespace {

constexpr mode_t ALL = 07777;
constexpr mode_t USER = 04700;  // rwx and set-user-id
constexpr mode_t GROUP = 02070; // rwx and set-group-id
constexpr mode_t OTHER = 01007; // rwx and the sticky bit

bool parse_octal(std::string_view text, mode_change *out)
{
    if (text.empty() || text.size() > 4)
        return false;
    mode_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return false;
        value = value * 8 + static_cast<mode_t>(c - '0');
    }
    out->actions.push_back({ALL, '=', value, false, 0});
    return true;
}

mode_t class_mask(char who)
{
    switch (who) {
    case 'u': return USER;
    case 'g': return GROUP;
    case 'o': return OTHER;
    default: return ALL; // 'a'
    }
}

mode_t permission_bits(char c)
{
    switch (c) {
    case 'r': return 0444;
    case 'w': return 0222;
    case 'x': return 0111;
    case 's': return 06000;
    case 't': return 01000;
    default: return 0;
    }
}

// One clause: classes, then one or more operators each with its
// permissions (letters, or one class to copy from).
bool parse_clause(std::string_view clause, mode_change *out)
{
    size_t i = 0;
    mode_t who = 0;
    for (; i < clause.size() && std::string_view("ugoa").find(clause[i]) != std::string_view::npos;
         ++i)
        who |= class_mask(clause[i]);
    if (who == 0)
        who = ALL;
    if (i == clause.size())
        return false;
    while (i < clause.size()) {
        char op = clause[i++];
        if (op != '+' && op != '-' && op != '=')
            return false;
        mode_action action{who, op, 0, false, 0};
        if (i < clause.size() && std::string_view("ugo").find(clause[i]) != std::string_view::npos) {
            action.copy_from = clause[i++];
        } else {
            for (; i < clause.size() && std::string_view("rwxXst").find(clause[i]) !=
                                            std::string_view::npos;
                 ++i) {
                if (clause[i] == 'X')
                    action.x_if_any = true;
                else
                    action.bits |= permission_bits(clause[i]);
            }
        }
        out->actions.push_back(action);
    }
    return true;
}

// The bits of one class spread over every class: "g=u" gives the group
// what the user has.
mode_t copied_bits(mode_t mode, char from)
{
    mode_t rwx = from == 'u' ? (mode >> 6) & 7 : from == 'g' ? (mode >> 3) & 7 : mode & 7;
    return rwx * 0111;
}

} // namespace

std::optional<mode_change> parse_mode_change(std::string_view text)
{
    mode_change change;
    if (!text.empty() && text[0] >= '0' && text[0] <= '9')
        return parse_octal(text, &change) ? std::optional(change) : std::nullopt;
    if (text.empty())
        return std::nullopt;
    while (true) {
        size_t comma = text.find(',');
        if (!parse_clause(text.substr(0, comma), &change))
            return std::nullopt;
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return change;
}

mode_t apply_mode_change(const mode_change &change, mode_t mode, bool is_directory)
{
    mode &= ALL;
    for (const mode_action &a : change.actions) {
        mode_t bits = a.copy_from != 0 ? copied_bits(mode, a.copy_from) : a.bits;
        if (a.x_if_any && (is_directory || (mode & 0111) != 0))
            bits |= 0111;
        // Set-id bits go only to the classes they belong to, the sticky bit
        // only with the others.
        bits &= a.who;
        switch (a.op) {
        case '+': mode |= bits; break;
        case '-': mode &= ~bits; break;
        default: mode = (mode & ~a.who) | bits; break;
        }
    }
    return mode;
}
