// The long-option step that both programs' parsers share: a name or an
// unambiguous prefix of one, with its argument after '=' or in the next
// word.
#include <string_view>

#include "libravlo_fe/ravfe.h"

namespace {

// The last option in table order whose name starts with `name`, or the one
// named exactly; *second is the match before the last, for the ambiguity
// message (none after an exact match).
const ravfe_long_option *find_option(const ravfe_long_option *options, size_t count,
                                     std::string_view name, const ravfe_long_option **second)
{
    const ravfe_long_option *match = nullptr;
    *second = nullptr;
    if (name.empty())
        return nullptr;
    for (size_t i = 0; i < count; ++i) {
        std::string_view candidate = options[i].name;
        if (!candidate.starts_with(name))
            continue;
        *second = match;
        match = &options[i];
        if (candidate.size() == name.size()) {
            *second = nullptr;
            break;
        }
    }
    return match;
}

} // namespace

int ravfe_parse_long_option(const struct ravfe_long_option *options, size_t count,
                            const char *text, const char *prefix, const char **option_arg,
                            const char *(*next_word)(void *), void *context)
{
    std::string_view word = text;
    size_t equals = word.find('=');
    if (equals != std::string_view::npos)
        *option_arg = text + equals + 1;

    const ravfe_long_option *second = nullptr;
    const ravfe_long_option *match = find_option(options, count, word.substr(0, equals), &second);
    if (match == nullptr) {
        ravfe_warnc(0, "Option %s%s is not supported", prefix, text);
        return '?';
    }
    if (second != nullptr) {
        ravfe_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", prefix, text,
                    match->name, second->name);
        return '?';
    }
    if (match->has_arg) {
        if (*option_arg == nullptr) {
            *option_arg = next_word(context);
            if (*option_arg == nullptr) {
                ravfe_warnc(0, "Option %s%s requires an argument", prefix, match->name);
                return '?';
            }
        }
    } else if (*option_arg != nullptr) {
        ravfe_warnc(0, "Option %s%s does not allow an argument", prefix, match->name);
        return '?';
    }
    return match->code;
}
