// The checked number parsers of ravlo_number.h: one digit scanner with
// overflow detection under fixed fields, base-256 fields, whole texts and
// decimal times.
#include <climits>

#include "core/ravlo_number.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_padding(char c) { return c == '\0' || c == ' '; }

// The digits from `pos` on, with the sign already taken: how many there
// were and whether the magnitude left the signed 64-bit range. Scanning
// goes on after an overflow so that the caller learns where the digits end.
struct digit_run {
    int64_t value;
    size_t count;
    bool overflow;
};

digit_run scan_digits(std::string_view text, size_t pos, unsigned base, bool negative)
{
    // The magnitude may reach INT64_MAX, or one more below zero.
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    digit_run run{0, 0, false};
    for (size_t i = pos; i < text.size(); ++i) {
        int digit = ravlo_digit_value(text[i], base);
        if (digit < 0)
            break;
        ++run.count;
        if (run.overflow)
            continue;
        uint64_t next;
        if (__builtin_mul_overflow(magnitude, uint64_t{base}, &next) ||
            __builtin_add_overflow(next, static_cast<uint64_t>(digit), &next) || next > limit) {
            run.overflow = true;
            continue;
        }
        magnitude = next;
    }
    if (run.overflow)
        run.value = negative ? INT64_MIN : INT64_MAX;
    else if (negative)
        run.value = magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    else
        run.value = static_cast<int64_t>(magnitude);
    return run;
}

number_verdict verdict_of(const digit_run &run, bool junk_follows)
{
    if (run.count == 0)
        return number_verdict::not_a_number;
    if (run.overflow)
        return number_verdict::overflow;
    return junk_follows ? number_verdict::trailing_junk : number_verdict::ok;
}

} // namespace

parsed_number parse_number_field(std::string_view field, field_syntax syntax)
{
    size_t pos = 0;
    if (syntax.leading_blanks)
        while (pos < field.size() && is_blank(field[pos]))
            ++pos;
    bool negative = false;
    if (syntax.sign && pos < field.size() && field[pos] == '-') {
        negative = true;
        ++pos;
    }
    digit_run run = scan_digits(field, pos, syntax.base, negative);
    size_t end = pos + run.count;
    bool junk = false;
    for (size_t i = end; i < field.size() && !junk; ++i)
        junk = !syntax.padded || !is_padding(field[i]);
    return {run.count == 0 ? 0 : run.value, verdict_of(run, junk)};
}

parsed_number parse_base256_field(std::string_view field)
{
    if (field.empty())
        return {0, number_verdict::not_a_number};
    const auto *u = reinterpret_cast<const unsigned char *>(field.data());
    const size_t width = field.size();
    const bool negative = (u[0] & 0x40) != 0;
    // The first byte's low 6 bits, sign-extended to a full byte.
    unsigned c = negative ? (u[0] | 0xc0U) : (u[0] & 0x3fU);
    const unsigned fill = negative ? 0xffU : 0x00U;
    const parsed_number saturated{negative ? INT64_MIN : INT64_MAX, number_verdict::overflow};

    // Leading bytes beyond the 8 that fit must be pure sign, and the top
    // byte that fits must agree with the sign.
    size_t i = 0;
    while (width - i > sizeof(int64_t)) {
        if (c != fill)
            return saturated;
        c = u[++i];
    }
    if (((c ^ fill) & 0x80U) != 0)
        return saturated;
    uint64_t value = negative ? ~uint64_t{0} : 0;
    for (;;) {
        value = (value << 8) | c;
        if (++i >= width)
            break;
        c = u[i];
    }
    return {static_cast<int64_t>(value), number_verdict::ok};
}

parsed_number parse_tar_number(std::string_view field)
{
    if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80U) != 0)
        return parse_base256_field(field);
    return parse_number_field(field, TAR_OCTAL_FIELD);
}

parsed_number parse_number_text(std::string_view text, unsigned base)
{
    size_t pos = 0;
    bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++pos;
    digit_run run = scan_digits(text, pos, base, negative);
    bool junk = pos + run.count < text.size();
    return {run.count == 0 ? 0 : run.value, verdict_of(run, junk)};
}

parsed_time parse_decimal_time(std::string_view text)
{
    size_t pos = 0;
    bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++pos;
    // The seconds' magnitude; the sign is applied with the fraction.
    digit_run whole = scan_digits(text, pos, 10, false);
    pos += whole.count;
    long ns = 0;
    bool junk = false;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        long scale = 100000000;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
            ns += (text[pos] - '0') * scale;
            scale /= 10;
        }
    }
    junk = pos < text.size();
    int64_t seconds = whole.value;
    if (negative) {
        seconds = -seconds;
        if (ns != 0) {
            // -1.25 is 1.25 seconds before the epoch: -2 plus 0.75.
            seconds = seconds == -INT64_MAX ? INT64_MIN : seconds - 1;
            ns = 1000000000 - ns;
        }
        if (whole.overflow)
            seconds = INT64_MIN;
    }
    return {seconds, ns, verdict_of(whole, junk)};
}

bool format_number_digits(char *out, size_t digits, int64_t value, unsigned base)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    if (value < 0)
        return false;
    uint64_t v = static_cast<uint64_t>(value);
    char buffer[64];
    for (size_t i = digits; i > 0; --i) {
        if (i <= sizeof buffer)
            buffer[i - 1] = DIGITS[v % base];
        v /= base;
    }
    if (v != 0 || digits > sizeof buffer)
        return false;
    for (size_t i = 0; i < digits; ++i)
        out[i] = buffer[i];
    return true;
}

void format_base256_field(char *out, size_t width, int64_t value)
{
    if (width == 0)
        return;
    uint64_t v = static_cast<uint64_t>(value);
    for (size_t i = width; i > 0; --i) {
        out[i - 1] = static_cast<char>(v & 0xff);
        // Sign-extend so that widths beyond 8 bytes stay correct.
        v = static_cast<uint64_t>(static_cast<int64_t>(v) >> 8);
    }
    out[0] = static_cast<char>(static_cast<unsigned char>(out[0]) | 0x80);
}
