// ravtape's option parser: an old-style first word whose letters take their
// arguments from the following words, short bundles, -W long, and long
// options with '=' and unambiguous prefixes.
#include <cstring>
#include <iterator>

#include "libravlo_fe/ravfe.h"
#include "ravtape.h"

namespace {

// A colon marks the letter before it as taking an argument: b is followed by one and c is not.
// Plain letters are returned as their own codes, which is why the long options below can share
// them. W is listed with a colon so that its long option text arrives as an ordinary argument.
constexpr const char short_options[] = "aBb:C:cf:HhI:JjkLlmnOoPpqrSs:T:tUuvW:wX:xyZz";

// The order matters: prefixes resolve to the last match in this order, and
// the ambiguity message names the last two.
constexpr ravfe_long_option long_options[] = {
    {"absolute-paths", false, 'P'},
    {"append", false, 'r'},
    {"auto-compress", false, 'a'},
    {"block-size", true, 'b'},
    {"bunzip2", false, 'j'},
    {"bzip", false, 'j'},
    {"bzip2", false, 'j'},
    {"cd", true, 'C'},
    {"check-links", false, OPTION_CHECK_LINKS},
    {"chroot", false, OPTION_CHROOT},
    {"clamp-mtime", false, OPTION_CLAMP_MTIME},
    {"compress", false, 'Z'},
    {"confirmation", false, 'w'},
    {"create", false, 'c'},
    {"dereference", false, 'L'},
    {"directory", true, 'C'},
    {"exclude", true, OPTION_EXCLUDE},
    {"exclude-from", true, 'X'},
    {"extract", false, 'x'},
    {"fast-read", false, 'q'},
    {"file", true, 'f'},
    {"files-from", true, 'T'},
    {"format", true, OPTION_FORMAT},
    {"options", true, OPTION_OPTIONS},
    {"group", true, OPTION_GROUP},
    {"gunzip", false, 'z'},
    {"gzip", false, 'z'},
    {"help", false, OPTION_HELP},
    {"include", true, OPTION_INCLUDE},
    {"interactive", false, 'w'},
    {"insecure", false, 'P'},
    {"json", false, OPTION_JSON},
    {"keep-newer-files", false, OPTION_KEEP_NEWER_FILES},
    {"keep-old-files", false, 'k'},
    {"list", false, 't'},
    {"lz4", false, OPTION_LZ4},
    {"lzma", false, OPTION_LZMA},
    {"mode", true, OPTION_MODE},
    {"modification-time", false, 'm'},
    {"mtime", true, OPTION_MTIME},
    {"newer", true, OPTION_NEWER_CTIME},
    {"newer-ctime", true, OPTION_NEWER_CTIME},
    {"newer-ctime-than", true, OPTION_NEWER_CTIME_THAN},
    {"newer-mtime", true, OPTION_NEWER_MTIME},
    {"newer-mtime-than", true, OPTION_NEWER_MTIME_THAN},
    {"newer-than", true, OPTION_NEWER_CTIME_THAN},
    {"nodump", false, OPTION_NODUMP},
    {"norecurse", false, 'n'},
    {"no-recursion", false, 'n'},
    {"no-same-owner", false, OPTION_NO_SAME_OWNER},
    {"no-same-permissions", false, OPTION_NO_SAME_PERMISSIONS},
    {"null", false, OPTION_NULL},
    {"numeric-owner", false, OPTION_NUMERIC_OWNER},
    {"one-file-system", false, OPTION_ONE_FILE_SYSTEM},
    {"owner", true, OPTION_OWNER},
    {"pax-option", true, OPTION_PAX_OPTION},
    {"posix", false, OPTION_POSIX},
    {"preserve-permissions", false, 'p'},
    {"progress", false, OPTION_PROGRESS},
    {"read-full-blocks", false, 'B'},
    {"same-owner", false, OPTION_SAME_OWNER},
    {"same-permissions", false, 'p'},
    {"sort", true, OPTION_SORT},
    {"strip-components", true, OPTION_STRIP_COMPONENTS},
    {"threads", true, OPTION_THREADS},
    {"to-stdout", false, 'O'},
    {"totals", false, OPTION_TOTALS},
    {"uncompress", false, 'Z'},
    {"unlink", false, 'U'},
    {"unlink-first", false, 'U'},
    {"update", false, 'u'},
    {"use-compress-program", true, OPTION_USE_COMPRESS_PROGRAM},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
    {"zstd", false, OPTION_ZSTD},
};
// Adding or removing a table entry needs this count changed with it, or the build stops.
static_assert(std::size(long_options) == 76);

// next_word is the hub: bundles fall back to it when their letters run out, and long_option after
// one option. start is left once a word follows the program name, and old_style can only be
// entered from there.
enum class parser_state { start, old_style, next_word, short_bundle, long_option };

// The parser's position is kept for the whole process: one command line is
// parsed per run.
parser_state state = parser_state::start;
// Points into the argument words themselves and owns nothing; it is set before any state that
// reads it is entered.
const char *cursor = nullptr;        // next letter of a bundle, or a long option's text
const char *long_prefix = "--";      // "--" or "-W ", for messages

// 0 when c is no option letter, 1 for a plain letter, 2 for one that takes
// an argument.
int short_option_kind(char c)
{
    // strchr would find both of these, the NUL as the string's terminator and the colon as a
    // marker, so they have to be refused first.
    if (c == '\0' || c == ':')
        return 0;
    const char *p = std::strchr(short_options, c);
    if (p == nullptr)
        return 0;
    // Reading p[1] stays in bounds, since the last letter is followed by the terminator. For f it
    // is a colon, giving 2; for v it is W, giving 1.
    return p[1] == ':' ? 2 : 1;
}

// Consumes a word by moving the argument vector and count in t, so whatever is left when parsing
// ends is the operands. At the end it returns null and consumes nothing.
const char *take_word(ravtape *t)
{
    if (t->arg_count <= 0 || *t->arg_vector == nullptr)
        return nullptr;
    const char *word = *t->arg_vector;
    ++t->arg_vector;
    --t->arg_count;
    return word;
}

int parse_long_option(ravtape *t)
{
    // The lambda captures nothing, so it can be passed as a plain callback; it gets t back through
    // the context pointer and draws words from the same list as the rest of the parser.
    return ravfe_parse_long_option(
        long_options, std::size(long_options), cursor, long_prefix, &t->option_arg,
        [](void *context) { return take_word(static_cast<ravtape *>(context)); }, t);
}

// The next letter of the bundle at the cursor, or '\0' at its end, where
// the parser moves on to the next word.
char next_bundle_letter()
{
    char letter = *cursor;
    if (letter == '\0') {
        state = parser_state::next_word;
        return '\0';
    }
    ++cursor;
    return letter;
}

} // namespace

