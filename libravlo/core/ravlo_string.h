// Growable byte strings with a terminating NUL, their character-set
// conversions and the library's small formatter.
#ifndef RAVLO_STRING_H_INCLUDED
#define RAVLO_STRING_H_INCLUDED

#include <cstdarg>
#include <cstddef>
#include <cwchar>
#include <string_view>

struct ravlo_string {
    char *s;              // none until the first growth
    size_t length;        // bytes of text, not counting the terminator
    size_t buffer_length; // bytes allocated at s
};

ravlo_string *__ravlo_string_ensure(ravlo_string *, size_t size);
ravlo_string *__ravlo_string_append(ravlo_string *, const char *bytes, size_t count);
ravlo_string *__ravlo_strncat(ravlo_string *, const void *bytes, size_t limit);
ravlo_string *__ravlo_strappend_char(ravlo_string *, char c);
ravlo_string *__ravlo_string_copy(ravlo_string *dest, const ravlo_string *src);
void __ravlo_string_concat(ravlo_string *dest, const ravlo_string *src);
void __ravlo_string_free(ravlo_string *);
ravlo_string *__ravlo_strappend_w_utf8(ravlo_string *, const wchar_t *);
ravlo_string *__ravlo_strappend_w_mbs(ravlo_string *, const wchar_t *);
wchar_t *__ravlo_string_utf8_w(ravlo_string *);
void __ravlo_string_sprintf(ravlo_string *, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void __ravlo_string_vsprintf(ravlo_string *, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

inline void ravlo_string_reset(ravlo_string *as) { as->length = 0; }
inline size_t ravlo_string_length(const ravlo_string *as) { return as->length; }
inline ravlo_string *ravlo_string_append_text(ravlo_string *as, const char *text)
{
    return __ravlo_strncat(as, text, static_cast<size_t>(-1));
}
inline ravlo_string *ravlo_string_set_text(ravlo_string *as, const char *text)
{
    ravlo_string_reset(as);
    return ravlo_string_append_text(as, text);
}
inline ravlo_string *ravlo_string_set_bytes(ravlo_string *as, const void *bytes, size_t limit)
{
    ravlo_string_reset(as);
    return __ravlo_strncat(as, bytes, limit);
}
inline ravlo_string *ravlo_string_append_view(ravlo_string *as, std::string_view v)
{
    return __ravlo_string_append(as, v.data(), v.size());
}
// The text of a string as a view; empty when nothing was ever stored.
inline std::string_view ravlo_string_view(const ravlo_string *as)
{
    return as->s != nullptr ? std::string_view(as->s, as->length) : std::string_view();
}

// RAII owner for a ravlo_string used as a local or a member.
struct ravlo_string_owner {
    ravlo_string str{nullptr, 0, 0};
    ravlo_string_owner() = default;
    ravlo_string_owner(const ravlo_string_owner &) = delete;
    ravlo_string_owner &operator=(const ravlo_string_owner &) = delete;
    ~ravlo_string_owner() { __ravlo_string_free(&str); }
    ravlo_string *get() { return &str; }
    const char *c_str() const { return str.s != nullptr ? str.s : ""; }
};

#endif
