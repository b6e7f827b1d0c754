// The option-string tokenizer: text such as "compression-level=9,iso9660:!rockridge"
// handed out one entry at a time to the module it applies to.
#include <cstring>

#include "core/ravlo_private.h"

namespace {

// Reads an option string one character at a time and stops after the first entry that applies to
// the given module. The result is the number of characters consumed, 0 when no such entry is left,
// or -1 for malformed text or an entry too long for the buffers. A caller gets the next entry by
// advancing the text by that number and calling again. Entries for other modules are skipped
// inside the loop, yet must still be well formed and fit.
enum class State { EntryStart, NameMaybeModule, NameAfterModule, Value };

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

int __ravlo_parse_options(const char *text, const char *module, int key_size, char *key,
                          int value_size, char *value)
{
    if (text == nullptr || key_size < 1 || value_size < 1)
        return text == nullptr ? 0 : -1;
    State state = State::EntryStart;
    int kpos = 0, vpos = 0;
    bool negated = false, applies = true;
    const char *p = text;

    // The count includes the comma: "compression-level=9," returns 20, so the next call starts
    // right at the following entry.
    auto finish = [&](const char *after) {
        key[kpos] = '\0';
        value[vpos] = '\0';
        return static_cast<int>(after - text);
    };
    // A name without '=' is a switch: "rockridge" yields "1", "!rockridge" an empty value.
    auto bare_value = [&]() {
        vpos = 0;
        if (!negated) {
            value[0] = '1';
            vpos = 1;
        }
    };

    for (;;) {
        if (state == State::EntryStart) {
            kpos = vpos = 0;
            negated = false;
            applies = true;
            state = State::NameMaybeModule;
        }
        char c = *p;
        if (c == '\0')
            break;
        if (state == State::Value) {
            if (c == ',') {
                if (vpos == 0)
                    return -1;
                ++p;
                if (applies)
                    return finish(p);
                state = State::EntryStart;
                continue;
            }
            // Blanks are dropped even inside a value, so "1 2" reads as "12"; other characters
            // except the comma are kept, including '=' and ':'.
            if (c != ' ') {
                if (vpos >= value_size - 1)
                    return -1;
                value[vpos++] = c;
            }
            ++p;
            continue;
        }
        // One of the two name states.
        if (is_name_char(c)) {
            if (kpos == 0 && !(c >= 'a' && c <= 'z'))
                return -1;
            // The last place is kept for the terminating NUL.
            if (kpos >= key_size - 1)
                return -1;
            key[kpos++] = c;
        } else if (c == '!') {
            if (kpos != 0)
                return -1;
            negated = true;
        } else if (c == ',') {
            if (kpos == 0)
                return -1;
            bare_value();
            ++p;
            if (applies)
                return finish(p);
            state = State::EntryStart;
            continue;
        } else if (c == ':') {
            if (state == State::NameAfterModule || kpos == 0 || negated)
                return -1;
            // The name collected so far was a module prefix; key serves as scratch space for it
            // and is then refilled from the start. Without a prefix, applies stays true and the
            // entry suits every module.
            key[kpos] = '\0';
            if (strcmp(key, module != nullptr ? module : "") != 0)
                applies = false;
            kpos = 0;
            state = State::NameAfterModule;
        } else if (c == '=') {
            // A negated name already has its value, so "!name=x" is refused.
            if (kpos == 0 || negated)
                return -1;
            state = State::Value;
        } else if (c != ' ') {
            return -1;
        }
        ++p;
    }

    // End of the text.
    if (state == State::Value) {
        if (vpos == 0)
            return -1;
        // Here p is at the NUL, so a further call sees an empty text and returns 0.
        return applies ? finish(p) : 0;
    }
    if (kpos > 0) {
        bare_value();
        return applies ? finish(p) : 0;
    }
    return 0;
}
