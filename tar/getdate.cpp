// The date phrase parser behind --newer: a tokenizer over the word table,
// recognisers for each kind of phrase over the token array, and the calendar
// arithmetic, all of it in 64-bit integers that fail instead of wrapping.
#include "getdate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <initializer_list>
#include <span>
#include <vector>

namespace {

static_assert(sizeof(time_t) == 8, "times are 64-bit seconds");

// ---------------------------------------------------------------------------
// Checked arithmetic

// A signed 64-bit value whose arithmetic records an overflow instead of
// wrapping. The record sticks through later operations, so a chain of them
// needs one check at its end.
class checked {
public:
    constexpr checked(int64_t value = 0) : value_(value) {}

    // The value, or nothing once any step overflowed.
    std::optional<int64_t> get() const
    {
        return overflow_ ? std::nullopt : std::optional<int64_t>(value_);
    }

    checked &operator+=(checked other)
    {
        overflow_ |= other.overflow_ | __builtin_add_overflow(value_, other.value_, &value_);
        return *this;
    }
    checked &operator-=(checked other)
    {
        overflow_ |= other.overflow_ | __builtin_sub_overflow(value_, other.value_, &value_);
        return *this;
    }
    checked &operator*=(checked other)
    {
        overflow_ |= other.overflow_ | __builtin_mul_overflow(value_, other.value_, &value_);
        return *this;
    }
    friend checked operator+(checked a, checked b) { return a += b; }
    friend checked operator-(checked a, checked b) { return a -= b; }
    friend checked operator*(checked a, checked b) { return a *= b; }
    checked operator-() const { return checked(0) - *this; }

private:
    int64_t value_;
    bool overflow_ = false;
};

constexpr int64_t seconds_per_hour = 3600;
constexpr int64_t seconds_per_day = 24 * seconds_per_hour;

// ---------------------------------------------------------------------------
// Tokens and the word table

// A character that is part of no word or number is a token of its own kind;
// the word kinds lie above every character. T_END closes the token list.
enum : int {
    T_END = 0,
    T_AGO = 260,
    T_DAY,
    T_DAYZONE,
    T_AMPM,
    T_MONTH,
    T_MONTH_UNIT,
    T_SEC_UNIT,
    T_NUMBER,
    T_ZONE,
    T_DST,
};

struct token {
    int kind;
    int64_t value;
};

// A phrase of more tokens than this, the end marker included, is refused.
constexpr size_t max_tokens = 256;
// Longer words are cut to this length for the comparison with the table.
constexpr size_t max_word = 63;

struct word {
    std::string_view name;
    int kind;
    int64_t value;
    size_t abbreviation; // shortest prefix accepted; 0: only the whole name
};

constexpr int64_t h = seconds_per_hour;

// Searched in this order; the first entry the word matches wins. Zone values
// are seconds west of UTC. The single letters are the military zones with the
// signs the mail standards of their time gave them.
constexpr word words[] = {
    {"am", T_AMPM, 0, 0},
    {"pm", T_AMPM, 1, 0},

    {"january", T_MONTH, 1, 3},
    {"february", T_MONTH, 2, 3},
    {"march", T_MONTH, 3, 3},
    {"april", T_MONTH, 4, 3},
    {"may", T_MONTH, 5, 3},
    {"june", T_MONTH, 6, 3},
    {"july", T_MONTH, 7, 3},
    {"august", T_MONTH, 8, 3},
    {"september", T_MONTH, 9, 3},
    {"october", T_MONTH, 10, 3},
    {"november", T_MONTH, 11, 3},
    {"december", T_MONTH, 12, 3},

    {"sunday", T_DAY, 0, 2},
    {"monday", T_DAY, 1, 3},
    {"tuesday", T_DAY, 2, 2},
    {"wednesday", T_DAY, 3, 3},
    {"thursday", T_DAY, 4, 2},
    {"friday", T_DAY, 5, 2},
    {"saturday", T_DAY, 6, 2},

    {"gmt", T_ZONE, 0, 0},
    {"ut", T_ZONE, 0, 0},
    {"utc", T_ZONE, 0, 0},
    {"wet", T_ZONE, 0, 0},
    {"bst", T_DAYZONE, 0, 0},
    {"wat", T_ZONE, 1 * h, 0},
    {"at", T_ZONE, 2 * h, 0},
    {"nft", T_ZONE, 12600, 0},
    {"nst", T_ZONE, 12600, 0},
    {"ndt", T_DAYZONE, 12600, 0},
    {"ast", T_ZONE, 4 * h, 0},
    {"adt", T_DAYZONE, 4 * h, 0},
    {"est", T_ZONE, 5 * h, 0},
    {"edt", T_DAYZONE, 5 * h, 0},
    {"cst", T_ZONE, 6 * h, 0},
    {"cdt", T_DAYZONE, 6 * h, 0},
    {"mst", T_ZONE, 7 * h, 0},
    {"mdt", T_DAYZONE, 7 * h, 0},
    {"pst", T_ZONE, 8 * h, 0},
    {"pdt", T_DAYZONE, 8 * h, 0},
    {"yst", T_ZONE, 9 * h, 0},
    {"ydt", T_DAYZONE, 9 * h, 0},
    {"hst", T_ZONE, 10 * h, 0},
    {"cat", T_ZONE, 10 * h, 0},
    {"ahst", T_ZONE, 10 * h, 0},
    {"hdt", T_DAYZONE, 10 * h, 0},
    {"nt", T_ZONE, 11 * h, 0},
    {"idlw", T_ZONE, 12 * h, 0},
    {"cet", T_ZONE, -1 * h, 0},
    {"met", T_ZONE, -1 * h, 0},
    {"mewt", T_ZONE, -1 * h, 0},
    {"swt", T_ZONE, -1 * h, 0},
    {"fwt", T_ZONE, -1 * h, 0},
    {"mest", T_DAYZONE, -1 * h, 0},
    {"sst", T_DAYZONE, -1 * h, 0},
    {"fst", T_DAYZONE, -1 * h, 0},
    {"eet", T_ZONE, -2 * h, 0},
    {"bt", T_ZONE, -3 * h, 0},
    {"it", T_ZONE, -12600, 0},
    {"zp4", T_ZONE, -4 * h, 0},
    {"zp5", T_ZONE, -5 * h, 0},
    {"ist", T_ZONE, -19800, 0},
    {"zp6", T_ZONE, -6 * h, 0},
    {"wast", T_ZONE, -7 * h, 0},
    {"wadt", T_DAYZONE, -7 * h, 0},
    {"jt", T_ZONE, -27000, 0},
    {"cct", T_ZONE, -8 * h, 0},
    {"jst", T_ZONE, -9 * h, 0},
    {"cast", T_ZONE, -34200, 0},
    {"cadt", T_DAYZONE, -34200, 0},
    {"east", T_ZONE, -10 * h, 0},
    {"gst", T_ZONE, -10 * h, 0},
    {"eadt", T_DAYZONE, -10 * h, 0},
    {"nzt", T_ZONE, -12 * h, 0},
    {"nzst", T_ZONE, -12 * h, 0},
    {"idle", T_ZONE, -12 * h, 0},
    {"nzdt", T_DAYZONE, -12 * h, 0},
    {"dst", T_DST, 0, 0},

    {"years", T_MONTH_UNIT, 12, 4},
    {"months", T_MONTH_UNIT, 1, 5},
    {"fortnights", T_SEC_UNIT, 14 * seconds_per_day, 9},
    {"weeks", T_SEC_UNIT, 7 * seconds_per_day, 4},
    {"days", T_SEC_UNIT, seconds_per_day, 3},
    {"hours", T_SEC_UNIT, seconds_per_hour, 4},
    {"minutes", T_SEC_UNIT, 60, 3},
    {"seconds", T_SEC_UNIT, 1, 3},

    {"tomorrow", T_SEC_UNIT, seconds_per_day, 0},
    {"yesterday", T_SEC_UNIT, -seconds_per_day, 0},
    {"today", T_SEC_UNIT, 0, 0},
    {"now", T_SEC_UNIT, 0, 0},
    {"this", T_SEC_UNIT, 0, 0},
    // "next" is 2 because "second" is already the unit.
    {"last", T_NUMBER, -1, 0},
    {"next", T_NUMBER, 2, 0},

    {"first", T_NUMBER, 1, 0},
    {"1st", T_NUMBER, 1, 0},
    {"2nd", T_NUMBER, 2, 0},
    {"third", T_NUMBER, 3, 0},
    {"3rd", T_NUMBER, 3, 0},
    {"fourth", T_NUMBER, 4, 0},
    {"4th", T_NUMBER, 4, 0},
    {"fifth", T_NUMBER, 5, 0},
    {"5th", T_NUMBER, 5, 0},
    {"sixth", T_NUMBER, 6, 0},
    {"seventh", T_NUMBER, 7, 0},
    {"eighth", T_NUMBER, 8, 0},
    {"ninth", T_NUMBER, 9, 0},
    {"tenth", T_NUMBER, 10, 0},
    {"eleventh", T_NUMBER, 11, 0},
    {"twelfth", T_NUMBER, 12, 0},

    {"ago", T_AGO, 1, 0},

    {"a", T_ZONE, 1 * h, 0},
    {"b", T_ZONE, 2 * h, 0},
    {"c", T_ZONE, 3 * h, 0},
    {"d", T_ZONE, 4 * h, 0},
    {"e", T_ZONE, 5 * h, 0},
    {"f", T_ZONE, 6 * h, 0},
    {"g", T_ZONE, 7 * h, 0},
    {"h", T_ZONE, 8 * h, 0},
    {"i", T_ZONE, 9 * h, 0},
    {"k", T_ZONE, 10 * h, 0},
    {"l", T_ZONE, 11 * h, 0},
    {"m", T_ZONE, 12 * h, 0},
    {"n", T_ZONE, -1 * h, 0},
    {"o", T_ZONE, -2 * h, 0},
    {"p", T_ZONE, -3 * h, 0},
    {"q", T_ZONE, -4 * h, 0},
    {"r", T_ZONE, -5 * h, 0},
    {"s", T_ZONE, -6 * h, 0},
    {"t", T_ZONE, -7 * h, 0},
    {"u", T_ZONE, -8 * h, 0},
    {"v", T_ZONE, -9 * h, 0},
    {"w", T_ZONE, -10 * h, 0},
    {"x", T_ZONE, -11 * h, 0},
    {"y", T_ZONE, -12 * h, 0},
    {"z", T_ZONE, 0, 0},
};

bool matches(const word &w, std::string_view typed)
{
    size_t shortest = w.abbreviation != 0 ? w.abbreviation : w.name.size();
    return typed.size() >= shortest && w.name.starts_with(typed);
}

// The character classes of the phrase grammar are ASCII's, whatever the
// locale says about other bytes.
constexpr bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char to_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Hands out the tokens of a phrase one at a time.
class tokenizer {
public:
    explicit tokenizer(std::string_view text) : text_(text) {}

