// ravlo_string: growth, appends and copies, and the conversions between
// wide text, UTF-8 and the locale's multibyte encoding.
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "core/ravlo_private.h"
#include "core/ravlo_string.h"
#include "core/ravlo_utf8.h"

namespace {

// The room needed for `length` + `count` + a terminator; a sum that wraps
// would make the buffer too small, so it ends the process instead.
size_t needed_size(size_t length, size_t count)
{
    size_t sum;
    if (__builtin_add_overflow(length, count, &sum) || __builtin_add_overflow(sum, 1, &sum))
        __ravlo_errx(1, "Out of memory");
    return sum;
}

// Makes a failed growth end the process, so the appends and copies below write to the buffer
// without checking for null.
ravlo_string *ensure_or_die(ravlo_string *as, size_t size)
{
    if (__ravlo_string_ensure(as, size) == nullptr)
        __ravlo_errx(1, "Out of memory");
    return as;
}

} // namespace

ravlo_string *__ravlo_string_ensure(ravlo_string *as, size_t size)
{
    // A string with no buffer goes on even for a size of 0, so a successful call leaves memory
    // where a terminator can be written.
    if (as->s != nullptr && size <= as->buffer_length)
        return as;

    size_t capacity;
    // Capacity starts at 32, doubles while below 8192, then grows by a quarter: 4096 gives 8192,
    // which gives 10240. A request beyond that step is met exactly, so 100 asked of a 32-byte
    // buffer allocates 100, not 64.
    if (as->buffer_length < 32) {
        capacity = 32;
    } else if (as->buffer_length < 8192) {
        capacity = as->buffer_length * 2;
    } else {
        if (__builtin_add_overflow(as->buffer_length, as->buffer_length / 4, &capacity)) {
            __ravlo_string_free(as);
            return nullptr;
        }
    }
    if (capacity < size)
        capacity = size;
    char *p = static_cast<char *>(realloc(as->s, capacity));
    // A failed realloc leaves the old block allocated, so it is freed here. A null return
    // therefore means the previous text is gone and the string is empty, not merely unchanged.
    if (p == nullptr) {
        free(as->s);
        as->s = nullptr;
        as->length = 0;
        as->buffer_length = 0;
        return nullptr;
    }
    as->s = p;
    as->buffer_length = capacity;
    return as;
}

// `bytes` must not point into the string's own buffer when growth is needed, because realloc may
// move that buffer before the copy.
ravlo_string *__ravlo_string_append(ravlo_string *as, const char *bytes, size_t count)
{
    ensure_or_die(as, needed_size(as->length, count));
    // The pointer may be null when the count is 0, as when __ravlo_strncat is given null, and
    // memmove must not receive it.
    if (count > 0)
        memmove(as->s + as->length, bytes, count);
    as->length += count;
    as->s[as->length] = '\0';
    return as;
}

ravlo_string *__ravlo_strncat(ravlo_string *as, const void *bytes, size_t limit)
{
    const char *p = static_cast<const char *>(bytes);
    size_t n = 0;
    if (p != nullptr)
        n = strnlen(p, limit);
    return __ravlo_string_append(as, p, n);
}

ravlo_string *__ravlo_strappend_char(ravlo_string *as, char c)
{
    return __ravlo_string_append(as, &c, 1);
}

ravlo_string *__ravlo_string_copy(ravlo_string *dest, const ravlo_string *src)
{
    // An empty source may have no buffer to copy from. A destination that has none either stays
    // without one.
    if (src->length == 0) {
        dest->length = 0;
        if (dest->s != nullptr)
            dest->s[0] = '\0';
        return dest;
    }
    ensure_or_die(dest, needed_size(src->length, 0));
    memmove(dest->s, src->s, src->length);
    dest->length = src->length;
    dest->s[dest->length] = '\0';
    return dest;
}

void __ravlo_string_concat(ravlo_string *dest, const ravlo_string *src)
{
    if (src->length == 0)
        return;
    __ravlo_string_append(dest, src->s, src->length);
}

void __ravlo_string_free(ravlo_string *as)
{
    // Clearing the fields lets the string be filled or freed again.
    free(as->s);
    as->s = nullptr;
    as->length = 0;
    as->buffer_length = 0;
}

namespace {

constexpr size_t CONVERSION_BUFFER = 256;

} // namespace

ravlo_string *__ravlo_strappend_w_utf8(ravlo_string *as, const wchar_t *w)
{
    std::string utf8;
    // Values without a UTF-8 form arrive here as '?', so the whole text is appended even when the
    // result is null.
    bool ok = wide_to_utf8(w, utf8, UTF8_PERMISSIVE);
    __ravlo_string_append(as, utf8.data(), utf8.size());
    return ok ? as : nullptr;
}

ravlo_string *__ravlo_strappend_w_mbs(ravlo_string *as, const wchar_t *w)
{
    char buf[CONVERSION_BUFFER];
    size_t used = 0;
    mbstate_t state;
    memset(&state, 0, sizeof state);
    size_t max = MB_CUR_MAX;
    while (*w != L'\0') {
        // wcrtomb may write up to MB_CUR_MAX bytes, so the batch is flushed before less than that
        // remains free. With a maximum of 6, this happens once more than 250 bytes are used.
        if (CONVERSION_BUFFER - used < max && used > 0) {
            __ravlo_string_append(as, buf, used);
            used = 0;
        }
        size_t n = wcrtomb(buf + used, *w++, &state);
        // Batches already flushed stay in the string, while characters still in `buf` are dropped.
        if (n == static_cast<size_t>(-1))
            return nullptr;
        used += n;
    }
    if (used > 0)
        __ravlo_string_append(as, buf, used);
    else
        __ravlo_string_append(as, "", 0);
    return as;
}

wchar_t *__ravlo_string_utf8_w(ravlo_string *as)
{
    std::string_view text = ravlo_string_view(as);
    text = text.substr(0, text.find('\0'));
    std::wstring wide;
    if (!utf8_to_wide(text, wide, UTF8_PERMISSIVE))
        return nullptr;
    // The extra zeroed element is the terminator. The caller owns the block and releases it with
    // free.
    wchar_t *w = static_cast<wchar_t *>(calloc(wide.size() + 1, sizeof(wchar_t)));
    if (w == nullptr)
        __ravlo_errx(1, "Out of memory");
    wmemcpy(w, wide.data(), wide.size());
    return w;
}
