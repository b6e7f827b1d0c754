// Path patterns and the include/exclude set: wildcards, bracket sets,
// anchoring, separator rules, exclusion over inclusion and the report of
// inclusions that never matched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libravlo_fe/ravfe.h"
#include "support/harness.h"

namespace {

// Pins how one pattern fits one path, and how a set of patterns decides whether a path is left
// out. The table tests call the matcher directly with a pattern, a name and flags, where EXCL
// frees both ends of the pattern and INCL just its end. The set tests add patterns, ask about
// names and then look at the hits and the unmatched count. Order matters there: new patterns go to
// the head of their list, and asking about a name can credit an inclusion, which changes what
// later calls report as unmatched.
constexpr int EXCL = RAVFE_PM_UNANCHORED_START | RAVFE_PM_UNANCHORED_END;
// The free end is what lets "src" take "src/a.c"; with flags 0 the same pair does not match.
constexpr int INCL = RAVFE_PM_UNANCHORED_END;

// The result is compared exactly, so a match has to return 1 and not just some nonzero value.
struct MatchCase {
    const char *pattern;
    const char *name;
    int flags;
    int expected;
};

// Owns a match set for one test.
struct MatchSet {
    // Null stands for a set without patterns; the calls that add a pattern take the address of
    // this pointer so that they can fill it in.
    ravfe_match_set *set = nullptr;
    // Also runs after a test has cleaned up by itself, since cleanup leaves the pointer null and
    // accepts null.
    ~MatchSet() { ravfe_cleanup_exclusions(&set); }
};

} // namespace

class PathMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(PathMatch, Matches)
{
    const MatchCase &c = GetParam();
    EXPECT_EQ(ravfe_pathmatch(c.pattern, c.name, c.flags), c.expected)
        << "pattern '" << c.pattern << "' name '" << c.name << "' flags " << c.flags;
}

// Each row is a test of its own. In the bracket rows "[a-c-e]" is the range a to c, then a plain
// hyphen, then e, so "-" fits and "d" does not. An escaped hyphen makes no range: "[a\-z]" takes
// "-" but not "m". An empty set fits nothing and its negation "[!]" fits "z". Negation is written
// with "!", so "[^a]" takes "^" itself, and a bracket that is not closed, as in "a[b", is an
// ordinary character.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PathMatch,
    testing::Values(
        // Wildcards: '*' and '?' also match '/'.
        MatchCase{"*.o", "a.o", EXCL, 1}, MatchCase{"*.o", "src/a.o", EXCL, 1},
        MatchCase{"*.o", "a.c", EXCL, 0}, MatchCase{"a*c", "a/b/c", 0, 1},
        MatchCase{"a?b", "a/b", 0, 1}, MatchCase{"a?", "a", 0, 0},
        MatchCase{"a**", "a", 0, 1}, MatchCase{"*", "", 0, 1},
        MatchCase{"a*b", "ab", 0, 1}, MatchCase{"*b", "xb", 0, 1},
        // Unanchored start and end for exclusions.
        MatchCase{"src", "src", EXCL, 1}, MatchCase{"src", "src/a.c", EXCL, 1},
        MatchCase{"src", "lib/src/x", EXCL, 1}, MatchCase{"src", "srcs", EXCL, 0},
        MatchCase{"src", "mysrc", EXCL, 0}, MatchCase{"^src", "src/a.c", EXCL, 1},
        MatchCase{"^src", "lib/src", EXCL, 0},
        // '$' at the end anchors the end under the unanchored-end flag.
        MatchCase{"src$", "src", EXCL, 1}, MatchCase{"src$", "src/", EXCL, 1},
        MatchCase{"src$", "lib/src", EXCL, 1}, MatchCase{"src$", "src/a.c", EXCL, 0},
        MatchCase{"a$", "a$", 0, 1}, MatchCase{"a$b", "a$b", EXCL, 1},
        // Inclusions are anchored at the start.
        MatchCase{"src", "src/a.c", INCL, 1}, MatchCase{"src", "lib/src", INCL, 0},
        MatchCase{"src", "src/a.c", 0, 0},
        // Separators: "./", runs of '/', a final "/.".
        MatchCase{"./a", "a", 0, 1}, MatchCase{"a", "./a", 0, 1}, MatchCase{"a", "a/", 0, 1},
        MatchCase{"a", "a/.", 0, 1}, MatchCase{"a", "a//", 0, 1}, MatchCase{"a//b", "a/b", 0, 1},
        MatchCase{"a/./b", "a/b", 0, 1}, MatchCase{"a/b", "a/./b", 0, 1},
        MatchCase{"a", "a/..", 0, 0},
        // Leading slashes.
        MatchCase{"/etc", "etc", EXCL, 0}, MatchCase{"etc/passwd", "/etc/passwd", EXCL, 1},
        MatchCase{"etc/passwd", "/etc/passwd", INCL, 0},
        MatchCase{"/etc/passwd", "/etc/passwd", INCL, 1},
        MatchCase{"/etc", "//etc/x", INCL, 1},
        // Empty patterns match only empty names.
        MatchCase{"", "", 0, 1}, MatchCase{"", "a", EXCL, 0},
        // Bracket sets.
        MatchCase{"[a-c]x", "bx", 0, 1}, MatchCase{"[a-c]x", "dx", 0, 0},
        MatchCase{"[!a-c]x", "dx", 0, 1}, MatchCase{"[!a-c]x", "bx", 0, 0},
        MatchCase{"[a-]", "-", 0, 1}, MatchCase{"[a-]", "a", 0, 1}, MatchCase{"[-a]", "-", 0, 1},
        MatchCase{"[]", "]", 0, 0}, MatchCase{"[]", "", 0, 0}, MatchCase{"[!]", "z", 0, 1},
        MatchCase{"[^a]", "^", 0, 1}, MatchCase{"[^a]", "b", 0, 0},
        MatchCase{"a[b", "a[b", 0, 1}, MatchCase{"a[!x]", "a", 0, 0},
        MatchCase{"[\\]]", "]", 0, 1}, MatchCase{"[a\\-z]", "-", 0, 1},
        MatchCase{"[a\\-z]", "m", 0, 0}, MatchCase{"[a-c-e]", "d", 0, 0},
        MatchCase{"[a-c-e]", "-", 0, 1}, MatchCase{"x[/]y", "x/y", 0, 1},
        // Backslash escapes.
        MatchCase{"\\*", "*", 0, 1}, MatchCase{"\\*", "a", 0, 0}, MatchCase{"a\\", "a\\", 0, 1},
        MatchCase{"\\?", "x", 0, 0},
        // Case-sensitive bytes.
        MatchCase{"ABC", "abc", EXCL, 0}));