    // The next token; nothing at a number too large for 64 bits or a NUL
    // byte, which no phrase may hold.
    std::optional<token> next()
    {
        skip_blanks_and_comments();
        if (pos_ == text_.size())
            return token{T_END, 0};

        // A word is letters, digits and dots, lower-cased, the dots dropped
        // ("a.m." is "am").
        std::array<char, max_word> buffer;
        size_t length = 0;
        size_t end = pos_;
        for (; end < text_.size() && length < max_word; ++end) {
            char c = text_[end];
            if (!is_letter(c) && !is_digit(c) && c != '.')
                break;
            if (c != '.')
                buffer[length++] = to_lower(c);
        }
        std::string_view typed(buffer.data(), length);
        for (const word &w : words) {
            if (matches(w, typed)) {
                pos_ = end;
                return token{w.kind, w.value};
            }
        }

        // A number is its digits alone: "5pm" is the number 5, then "pm".
        char c = text_[pos_];
        if (is_digit(c)) {
            end = pos_;
            while (end < text_.size() && is_digit(text_[end]))
                ++end;
            int64_t value = 0;
            auto [stop, error] = std::from_chars(text_.data() + pos_, text_.data() + end, value);
            if (error != std::errc() || stop != text_.data() + end)
                return std::nullopt;
            pos_ = end;
            return token{T_NUMBER, value};
        }
        if (c == '\0')
            return std::nullopt;
        ++pos_;
        return token{static_cast<unsigned char>(c), 0};
    }

private:
    // Blanks, and comments in parentheses, which nest. A comment still open
    // at the end of the text runs to its end.
    void skip_blanks_and_comments()
    {
        while (pos_ < text_.size()) {
            if (is_blank(text_[pos_])) {
                ++pos_;
                continue;
            }
            if (text_[pos_] != '(')
                return;
            size_t depth = 0;
            do {
                if (text_[pos_] == '(')
                    ++depth;
                else if (text_[pos_] == ')')
                    --depth;
                ++pos_;
            } while (depth > 0 && pos_ < text_.size());
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// The tokens of the whole text, the end marker last; nothing when a token is
// bad or there are too many.
std::optional<std::vector<token>> tokenize(std::string_view text)
{
    std::vector<token> tokens;
    tokenizer source(text);
    for (;;) {
        std::optional<token> next = source.next();
        if (!next)
            return std::nullopt;
        if (tokens.size() == max_tokens - 1 && next->kind != T_END)
            return std::nullopt;
        tokens.push_back(*next);
        if (next->kind == T_END)
            return tokens;
    }
}

// ---------------------------------------------------------------------------
// Phrases

enum dst_mode { DST_ON, DST_OFF, DST_MAYBE };

struct date_parse_state {
    size_t token = 0;
    int have_year = 0;
    int have_month = 0;
    int have_day = 0;
    int have_weekday = 0;
    int have_time = 0;
    int have_zone = 0;
    int have_rel = 0;
    checked zone_offset; // seconds west of UTC
    int64_t day = 0;
    int64_t hour = 0;
    int64_t minutes = 0;
    int64_t month = 0;
    int64_t seconds = 0;
    int64_t year = 0;
    dst_mode dst = DST_ON;
    int64_t day_ordinal = 0; // "3rd tuesday": 3
    int64_t day_number = 0;  // 0 for sunday
    checked rel_months;
    checked rel_seconds;
    bool impossible = false; // a phrase gave a value that no time can have
};

// Recognises the phrases of a token list into the parse state, each kind of
// phrase by its own function, tried in a fixed order at every token.
class phrase_parser {
public:
    phrase_parser(std::span<const token> tokens, date_parse_state &st) : tokens_(tokens), st_(st) {}

    // Every phrase up to the end marker; false at a token where none begins.
    bool parse_all()
    {
        while (kind(0) != T_END) {
            if (!time_phrase() && !zone_phrase() && !date_phrase() && !weekday_phrase() &&
                !relative_phrase() && !number_phrase())
                return false;
        }
        return true;
    }

private:
    int kind(size_t ahead) const
    {
        size_t i = st_.token + ahead;
        return i < tokens_.size() ? tokens_[i].kind : T_END;
    }
    int64_t value(size_t ahead) const { return tokens_[st_.token + ahead].value; }
    // Whether the tokens from the current one on have these kinds.
    bool at(std::initializer_list<int> kinds) const
    {
        size_t ahead = 0;
        for (int k : kinds)
            if (kind(ahead++) != k)
                return false;
        return true;
    }
    void advance(size_t count) { st_.token += count; }

    void set_time(int64_t hour, int64_t minutes, int64_t seconds)
    {
        st_.hour = hour;
        st_.minutes = minutes;
        st_.seconds = seconds;
    }
    void set_date(int64_t year, int64_t month, int64_t day)
    {
        st_.year = year;
        ++st_.have_year;
        set_month_day(month, day);
    }
    void set_month_day(int64_t month, int64_t day)
    {
        st_.month = month;
        st_.day = day;
        ++st_.have_month;
        ++st_.have_day;
    }
    // +hhmm lies east of UTC, -hhmm west.
    void set_numeric_zone(int sign)
    {
        int64_t hhmm = value(1);
        checked east = checked(hhmm / 100) * seconds_per_hour + hhmm % 100 * 60;
        st_.zone_offset = checked(-sign) * east;
        st_.dst = DST_OFF;
        ++st_.have_zone;
        advance(2);
    }

    // 10:30:45, 10:30 or 10pm, then am/pm, then a numeric zone.
    bool time_phrase()
    {
        if (at({T_NUMBER, ':', T_NUMBER, ':', T_NUMBER})) {
            set_time(value(0), value(2), value(4));
            advance(5);
        } else if (at({T_NUMBER, ':', T_NUMBER})) {
            set_time(value(0), value(2), 0);
            advance(3);
        } else if (at({T_NUMBER, T_AMPM})) {
            set_time(value(0), 0, 0);
            advance(1);
        } else {
            return false;
        }
        ++st_.have_time;
        if (at({T_AMPM})) {
            // Hours of a 12-hour clock only; 12am is midnight.
            if (st_.hour < 0 || st_.hour > 12)
                st_.impossible = true;
            else
                st_.hour = st_.hour % 12 + (value(0) == 1 ? 12 : 0);
            advance(1);
        }
        if (at({'+', T_NUMBER}))
            set_numeric_zone(1);
        else if (at({'-', T_NUMBER}))
            set_numeric_zone(-1);
        return true;
    }

    bool zone_phrase()
    {
        if (at({T_ZONE, T_DST})) {
            st_.dst = DST_ON;
            st_.zone_offset = value(0);
            advance(2);
        } else if (at({T_ZONE})) {
            st_.dst = DST_OFF;
            st_.zone_offset = value(0);
            advance(1);
        } else if (at({T_DAYZONE})) {
            st_.dst = DST_ON;
            st_.zone_offset = value(0);
            advance(1);
        } else {
            return false;
        }
        ++st_.have_zone;
        return true;
    }

    bool date_phrase()
    {
        constexpr int N = T_NUMBER;
        constexpr int M = T_MONTH;
        if (at({N, '/', N, '/', N})) {
            if (value(0) >= 13)
                set_date(value(0), value(2), value(4));
            else
                set_date(value(4), value(0), value(2));
            advance(5);
        } else if (at({N, '/', N})) {
            set_month_day(value(0), value(2));
            advance(3);
        } else if (at({N, '-', N, '-', N})) {
            set_date(value(0), value(2), value(4));
            advance(5);
        } else if (at({N, '-', M, '-', N})) {
            if (value(0) > 31)
                set_date(value(0), value(2), value(4));
            else
                set_date(value(4), value(2), value(0));
            advance(5);
        } else if (at({M, N, ',', N})) {
            set_date(value(3), value(0), value(1));
            advance(4);
        } else if (at({M, N})) {
            set_month_day(value(0), value(1));
            advance(2);
        } else if (at({N, M, N})) {
            set_date(value(2), value(1), value(0));
            advance(3);
        } else if (at({N, M})) {
            set_month_day(value(1), value(0));
            advance(2);
        } else {
            return false;
        }
        return true;
    }

    // tuesday, "tuesday," or an ordinal and a day: "3rd tuesday", "last tuesday".
    bool weekday_phrase()
    {
        if (at({T_DAY})) {
            st_.day_ordinal = 1;
            st_.day_number = value(0);
            advance(at({T_DAY, ','}) ? 2 : 1);
        } else if (at({T_NUMBER, T_DAY})) {
            st_.day_ordinal = value(0);
            st_.day_number = value(1);
            advance(2);
        } else {
            return false;
        }
        ++st_.have_weekday;
        return true;
    }

    // [+|-] number unit, or a unit alone; "ago" after it negates everything
    // relative collected so far.
    bool relative_phrase()
    {
        bool matched = false;
        for (int unit : {T_SEC_UNIT, T_MONTH_UNIT}) {
            checked &total = unit == T_SEC_UNIT ? st_.rel_seconds : st_.rel_months;
            if (at({'-', T_NUMBER, unit})) {
                total -= checked(value(1)) * value(2);
                advance(3);
            } else if (at({'+', T_NUMBER, unit})) {
                total += checked(value(1)) * value(2);
                advance(3);
            } else if (at({T_NUMBER, unit})) {
                total += checked(value(0)) * value(1);
                advance(2);
            } else {
                continue;
            }
            matched = true;
            break;
        }
        if (!matched) {
            if (at({T_SEC_UNIT}))
                st_.rel_seconds += value(0);
            else if (at({T_MONTH_UNIT}))
                st_.rel_months += value(0);
            else
                return false;
            advance(1);
        }
        ++st_.have_rel;
        if (at({T_AGO})) {
            st_.rel_seconds = -st_.rel_seconds;
            st_.rel_months = -st_.rel_months;
            advance(1);
        }
        return true;
    }

    // A number alone: the year after a time, a date written yyyymmdd, an
    // hour, or a time written hhmm.
    bool number_phrase()
    {
        if (!at({T_NUMBER}))
            return false;
        int64_t n = value(0);
        if (st_.have_time != 0 && st_.have_year == 0 && st_.have_rel == 0) {
            st_.year = n;
            ++st_.have_year;
        } else if (n > 10000) {
            set_date(n / 10000, n / 100 % 100, n % 100);
        } else if (n < 24) {
            set_time(n, 0, 0);
            ++st_.have_time;
        } else if (n / 100 < 24 && n % 100 < 60) {
            // Deliberately no time phrase, so that a full time may follow.
            set_time(n / 100, n % 100, 0);
        } else {
            return false;
        }
        advance(1);
        return true;
    }

    std::span<const token> tokens_;
    date_parse_state &st_;
};

// ---------------------------------------------------------------------------
// Calendar arithmetic

constexpr int64_t min_year = 1970;
constexpr int64_t max_year = 9999;

constexpr bool is_leap(int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// For months 1 to 12.
constexpr int64_t days_in_month(int64_t year, int64_t month)
{
    constexpr std::array<int64_t, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date of the Gregorian calendar, by whole 400-year
// cycles of 146097 days counted from a year that begins in March, so that the
// leap day ends its year.
constexpr int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(days_from_civil(2100, 3, 1) - days_from_civil(2100, 2, 28) == 1);

struct civil_time {
    int64_t year;
    int64_t month; // 1 to 12
    int64_t day;
    int64_t hour;
    int64_t minute;
    int64_t second;
};

struct wall_clock : civil_time {
    int64_t weekday; // 0 for sunday
};

// The date and time of day that the phrase's clock shows at `t`: local time
// when the phrase named no zone, else the named zone's, an hour later when
// that zone keeps daylight saving.
std::optional<wall_clock> wall_clock_at(const date_parse_state &st, int64_t t)
{
    struct tm tm;
    if (st.dst == DST_MAYBE) {
        const time_t when = t;
        if (localtime_r(&when, &tm) == nullptr)
            return std::nullopt;
    } else {
        checked shifted = checked(t) - st.zone_offset + (st.dst == DST_ON ? seconds_per_hour : 0);
        std::optional<int64_t> when = shifted.get();
        if (!when)
            return std::nullopt;
        const time_t utc = *when;
        if (gmtime_r(&utc, &tm) == nullptr)
            return std::nullopt;
    }
    return wall_clock{{tm.tm_year + int64_t{1900}, tm.tm_mon + int64_t{1}, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec},
                      tm.tm_wday};
}

// The time at which the phrase's clock shows the day (counted from
// 1970-01-01) and the time of day. Without a named zone, the standard offset
// applies, less an hour where daylight saving is in force at the result.
std::optional<int64_t> clock_seconds(checked days, int64_t hour, int64_t minute, int64_t second,
                                     const date_parse_state &st)
{
    checked t = days * seconds_per_day + st.zone_offset + checked(hour) * seconds_per_hour +
                checked(minute) * 60 + second;
    if (st.dst == DST_ON) {
        t -= seconds_per_hour;
    } else if (st.dst == DST_MAYBE) {
        std::optional<int64_t> standard = t.get();
        if (!standard)
            return std::nullopt;
        const time_t when = *standard;
        struct tm tm;
        if (localtime_r(&when, &tm) == nullptr)
            return std::nullopt;
        if (tm.tm_isdst > 0)
            t -= seconds_per_hour;
    }
    return t.get();
}

// A calendar date and time of day on the phrase's clock, checked for
// existence; the first hours of 1970 east of UTC lie before the epoch and
// are refused with the years before.
std::optional<int64_t> convert(const civil_time &c, const date_parse_state &st)
{
    if (c.year < min_year || c.year > max_year || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > days_in_month(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
        c.minute > 59 || c.second < 0 || c.second > 59)
        return std::nullopt;
    std::optional<int64_t> t =
        clock_seconds(days_from_civil(c.year, c.month, c.day), c.hour, c.minute, c.second, st);
    return t && *t >= 0 ? t : std::nullopt;
}

// `start` moved by whole calendar months, keeping the day of the month and
// the time the clock shows. A day that the target month lacks (a month after
// January 31) becomes that month's last day.
std::optional<int64_t> add_months(int64_t start, int64_t months, const date_parse_state &st)
{
    std::optional<wall_clock> from = wall_clock_at(st, start);
    if (!from)
        return std::nullopt;
    std::optional<int64_t> index = (checked(from->year) * 12 + (from->month - 1) + months).get();
    if (!index || *index < min_year * 12 || *index > max_year * 12 + 11)
        return std::nullopt;
    civil_time to = *from;
    to.year = *index / 12;
    to.month = *index % 12 + 1;
    to.day = std::min(from->day, days_in_month(to.year, to.month));
    return convert(to, st);
}

// `start` moved to the phrase's weekday at the same clock time: the coming one
// (today when it is that day), then ordinal - 1 weeks on ("next": a week
// later); an ordinal of 0 or below moves that many weeks back from it
// ("last": the week before).
std::optional<int64_t> move_to_weekday(int64_t start, const date_parse_state &st)
{
    std::optional<wall_clock> from = wall_clock_at(st, start);
    if (!from)
        return std::nullopt;
    checked weeks = st.day_ordinal > 0 ? checked(st.day_ordinal) - 1 : checked(st.day_ordinal);
    checked days = days_from_civil(from->year, from->month, from->day);
    days += (st.day_number - from->weekday + 7) % 7;
    days += weeks * 7;
    return clock_seconds(days, from->hour, from->minute, from->second, st);
}

// "@N": N seconds since the epoch, exactly, as `date +%s` prints them.
std::optional<int64_t> epoch_seconds(std::string_view text)
{
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    int64_t value = 0;
    auto [stop, error] = std::from_chars(text.data() + 1, text.data() + text.size(), value);
    if (error != std::errc() || stop != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Years of two digits: 69 to 99 are the twentieth century, below 69 the
// twenty-first.
constexpr int64_t full_year(int64_t year)
{
    if (year >= 0 && year < 69)
        return year + 2000;
    if (year >= 69 && year < 100)
        return year + 1900;
    return year;
}

} // namespace

std::optional<int64_t> get_date(int64_t now, std::string_view text)
{
    std::string_view trimmed = text;
    while (!trimmed.empty() && is_blank(trimmed.front()))
        trimmed.remove_prefix(1);
    if (trimmed.starts_with('@'))
        return epoch_seconds(trimmed);

    // The zone rules of TZ as it is now, not as it was at the first call.
    tzset();
    const time_t now_t = now;
    struct tm local;
    if (localtime_r(&now_t, &local) == nullptr)
        return std::nullopt;

    std::optional<std::vector<token>> tokens = tokenize(text);
    if (!tokens)
        return std::nullopt;
    date_parse_state st;
    if (!phrase_parser(*tokens, st).parse_all() || st.impossible)
        return std::nullopt;
    if (st.have_time > 1 || st.have_zone > 1 || st.have_weekday > 1 || st.have_year > 1 ||
        st.have_month > 1 || st.have_day > 1)
        return std::nullopt;
    std::optional<int64_t> rel_seconds = st.rel_seconds.get();
    std::optional<int64_t> rel_months = st.rel_months.get();
    if (!rel_seconds || !rel_months || !st.zone_offset.get())
        return std::nullopt;

    if (st.have_zone == 0) {
        // The standard offset of the local zone, west positive; tm_gmtoff
        // counts east and includes daylight saving.
        st.zone_offset = -local.tm_gmtoff + (local.tm_isdst > 0 ? seconds_per_hour : 0);
        st.dst = DST_MAYBE;
    }
    std::optional<wall_clock> today = wall_clock_at(st, now);
    if (!today)
        return std::nullopt;

    std::optional<int64_t> start = now;
    if (st.have_year != 0 || st.have_month != 0 || st.have_day != 0 || st.have_time != 0 ||
        st.have_weekday != 0) {
        civil_time named{st.have_year != 0 ? full_year(st.year) : today->year,
                         st.have_month != 0 ? st.month : today->month,
                         st.have_day != 0 ? st.day : today->day,
                         st.hour,
                         st.minutes,
                         st.seconds};
        start = convert(named, st);
    } else if (st.have_rel == 0) {
        // Nothing but a zone, or nothing at all: the start of today.
        start = convert(civil_time{today->year, today->month, today->day, 0, 0, 0}, st);
    }
    if (start)
        start = (checked(*start) + *rel_seconds).get();
    if (start && *rel_months != 0)
        start = add_months(*start, *rel_months, st);
    bool date_named = st.have_year != 0 || st.have_month != 0 || st.have_day != 0;
    if (start && st.have_weekday != 0 && !date_named)
        start = move_to_weekday(*start, st);
    return start;
}
