// ravcopy's option parser (short bundles, long options with unique
// prefixes, -W long options) and the parser of -R owner[:group] arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <string>

#include "cpio.h"
#include "libravlo_fe/ravfe.h"

namespace {

constexpr const char *short_options = "0AaBC:cdE:F:f:H:hI:iJjLlmnO:opR:rtuvW:yZz";

// The order matters: prefixes are matched in it, and the ambiguity message
// names the last match first.
constexpr ravfe_long_option long_options[] = {
    {"create", false, 'o'},
    {"extract", false, 'i'},
    {"file", true, 'F'},
    {"format", true, 'H'},
    {"help", false, 'h'},
    {"insecure", false, OPTION_INSECURE},
    {"json", false, OPTION_JSON},
    {"link", false, 'l'},
    {"list", false, 't'},
    {"lz4", false, OPTION_LZ4},
    {"lzma", false, OPTION_LZMA},
    {"make-directories", false, 'd'},
    {"no-preserve-owner", false, OPTION_NO_PRESERVE_OWNER},
    {"null", false, '0'},
    {"numeric-uid-gid", false, 'n'},
    {"owner", true, 'R'},
    {"pass-through", false, 'p'},
    {"preserve-modification-time", false, 'm'},
    {"preserve-owner", false, OPTION_PRESERVE_OWNER},
    {"quiet", false, OPTION_QUIET},
    {"threads", true, OPTION_THREADS},
    {"unconditional", false, 'u'},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
    {"zstd", false, OPTION_ZSTD},
};

// The parser keeps its place across calls for the whole process; it parses
// one command line per run.
enum class parse_state { start, next_word, short_bundle, long_option };
parse_state state = parse_state::start;
const char *opt_word = nullptr; // rest of the bundle, or the long option text

const char *take_word(ravcopy *cpio)
{
    if (cpio->arg_count <= 0)
        return nullptr;
    const char *w = *cpio->arg_vector;
    ++cpio->arg_vector;
    --cpio->arg_count;
    return w;
}

int parse_long(ravcopy *cpio, const char *prefix)
{
    state = parse_state::next_word;
    return ravfe_parse_long_option(
        long_options, std::size(long_options), opt_word, prefix, &cpio->option_arg,
        [](void *context) { return take_word(static_cast<ravcopy *>(context)); }, cpio);
}

int parse_short(ravcopy *cpio, const char **long_prefix)
{
    char letter = *opt_word++;
    const char *spec = letter != ':' ? std::strchr(short_options, letter) : nullptr;
    if (spec == nullptr) {
        ravfe_warnc(0, "Unknown option -%c", letter);
        return '?';
    }
    if (spec[1] != ':')
        return letter;
    // An option with an argument ends the bundle.
    state = parse_state::next_word;
    const char *arg = *opt_word != '\0' ? opt_word : take_word(cpio);
    if (arg == nullptr) {
        ravfe_warnc(0, "Option -%c requires an argument", letter);
        return '?';
    }
    if (letter == 'W') {
        opt_word = arg;
        state = parse_state::long_option;
        *long_prefix = "-W ";
        return -2; // go on in the long-option state
    }
    cpio->option_arg = arg;
    return letter;
}

// Walks `cur` up to the first ':' or '.', the separators of -R.
size_t user_part_length(const char *spec) { return std::strcspn(spec, ":."); }

// Numeric ids must fit a 32-bit id and must not be the all-ones value, which
// system calls read as "leave unchanged".
bool parse_id(const char *text, int64_t *id)
{
    if (*text == '\0' || *text == '-' || *text == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v >= 0xffffffffULL)
        return false;
    *id = static_cast<int64_t>(v);
    return true;
}

char lookup_message[128];

const char *lookup_failure(const char *what, const char *name)
{
    std::snprintf(lookup_message, sizeof lookup_message, "Couldn't lookup %s ``%s''", what, name);
    return lookup_message;
}

} // namespace

int cpio_getopt(ravcopy *cpio)
{
    cpio->option_arg = nullptr;
    const char *long_prefix = "--";
    for (;;) {
        switch (state) {
        case parse_state::start:
            take_word(cpio); // the program name
            state = parse_state::next_word;
            break;
        case parse_state::next_word: {
            if (cpio->arg_count <= 0 || cpio->arg_vector[0][0] != '-')
                return -1;
            const char *word = take_word(cpio);
            if (std::strcmp(word, "--") == 0)
                return -1;
            if (word[1] == '-') {
                opt_word = word + 2;
                long_prefix = "--";
                state = parse_state::long_option;
            } else {
                opt_word = word + 1;
                state = parse_state::short_bundle;
            }
            break;
        }
        case parse_state::short_bundle: {
            if (*opt_word == '\0') {
                state = parse_state::next_word;
                break;
            }
            int r = parse_short(cpio, &long_prefix);
            if (r != -2)
                return r;
            break;
        }
        case parse_state::long_option:
            return parse_long(cpio, long_prefix);
        }
    }
}

const char *owner_parse(const char *spec, int64_t *uid, int64_t *gid)
{
    *uid = -1;
    *gid = -1;
    if (spec[0] == '\0')
        return "Invalid empty user/group spec";

    const char *group = nullptr;
    if (spec[0] == ':' || spec[0] == '.') {
        group = spec + 1;
    } else {
        size_t n = user_part_length(spec);
        bool separator = spec[n] != '\0';
        group = separator ? spec + n + 1 : spec + n;
        std::string user(spec, n);
        if (const struct passwd *pw = getpwnam(user.c_str())) {
            *uid = pw->pw_uid;
            if (separator)
                *gid = pw->pw_gid;
        } else if (!parse_id(user.c_str(), uid)) {
            return lookup_failure("user", user.c_str());
        }
    }
    if (*group != '\0') {
        if (const struct group *gr = getgrnam(group))
            *gid = gr->gr_gid;
        else if (!parse_id(group, gid))
            return lookup_failure("group", group);
    }
    return nullptr;
}
