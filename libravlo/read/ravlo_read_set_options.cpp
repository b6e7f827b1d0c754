// Option strings on a read handle: offered to each registered format reader
// by name, then to the registered decoders by name.
#include "read/ravlo_read_private.h"

namespace {

constexpr int OPTION_BUFFER = 64;

// Runs the tokenizer over `text` for one module name and hands each option
// to `handler`. `position` carries over from one module to the next.
template <typename Handler>
int offer_options(const char *text, size_t *position, const char *module, Handler handler,
                  bool *syntax_error)
{
    char key[OPTION_BUFFER], value[OPTION_BUFFER];
    for (;;) {
        int used = __ravlo_parse_options(text + *position, module, OPTION_BUFFER, key,
                                         OPTION_BUFFER, value);
        if (used < 0) {
            *syntax_error = true;
            return RAVLO_OK;
        }
        *syntax_error = false;
        if (used == 0)
            return RAVLO_OK;
        *position += static_cast<size_t>(used);
        int r = handler(key, value[0] == '\0' ? nullptr : value);
        if (r == RAVLO_FATAL)
            return r;
    }
}

} // namespace

extern "C" {

int ravlo_read_set_format_options(struct ravlo *_a, const char *text)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_set_format_options");
    if (text == nullptr || *text == '\0')
        return RAVLO_OK;
    ravlo_read *a = ravlo_read_cast(_a);
    size_t position = 0;
    bool syntax_error = false;
    ravlo_format_descriptor *saved = a->format;
    for (auto &format : a->formats) {
        if (format.bid == nullptr || format.name == nullptr || format.options == nullptr)
            continue;
        a->format = &format;
        int r = offer_options(text, &position, format.name,
                              [&](const char *k, const char *v) { return format.options(a, k, v); },
                              &syntax_error);
        a->format = saved;
        if (r == RAVLO_FATAL)
            return r;
    }
    if (syntax_error)
        return ravlo_fail(_a, RAVLO_WARN, RAVLO_ERRNO_MISC, "Illegal format options.");
    return RAVLO_OK;
}

int ravlo_read_set_filter_options(struct ravlo *_a, const char *text)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_set_filter_options");
    if (text == nullptr || *text == '\0')
        return RAVLO_OK;
    ravlo_read *a = ravlo_read_cast(_a);
    size_t position = 0;
    bool syntax_error = false;
    // Before the handle opens there is no chain yet: the options go to the
    // registered decoders that take some (the xz decoder's thread count),
    // to be used by every stage they start.
    for (auto &bidder : a->bidders) {
        if (bidder.bid == nullptr || bidder.options == nullptr || bidder.name == nullptr)
            continue;
        int r = offer_options(text, &position, bidder.name,
                              [&](const char *k, const char *v) { return bidder.options(&bidder, k, v); },
                              &syntax_error);
        if (r == RAVLO_FATAL)
            return r;
    }
    if (syntax_error)
        return ravlo_fail(_a, RAVLO_WARN, RAVLO_ERRNO_MISC, "Illegal format options.");
    return RAVLO_OK;
}

int ravlo_read_set_options(struct ravlo *_a, const char *text)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_set_options");
    ravlo_clear_error(_a);
    int r = ravlo_read_set_format_options(_a, text);
    if (r != RAVLO_OK)
        return r;
    return ravlo_read_set_filter_options(_a, text);
}

} // extern "C"
