// ravlo_string: growth, appends and copies, and the conversions between
// wide text, UTF-8 and the locale's multibyte encoding.
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/ravlo_private.h"
#include "core/ravlo_string.h"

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

ravlo_string *ensure_or_die(ravlo_string *as, size_t size)
{
    if (__ravlo_string_ensure(as, size) == nullptr)
        __ravlo_errx(1, "Out of memory");
    return as;
}

} // namespace

ravlo_string *__ravlo_string_ensure(ravlo_string *as, size_t size)
{
    if (as->s != nullptr && size <= as->buffer_length)
        return as;

    size_t capacity;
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

ravlo_string *__ravlo_string_append(ravlo_string *as, const char *bytes, size_t count)
{
    ensure_or_die(as, needed_size(as->length, count));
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
    free(as->s);
    as->s = nullptr;
    as->length = 0;
    as->buffer_length = 0;
}

namespace {

constexpr size_t CONVERSION_BUFFER = 256;

// Encodes one code point as UTF-8; false for values beyond 0x1FFFFF.
bool encode_utf8(unsigned long c, char *out, size_t *used)
{
    unsigned char *p = reinterpret_cast<unsigned char *>(out);
    if (c <= 0x7f) {
        p[0] = static_cast<unsigned char>(c);
        *used = 1;
    } else if (c <= 0x7ff) {
        p[0] = static_cast<unsigned char>(0xc0 | ((c >> 6) & 0x1f));
        p[1] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        *used = 2;
    } else if (c <= 0xffff) {
        p[0] = static_cast<unsigned char>(0xe0 | ((c >> 12) & 0x0f));
        p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
        p[2] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        *used = 3;
    } else if (c <= 0x1fffff) {
        p[0] = static_cast<unsigned char>(0xf0 | ((c >> 18) & 0x07));
        p[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3f));
        p[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
        p[3] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        *used = 4;
    } else {
        return false;
    }
    return true;
}

} // namespace

ravlo_string *__ravlo_strappend_w_utf8(ravlo_string *as, const wchar_t *w)
{
    char buf[CONVERSION_BUFFER];
    size_t used = 0;
    bool ok = true;
    while (*w != L'\0') {
        unsigned long c = static_cast<unsigned long>(static_cast<uint32_t>(*w++));
        if (c >= 0xd800 && c <= 0xdbff) {
            unsigned long low = static_cast<unsigned long>(static_cast<uint32_t>(*w));
            if (low >= 0xdc00 && low <= 0xdfff) {
                c = (c - 0xd800) * 0x400 + (low - 0xdc00) + 0x10000;
                ++w;
            }
        }
        size_t n = 0;
        if (!encode_utf8(c, buf + used, &n)) {
            buf[used] = '?';
            n = 1;
            ok = false;
        }
        used += n;
        if (used >= 240) {
            __ravlo_string_append(as, buf, used);
            used = 0;
        }
    }
    if (used > 0)
        __ravlo_string_append(as, buf, used);
    else
        __ravlo_string_append(as, "", 0);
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
        if (CONVERSION_BUFFER - used < max && used > 0) {
            __ravlo_string_append(as, buf, used);
            used = 0;
        }
        size_t n = wcrtomb(buf + used, *w++, &state);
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

int __ravlo_utf8_decode_char(wchar_t *out, const char *s, size_t n)
{
    if (n == 0)
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    unsigned char lead = p[0];
    if (lead == 0) {
        *out = 0;
        return 0;
    }
    size_t extra;
    unsigned long value;
    if (lead < 0x80) {
        *out = static_cast<wchar_t>(lead);
        return 1;
    } else if ((lead & 0xe0) == 0xc0) {
        extra = 1;
        value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        extra = 2;
        value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        extra = 3;
        value = lead & 0x07;
    } else {
        return -1;
    }
    if (extra >= n)
        return -1;
    for (size_t i = 1; i <= extra; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return -1;
        value = (value << 6) | (p[i] & 0x3f);
    }
    *out = static_cast<wchar_t>(value);
    return static_cast<int>(extra + 1);
}

wchar_t *__ravlo_string_utf8_w(ravlo_string *as)
{
    size_t count = needed_size(as->length, 0);
    wchar_t *w = static_cast<wchar_t *>(calloc(count, sizeof(wchar_t)));
    if (w == nullptr)
        __ravlo_errx(1, "Out of memory");
    const char *p = as->s != nullptr ? as->s : "";
    const char *end = p + as->length;
    wchar_t *dest = w;
    while (p < end) {
        // Offer up to 8 bytes but never beyond the text's terminator.
        size_t avail = static_cast<size_t>(end - p) + 1;
        int n = __ravlo_utf8_decode_char(dest, p, avail < 8 ? avail : 8);
        if (n == 0)
            break;
        if (n < 0) {
            free(w);
            return nullptr;
        }
        p += n;
        ++dest;
    }
    *dest = L'\0';
    return w;
}
