// The library's small formatter: enough of printf for error messages, with
// no floating point, widths or flags, and no dependence on the C library's
// locale-sensitive printf.
#include <cstdarg>
#include <cstdint>

#include "core/ravlo_private.h"
#include "core/ravlo_string.h"

namespace {

void append_unsigned(ravlo_string *as, uint64_t value, unsigned base)
{
    static constexpr char digits[] = "0123456789abcdef";
    char buf[72];
    char *p = buf + sizeof buf;
    do {
        *--p = digits[value % base];
        value /= base;
    } while (value != 0);
    __ravlo_string_append(as, p, static_cast<size_t>(buf + sizeof buf - p));
}

void append_signed(ravlo_string *as, int64_t value)
{
    if (value < 0) {
        __ravlo_strappend_char(as, '-');
        // The magnitude computed in unsigned arithmetic is right for the most
        // negative value too, which cannot be negated as a signed number.
        append_unsigned(as, 0 - static_cast<uint64_t>(value), 10);
    } else {
        append_unsigned(as, static_cast<uint64_t>(value), 10);
    }
}

enum class Width { Int, Long, Max };

int64_t take_signed(va_list &ap, Width w)
{
    switch (w) {
    case Width::Max: return va_arg(ap, int64_t);
    case Width::Long: return va_arg(ap, long);
    default: return va_arg(ap, int);
    }
}

uint64_t take_unsigned(va_list &ap, Width w)
{
    switch (w) {
    case Width::Max: return va_arg(ap, uint64_t);
    case Width::Long: return va_arg(ap, unsigned long);
    default: return va_arg(ap, unsigned int);
    }
}

} // namespace

void __ravlo_string_vsprintf(ravlo_string *as, const char *format, va_list ap_in)
{
    if (__ravlo_string_ensure(as, 64) == nullptr)
        __ravlo_errx(1, "Out of memory");
    if (format == nullptr) {
        // Nothing to append. Terminating at s[0] would cut a text that is
        // already there while `length` still counts it.
        as->s[as->length] = '\0';
        return;
    }
    va_list ap;
    va_copy(ap, ap_in);
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            __ravlo_strappend_char(as, *p);
            continue;
        }
        const char *start = p;
        Width w = Width::Int;
        const char *q = p + 1;
        if (*q == 'j') {
            w = Width::Max;
            ++q;
        } else if (*q == 'l') {
            w = Width::Long;
            ++q;
        }
        switch (*q) {
        case '%':
            if (w != Width::Int)
                goto unknown;
            __ravlo_strappend_char(as, '%');
            break;
        case 'c':
            __ravlo_strappend_char(as, static_cast<char>(va_arg(ap, int)));
            break;
        case 'd':
            append_signed(as, take_signed(ap, w));
            break;
        case 'u':
            append_unsigned(as, take_unsigned(ap, w), 10);
            break;
        case 'o':
            append_unsigned(as, take_unsigned(ap, w), 8);
            break;
        case 'x':
        case 'X':
            append_unsigned(as, take_unsigned(ap, w), 16);
            break;
        case 's': {
            const char *text = va_arg(ap, const char *);
            ravlo_string_append_text(as, text != nullptr ? text : "(null)");
            break;
        }
        default:
        unknown:
            // Unknown conversions reach the output unchanged: emit the '%'
            // and carry on with the character after it.
            __ravlo_strappend_char(as, '%');
            p = start;
            continue;
        }
        p = q;
    }
    va_end(ap);
}

void __ravlo_string_sprintf(ravlo_string *as, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    __ravlo_string_vsprintf(as, format, ap);
    va_end(ap);
}
