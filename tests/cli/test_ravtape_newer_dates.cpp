// ravtape's --newer, --newer-ctime and --newer-mtime with date phrases: which
// members and files they select, in listing and in creating, and how a
// phrase that names no time is refused.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

void sh_ok(const std::string &command)
{
    RunResult r = sh(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

// Names and modification times (touch -d forms, read in UTC).
using stamps = std::vector<std::pair<std::string, std::string>>;

// Files with the times given, and an archive of them in that order made by
// GNU tar in pax form, which keeps the nanoseconds.
class Stamped {
public:
    explicit Stamped(const stamps &files)
    {
        std::string command = "mkdir " + q(dir / "s") + " && cd " + q(dir / "s");
        std::string names;
        for (const auto &[name, when] : files) {
            command += " && touch -d " + q(when) + " " + q(name);
            names += " " + q(name);
        }
        sh_ok(command + " && tar --format=pax -cf " + q(archive()) + names);
    }
    std::string archive() const { return dir / "a.tar"; }
    std::string files() const { return dir / "s"; }
    // What `ravtape -t --newer-mtime` lists of the archive.
    RunResult list_newer_mtime(const char *phrase, const RunOptions &options = {}) const
    {
        return ravtape({"-tf", archive(), "--newer-mtime", phrase}, options);
    }

    TempDir dir;
};

} // namespace

// Every spelling of the date is midnight at its start: a file of exactly that
// second is not newer, one half a second later is.
TEST(RavtapeNewerDates, SpellingsOfOneDateSelectWhatFollowsItsMidnight)
{
    Stamped s(stamps{{"before", "2004-01-28 23:59:59"},
                     {"midnight", "2004-01-29 00:00:00"},
                     {"just-after", "2004-01-29 00:00:00.5"},
                     {"next-day", "2004-01-30 12:00:00"}});
    for (const char *phrase : {"2004-01-29", "2004/01/29", "01/29/04", "29 jan 2004",
                               "jan 29, 2004", "20040129",
                               "Thursday, January 29, 2004 (at midnight)"}) {
        RunResult r = s.list_newer_mtime(phrase);
        EXPECT_EQ(r.status, 0) << phrase << "\n" << r.err;
        EXPECT_EQ(r.out, "just-after\nnext-day\n") << phrase;
    }
    // Creating applies the same bound to the files on disk.
    RunResult c = ravtape({"-cf", s.dir / "new.tar", "--newer-mtime", "2004-01-29", "before",
                           "midnight", "just-after", "next-day"},
                          run_in(s.files()));
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(ravtape({"-tf", s.dir / "new.tar"}).out, "just-after\nnext-day\n");
}

// The date and its time are read on the local clock, daylight saving
// included: midnight of 2004-07-01 in New York is 04:00 UTC.
TEST(RavtapeNewerDates, PhrasesFollowTheLocalZone)
{
    RunOptions ny;
    ny.env = {"TZ=EST5EDT,M3.2.0,M11.1.0"};
    Stamped s(stamps{{"before", "2004-07-01 03:59:59 UTC"},
                     {"after", "2004-07-01 04:00:01 UTC"},
                     {"noon", "2004-07-01 16:00:01 UTC"}});
    EXPECT_EQ(s.list_newer_mtime("2004-07-01", ny).out, "after\nnoon\n");
    EXPECT_EQ(s.list_newer_mtime("jul 1, 2004 12:00", ny).out, "noon\n");
    EXPECT_EQ(s.list_newer_mtime("2004-07-01 12:00 utc", ny).out, "noon\n");
}

TEST(RavtapeNewerDates, RelativePhrasesCountFromTheStart)
{
    time_t now = time(nullptr);
    auto ago = [now](int64_t seconds) { return "@" + std::to_string(now - seconds); };
    Stamped s(stamps{{"four-days", ago(4 * 86400)},
                     {"two-days", ago(2 * 86400)},
                     {"an-hour", ago(3600)}});
    EXPECT_EQ(s.list_newer_mtime("3 days ago").out, "two-days\nan-hour\n");
    EXPECT_EQ(s.list_newer_mtime("yesterday").out, "an-hour\n");
    // The files were just made, so their change times are all of now.
    for (const auto &[phrase, listed] : {std::pair{"1 hour ago", "four-days\ntwo-days\nan-hour\n"},
                                         std::pair{"tomorrow", ""}}) {
        RunResult c = ravtape({"-cf", s.dir / "c.tar", "--newer-ctime", phrase, "four-days",
                               "two-days", "an-hour"},
                              run_in(s.files()));
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(ravtape({"-tf", s.dir / "c.tar"}).out, listed) << phrase;
    }
}

TEST(RavtapeNewerDates, DatesAfter2038)
{
    Stamped s(stamps{{"2039", "2039-06-01 00:00:00"},
                     {"2040", "2040-06-01 00:00:00"},
                     {"2041", "2041-01-01 00:00:00"}});
    EXPECT_EQ(s.list_newer_mtime("2039-01-01").out, "2039\n2040\n2041\n");
    EXPECT_EQ(s.list_newer_mtime("2040-03-01").out, "2040\n2041\n");
    EXPECT_EQ(s.list_newer_mtime("dec 31, 2040 23:59:59").out, "2041\n");
}

// A phrase that names no time ends the run before anything is read, with the
// phrase in the message; it is never taken as "no bound".
TEST(RavtapeNewerDates, PhrasesThatNameNoTimeAreFatal)
{
    Stamped s(stamps{{"f", "2004-01-29 00:00:00"}});
    for (const char *option : {"--newer", "--newer-ctime", "--newer-mtime"}) {
        for (const char *phrase : {"foo", "99999999999999999999 seconds",
                                   "9223372036854775807 years", "2004-02-30", "1:00 1:00",
                                   "1450000000"}) {
            RunResult r = ravtape({"-tf", s.archive(), option, phrase});
            EXPECT_EQ(r.status, 1) << option << " " << phrase;
            EXPECT_EQ(r.out, "") << option << " " << phrase;
            EXPECT_EQ(r.err, std::string("ravtape: Invalid date \"") + phrase + "\"\n");
        }
    }
}

// A bound at the epoch (or before it) is still a bound: members and files
// from before it are left out, in listing and in creating.
TEST(RavtapeNewerDates, BoundsAtOrBeforeTheEpochStillApply)
{
    Stamped s(stamps{{"before-epoch", "1969-12-31 23:59:59"},
                     {"epoch", "1970-01-01 00:00:00"},
                     {"after-epoch", "1970-01-01 00:00:01"}});
    EXPECT_EQ(s.list_newer_mtime("@0").out, "after-epoch\n");
    EXPECT_EQ(s.list_newer_mtime("1970-01-01 00:00:00 utc").out, "after-epoch\n");
    RunResult c = ravtape({"-cf", s.dir / "c.tar", "--newer-mtime", "@0", "before-epoch", "epoch",
                           "after-epoch"},
                          run_in(s.files()));
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(ravtape({"-tf", s.dir / "c.tar"}).out, "after-epoch\n");
    // The reference file of --newer-mtime-than may carry the epoch too.
    RunResult f = ravtape({"-tf", s.archive(), "--newer-mtime-than", s.files() + "/epoch"});
    EXPECT_EQ(f.out, "after-epoch\n");
}