TEST(MatchSet, ExclusionsWinAndTrailingSlashIsDropped)
{
    MatchSet m;
    // No pattern has been added yet, so the pointer is still null and nothing is excluded.
    EXPECT_EQ(ravfe_excluded(m.set, "anything"), 0);
    ravfe_exclude(&m.set, "a/");
    ravfe_exclude(&m.set, "*.o");
    ravfe_include(&m.set, "a");
    ravfe_include(&m.set, "src");
    // "*.o" was added last and is at the head, so the next entry is the older "a/", stored without
    // its slash.
    EXPECT_STREQ(m.set->exclude_list->next->text, "a");
    EXPECT_EQ(ravfe_excluded(m.set, "a"), 1);
    EXPECT_EQ(ravfe_excluded(m.set, "a/b"), 1);
    // The inclusion "src" fits this name too, but "*.o" decides.
    EXPECT_EQ(ravfe_excluded(m.set, "src/x.o"), 1);
    EXPECT_EQ(ravfe_excluded(m.set, "src/x.c"), 0);
    EXPECT_EQ(ravfe_excluded(m.set, "other"), 1); // inclusions exist, none fits
    // "a" only ever met exclusions, so it is still unmatched.
    EXPECT_EQ(ravfe_unmatched_inclusions(m.set), 1);
}

TEST(MatchSet, SlashAloneAndDoubleSlashPatterns)
{
    MatchSet m;
    ravfe_exclude(&m.set, "/");
    ravfe_exclude(&m.set, "b//");
    // Just one slash is dropped: "b//" keeps its other one, and "/" becomes the empty pattern
    // checked next.
    EXPECT_STREQ(m.set->exclude_list->text, "b/");
    EXPECT_STREQ(m.set->exclude_list->next->text, "");
    // The empty pattern fits the empty name but not "x", so excluding "/" does not exclude
    // everything.
    EXPECT_EQ(ravfe_excluded(m.set, ""), 1);
    EXPECT_EQ(ravfe_excluded(m.set, "x"), 0);
    EXPECT_EQ(ravfe_excluded(m.set, "b/c"), 1);
}

