// The date phrases of ravtape's --newer options: every form of phrase under a
// fixed "now" in UTC and in zones with daylight saving, the limits of the
// calendar and of 64-bit arithmetic, and the phrases that must fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// The parser is part of the program, not of a library: build it in here.
#include "tar/getdate.cpp"

namespace {

// The rules of America/New_York since 2007 and of Europe/Berlin, written out
// so that the tests need no time zone database.
constexpr const char new_york[] = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char berlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Seconds since the epoch of "YYYY-MM-DD HH:MM:SS" in UTC, by the C library.
int64_t utc(const char *text)
{
    struct tm tm = {};
    const char *end = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_TRUE(end != nullptr && *end == '\0') << text;
    return timegm(&tm);
}

// Sets TZ for the length of a test and puts the old value back.
class Zone {
public:
    explicit Zone(const char *tz)
    {
        if (const char *old = std::getenv("TZ"))
            saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone()
    {
        if (saved_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved_.c_str(), 1);
        tzset();
    }

private:
    std::string saved_;
};

struct Case {
    const char *phrase;
    const char *expected; // the instant in UTC; nullptr: the phrase fails
};

void check(const char *tz, const char *now, const std::vector<Case> &cases)
{
    Zone zone(tz);
    for (const Case &c : cases) {
        std::optional<int64_t> got = get_date(utc(now), c.phrase);
        if (c.expected == nullptr)
            EXPECT_FALSE(got.has_value()) << '"' << c.phrase << "\" gave " << got.value_or(0);
        else
            EXPECT_EQ(got, std::optional<int64_t>(utc(c.expected))) << '"' << c.phrase << '"';
    }
}

} // namespace

// "now" is Thursday 2004-01-29 15:45:10 UTC.
TEST(GetDate, AbsoluteDatesInUtc)
{
    check("UTC", "2004-01-29 15:45:10",
          {
              {"2004-01-29", "2004-01-29 00:00:00"},
              {"2004/01/29", "2004-01-29 00:00:00"},
              {"01/29/04", "2004-01-29 00:00:00"},
              {"1/29/2004", "2004-01-29 00:00:00"},
              {"29 jan 2004", "2004-01-29 00:00:00"},
              {"jan 29, 2004", "2004-01-29 00:00:00"},
              {"January 29, 2004", "2004-01-29 00:00:00"},
              {"20040129", "2004-01-29 00:00:00"},
              {"29-jan-2004", "2004-01-29 00:00:00"},
              {"2004-JAN-29", "2004-01-29 00:00:00"},
              {"Thu, 29 Jan 2004", "2004-01-29 00:00:00"},
              {"(a comment (nested)) 2004-01-29", "2004-01-29 00:00:00"},
              {"2004-01-29 (a comment left open", "2004-01-29 00:00:00"},
              {"  2004-01-29\t", "2004-01-29 00:00:00"},
              // Parts left out come from "now"; two-digit years.
              {"jun 17", "2004-06-17 00:00:00"},
              {"17 june", "2004-06-17 00:00:00"},
              {"6/17", "2004-06-17 00:00:00"},
              {"jun 17, 01", "2001-06-17 00:00:00"},
              {"6/17/68", "2068-06-17 00:00:00"},
              {"6/17/69", nullptr},
              {"6/17/70", "1970-06-17 00:00:00"},
              {"2004/6/17", "2004-06-17 00:00:00"},
              // Nothing but comments, or nothing: the start of today.
              {"", "2004-01-29 00:00:00"},
              {"(only a comment)", "2004-01-29 00:00:00"},
              {"1970-01-01", "1970-01-01 00:00:00"},
              // Leap years by the Gregorian rules, and years past 2038.
              {"2000-02-29", "2000-02-29 00:00:00"},
              {"2039-01-01", "2039-01-01 00:00:00"},
              {"2040-03-01", "2040-03-01 00:00:00"},
              {"2101-03-01", "2101-03-01 00:00:00"},
              {"9999-12-31 23:59:59", "9999-12-31 23:59:59"},
          });
}

TEST(GetDate, TimesAndZonesInUtc)
{
    check("UTC", "2004-01-29 15:45:10",
          {
              {"2004-01-29 10:30", "2004-01-29 10:30:00"},
              {"2004-01-29 10:30:45", "2004-01-29 10:30:45"},
              {"10:30pm", "2004-01-29 22:30:00"},
              {"10:30 p.m.", "2004-01-29 22:30:00"},
              {"5pm", "2004-01-29 17:00:00"},
              {"12am", "2004-01-29 00:00:00"},
              {"12pm", "2004-01-29 12:00:00"},
              {"12:30am", "2004-01-29 00:30:00"},
              {"17", "2004-01-29 17:00:00"},
              {"jan 29 1030", "2004-01-29 10:30:00"},
              // After a time, a number is the year.
              {"jan 29 10:30 2003", "2003-01-29 10:30:00"},
              {"10:30 +0200", "2004-01-29 08:30:00"},
              {"10:30 -0130", "2004-01-29 12:00:00"},
              {"10:30 est", "2004-01-29 15:30:00"},
              {"10:30 edt", "2004-01-29 14:30:00"},
              {"10:30 cst dst", "2004-01-29 15:30:00"},
              {"10:30 ist", "2004-01-29 05:00:00"},
              {"10:30 utc", "2004-01-29 10:30:00"},
              {"10:30 z", "2004-01-29 10:30:00"},
              {"10:30 a", "2004-01-29 11:30:00"},
              {"jan 29, 2004 10:30pm PST", "2004-01-30 06:30:00"},
              // A zone alone: the start of today there (10:45 EST now).
              {"est", "2004-01-29 05:00:00"},
              {"jst", "2004-01-29 15:00:00"},
          });
}

TEST(GetDate, RelativePhrasesAndWeekdaysInUtc)
{
    check("UTC", "2004-01-29 15:45:10",
          {
              // A relative phrase keeps the time of day.
              {"3 days ago", "2004-01-26 15:45:10"},
              {"yesterday", "2004-01-28 15:45:10"},
              {"tomorrow", "2004-01-30 15:45:10"},
              {"today", "2004-01-29 15:45:10"},
              {"now", "2004-01-29 15:45:10"},
              {"+1 hour -30 minutes", "2004-01-29 16:15:10"},
              {"1 day 2 hours ago", "2004-01-28 13:45:10"},
              {"2 weeks ago", "2004-01-15 15:45:10"},
              {"fortnight", "2004-02-12 15:45:10"},
              {"last week", "2004-01-22 15:45:10"},
              {"90 sec", "2004-01-29 15:46:40"},
              {"2004-01-29 10:30 3 days ago", "2004-01-26 10:30:00"},
              // Calendar months keep the day of the month.
              {"2 months", "2004-03-29 15:45:10"},
              {"+1 year", "2005-01-29 15:45:10"},
              {"1 month ago", "2003-12-29 15:45:10"},
              {"2004-01-31 +1 month", "2004-02-29 00:00:00"},
              {"2003-01-31 1 month", "2003-02-28 00:00:00"},
              {"2004-02-29 1 year", "2005-02-28 00:00:00"},
              // Weekdays, today being a thursday.
              {"thursday", "2004-01-29 00:00:00"},
              {"th", "2004-01-29 00:00:00"},
              {"tuesday", "2004-02-03 00:00:00"},
              {"Tues.", "2004-02-03 00:00:00"},
              {"next tuesday", "2004-02-10 00:00:00"},
              {"last tuesday", "2004-01-27 00:00:00"},
              {"last thursday", "2004-01-22 00:00:00"},
              {"3rd tuesday", "2004-02-17 00:00:00"},
              {"wed 10:30", "2004-02-04 10:30:00"},
              {"sunday, 2004-01-29", "2004-01-29 00:00:00"},
          });
}

TEST(GetDate, PhrasesThatFail)
{
    check("UTC", "2004-01-29 15:45:10",
          {
              {"foo", nullptr},
              {"1:00 1:00", nullptr},
              {"10:30 +0200 est", nullptr},
              {"2004-01-29 jan 30", nullptr},
              {"monday tuesday", nullptr},
              {"2004-02-30", nullptr},
              {"2100-02-29", nullptr},
              {"1969-12-31", nullptr},
              {"10000-01-01", nullptr},
              {"25:00", nullptr},
              {"10:60", nullptr},
              {"10:30:60", nullptr},
              {"13pm", nullptr},
              {"2004-01", nullptr},
              {"3 ago", nullptr},
              {"mo", nullptr},
              {")", nullptr},
              {"j", nullptr},
              {"2004-01-29 foo", nullptr},
              {"caf\xc3\xa9", nullptr},
              // "jan 31" a month earlier lies before 1970.
              {"1970-01-15 1 month ago", nullptr},
              {std::string(10000, 'x').c_str(), nullptr},
          });
    Zone zone("UTC");
    EXPECT_FALSE(get_date(0, std::string_view("2004-01-29\0" "5", 12)))
        << "a NUL byte is no end of the phrase";
}

// Numbers that leave the 64-bit range fail; they never wrap into some other
// time.
TEST(GetDate, OverflowFails)
{
    check("UTC", "2004-01-29 15:45:10",
          {
              {"99999999999999999999 seconds", nullptr},
              {"9223372036854775807 seconds", nullptr},
              {"-9223372036854775807 seconds -9223372036854775807 seconds", nullptr},
              {"1000000000000000 weeks", nullptr},
              {"9223372036854775807 years", nullptr},
              {"768614336404564650 years", nullptr},
              {"999999999999999 tuesday", nullptr},
              {"10:30 +9999999999999999999", nullptr},
              {"10:30 -999999999999999999", nullptr},
          });
}

// Exactly N seconds, whatever the zone: the form `date +%s` prints.
TEST(GetDate, EpochSeconds)
{
    check(new_york, "2004-01-29 15:45:10",
          {
              {"@1075334400", "2004-01-29 00:00:00"},
              {" @0 ", "1970-01-01 00:00:00"},
              {"@-60", "1969-12-31 23:59:00"},
              {"@2240611200", "2041-01-01 00:00:00"},
              {"@", nullptr},
              {"@12x", nullptr},
              {"@+5", nullptr},
              {"@99999999999999999999", nullptr},
              {"2004-01-29 @5", nullptr},
          });
}

// A summer "now": Tuesday 2021-07-13 14:00 EDT. Dates and weekdays are read
// on the local clock, which is an hour ahead of standard time.
TEST(GetDate, NewYorkSummer)
{
    check(new_york, "2021-07-13 18:00:00",
          {
              {"2021-07-13", "2021-07-13 04:00:00"},
              {"", "2021-07-13 04:00:00"},
              {"10:30", "2021-07-13 14:30:00"},
              {"10:30 edt", "2021-07-13 14:30:00"},
              {"10:30 est", "2021-07-13 15:30:00"},
              {"2004-01-29", "2004-01-29 05:00:00"},
              {"3 days ago", "2021-07-10 18:00:00"},
              {"tuesday", "2021-07-13 04:00:00"},
              {"tuesday edt", "2021-07-13 04:00:00"},
              {"next tuesday", "2021-07-20 04:00:00"},
              {"wednesday", "2021-07-14 04:00:00"},
              {"2021-06-01 00:00 cet 1 month", "2021-06-30 23:00:00"},
              {"2021-06-01 00:00 ist 1 month", "2021-06-30 18:30:00"},
          });
}

// Moves across the start of daylight saving (Sunday 2021-03-14, 02:00 EST)
// keep the time the clock shows. "now" is Saturday 2021-03-13 10:00 EST.
TEST(GetDate, NewYorkAcrossTheSpringChange)
{
    check(new_york, "2021-03-13 15:00:00",
          {
              {"sunday", "2021-03-14 05:00:00"},
              {"next sunday", "2021-03-21 04:00:00"},
              {"sunday 22:00", "2021-03-15 02:00:00"},
              {"monday 23:30", "2021-03-16 03:30:00"},
              {"2021-03-01 +1 month", "2021-04-01 04:00:00"},
              {"2021-04-15 12:00 1 month ago", "2021-03-15 16:00:00"},
              {"2021-03-14 03:30", "2021-03-14 07:30:00"},
              {"2021-03-14 01:30", "2021-03-14 06:30:00"},
              // Relative seconds are elapsed time, not clock time.
              {"2021-03-13 12:00 1 day", "2021-03-14 17:00:00"},
          });
}

// And across its end (Sunday 2021-11-07, 02:00 EDT); "now" is Saturday
// 2021-11-06 23:30 EDT.
TEST(GetDate, NewYorkAcrossTheAutumnChange)
{
    check(new_york, "2021-11-07 03:30:00",
          {
              {"", "2021-11-06 04:00:00"},
              {"sunday", "2021-11-07 04:00:00"},
              {"monday", "2021-11-08 05:00:00"},
              {"2021-10-15 1 month", "2021-11-15 05:00:00"},
          });
}

TEST(GetDate, Berlin)
{
    check(berlin, "2004-01-29 15:45:10",
          {
              {"2004-01-29", "2004-01-28 23:00:00"},
              {"2004-07-01", "2004-06-30 22:00:00"},
              {"2004-06-01 est +1 month", "2004-07-01 05:00:00"},
              {"tomorrow 10:30", "2004-01-30 09:30:00"},
          });
}

// At most 255 tokens before the end.
TEST(GetDate, TokenLimit)
{
    Zone zone("UTC");
    std::string phrase;
    for (int i = 0; i < 127; ++i)
        phrase += "1 second ";
    EXPECT_EQ(get_date(1000, phrase + "now"), std::optional<int64_t>(1127));
    EXPECT_FALSE(get_date(1000, phrase + "now now"));
}