// Each call returns one option code, '?' after a message about a bad option, or -1 at the end of
// the options. Callers must stop at -1: the state is not closed, and after "--" a further call
// would read the operands as options.
int ravtape_getopt(struct ravtape *t)
{
    // Cleared on each call so that an option without an argument does not show the previous one's.
    t->option_arg = nullptr;
    // A break below leaves only the switch; the loop then goes on in the new state until there is
    // something to return.
    for (;;) {
        switch (state) {
        case parser_state::start:
            take_word(t); // the program name
            if (t->arg_count <= 0 || *t->arg_vector == nullptr)
                return -1;
            // A first word such as "xf" is an old-style bundle. One with a dash is left in place
            // for next_word to take.
            if (**t->arg_vector != '-') {
                cursor = take_word(t);
                state = parser_state::old_style;
            } else {
                state = parser_state::next_word;
            }
            break;

        case parser_state::old_style: {
            char letter = next_bundle_letter();
            if (letter == '\0')
                break;
            int kind = short_option_kind(letter);
            if (kind == 0) {
                ravfe_warnc(0, "Unknown option -%c", letter);
                return '?';
            }
            if (kind == 2) {
                // Arguments are taken in the order of their letters: "cbf 20 out.tar" gives b the
                // 20 and f the out.tar.
                t->option_arg = take_word(t);
                if (t->option_arg == nullptr) {
                    ravfe_warnc(0, "Option %c requires an argument", letter);
                    return '?';
                }
                if (letter == 'W') {
                    // The long option goes on after the bundle is done.
                    const char *rest = cursor;
                    // parse_long_option reads the cursor, so it is lent the argument's text and
                    // then put back; otherwise the bundle's remaining letters would be lost.
                    cursor = t->option_arg;
                    // The word held the long option itself, which must not pass for that option's
                    // argument.
                    t->option_arg = nullptr;
                    long_prefix = "-W ";
                    int code = parse_long_option(t);
                    cursor = rest;
                    return code;
                }
            }
            return letter;
        }

        case parser_state::next_word: {
            // The first word without a dash ends the options and is not consumed, so it becomes
            // the first operand.
            if (t->arg_count <= 0 || *t->arg_vector == nullptr || **t->arg_vector != '-')
                return -1;
            const char *word = take_word(t);
            // Unlike an operand, "--" is consumed, so the operands start after it.
            if (std::strcmp(word, "--") == 0)
                return -1;
            if (word[1] == '-') {
                cursor = word + 2;
                long_prefix = "--";
                state = parser_state::long_option;
            } else {
                // A lone "-" gives an empty bundle, which is passed over.
                cursor = word + 1;
                state = parser_state::short_bundle;
            }
            break;
        }

        case parser_state::short_bundle: {
            char letter = next_bundle_letter();
            if (letter == '\0')
                break;
            int kind = short_option_kind(letter);
            if (kind == 0) {
                ravfe_warnc(0, "Unknown option -%c", letter);
                return '?';
            }
            if (kind == 1)
                return letter;
            // The bundle ends with the letter that takes an argument.
            const char *argument = *cursor != '\0' ? cursor : take_word(t);
            // Set before the checks, so that every way out resumes at a new word: the rest of this
            // one is the argument, as in "-xfa.tar", where f gets "a.tar".
            state = parser_state::next_word;
            if (argument == nullptr) {
                ravfe_warnc(0, "Option -%c requires an argument", letter);
                return '?';
            }
            if (letter == 'W') {
                // "-Wfile=a.tar" and "-W file=a.tar" both leave the cursor at "file=a.tar", which
                // the next turn of the loop parses as a long option.
                cursor = argument;
                long_prefix = "-W ";
                state = parser_state::long_option;
                break;
            }
            t->option_arg = argument;
            return letter;
        }

        case parser_state::long_option:
            // Moved on before parsing because the result is returned directly, whether or not the
            // option was good.
            state = parser_state::next_word;
            return parse_long_option(t);
        }
    }
}