TEST(MatchSet, NewerUnmatchedInclusionTakesTheCreditAndOthersAreReported)
{
    ravfe_progname = "ravtape";
    MatchSet m;
    ravfe_include(&m.set, "a");
    ravfe_include(&m.set, "a/b");
    EXPECT_EQ(m.set->include_unmatched, 2);
    // Both inclusions fit this name. The search credits "a/b", the newer one, and the number
    // without a hit goes from 2 to 1.
    EXPECT_EQ(ravfe_excluded(m.set, "a/b/c"), 0);
    EXPECT_EQ(m.set->include_list->hits, 1);        // a/b
    EXPECT_EQ(m.set->include_list->next->hits, 0);  // a
    // A second match: a is still unmatched and takes this one.
    EXPECT_EQ(ravfe_excluded(m.set, "a/b/d"), 0);
    EXPECT_EQ(m.set->include_list->next->hits, 1);
    // Both matched: the oldest matching pattern gets further credit.
    EXPECT_EQ(ravfe_excluded(m.set, "a/b/e"), 0);
    // With no unmatched inclusion left, the credit goes to "a" again and "a/b" stays at 1.
    EXPECT_EQ(m.set->include_list->next->hits, 2);
    EXPECT_EQ(m.set->include_list->hits, 1);
    EXPECT_EQ(ravfe_unmatched_inclusions(m.set), 0);

    MatchSet n;
    ravfe_include(&n.set, "a");
    ravfe_include(&n.set, "a/b");
    // Called for its effect on the hits: "a/b" gets the credit, which leaves "a" for the warning
    // below.
    ravfe_excluded(n.set, "a/b/c");
    testing::internal::CaptureStderr();
    // The return value is the number of inclusions reported, one warning line for each.
    EXPECT_EQ(ravfe_unmatched_inclusions_warn(n.set, "Not found in archive"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ravtape: a: Not found in archive\n");
}

TEST(MatchSet, UnmatchedReportedNewestFirst)
{
    ravfe_progname = "ravtape";
    MatchSet m;
    ravfe_include(&m.set, "x");
    ravfe_include(&m.set, "y");
    testing::internal::CaptureStderr();
    // The list is walked from its head, so "y", added last, is reported first.
    EXPECT_EQ(ravfe_unmatched_inclusions_warn(m.set, "Not found in archive"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ravtape: y: Not found in archive\nravtape: x: Not found in archive\n");
    // A null set has no inclusions, so both calls return 0.
    EXPECT_EQ(ravfe_unmatched_inclusions_warn(nullptr, "x"), 0);
    EXPECT_EQ(ravfe_unmatched_inclusions(nullptr), 0);
}

TEST(MatchSet, PatternsFromFiles)
{
    ravlo_test::TempDir dir;
    // Read by lines: the blank line is skipped, the CR goes with the line end and the final slash
    // is dropped, which leaves the two patterns "*.tmp" and "cache".
    ravlo_test::write_file(dir / "ex", "*.tmp\n\ncache/\r\n");
    // The length counts 4 + 2 + 5 bytes; without it the string would end after "keep".
    ravlo_test::write_file(dir / "in", std::string("keep\0\0other", 11));
    MatchSet m;
    EXPECT_EQ(ravfe_exclude_from_file(&m.set, (dir / "ex").c_str()), 0);
    EXPECT_EQ(m.set->exclude_count, 2);
    // The last argument selects NUL separation, in which the two NULs in a row enclose an empty
    // name.
    EXPECT_EQ(ravfe_include_from_file(&m.set, (dir / "in").c_str(), 1), 0);
    EXPECT_EQ(m.set->include_count, 3); // the empty name is an empty pattern
    EXPECT_EQ(ravfe_excluded(m.set, "keep/x.tmp"), 1);
    EXPECT_EQ(ravfe_excluded(m.set, "a/cache/b"), 1);
    // This is the name that credits "keep"; the two before it were stopped by exclusions.
    EXPECT_EQ(ravfe_excluded(m.set, "keep/x"), 0);
    EXPECT_EQ(ravfe_excluded(m.set, "nothing"), 1);
    // The empty inclusion fits the empty name, so it is let through and that inclusion counts as
    // matched.
    EXPECT_EQ(ravfe_excluded(m.set, ""), 0);
    // "keep" and the empty pattern have had their hits, so "other" is the one left.
    EXPECT_EQ(ravfe_unmatched_inclusions(m.set), 1);
    ravfe_cleanup_exclusions(&m.set);
    EXPECT_EQ(m.set, nullptr);
    ravfe_cleanup_exclusions(&m.set); // harmless on none
}
