// ravtape's shared helpers: escaped printing, confirmation, the pending -C
// directory, member-name editing, decimal text, path comparison and the -s
// substitution rules. The front end's sources are built in directly.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "tar/subst.cpp"
#include "tar/util.cpp"

#include "libravlo/ravlo_entry.h"
#include "support/entry_owner.h"
#include "support/harness.h"

namespace {

// A zero-filled run record whose rules are released at the end of a test.
struct Tape {
    // The empty braces zero the record, so pending_dir starts out null and the rule list empty
    // without any further setup.
    ravtape t{};
    // Messages start with this global name, and the tests compare them whole, as in "ravtape:
    // Removing leading ...".
    Tape() { ravfe_progname = "ravtape"; }
    ~Tape()
    {
        // The rules and the pending directory are released separately. A test that frees
        // pending_dir by hand must also set it to null, or the free below would release it a
        // second time.
        cleanup_substitution(&t);
        std::free(t.pending_dir);
    }
    ravtape *operator->() { return &t; }
    ravtape *get() { return &t; }
};

// Collects what safe_fprintf writes in a memory stream and returns it as a string. The text goes
// in as an argument to "%s", so a percent sign in it is not taken for a conversion.
std::string printed(const char *text)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    safe_fprintf(f, "%s", text);
    // The stream stores its final buffer address and size when it is closed or flushed, so neither
    // may be read before this call. The buffer itself outlives the stream and has to be freed.
    std::fclose(f);
    std::string out(buffer, size);
    std::free(buffer);
    return out;
}

// Restores the C locale when a test that needs UTF-8 ends.
struct Utf8Locale {
    // False when the system has no C.UTF-8 locale. The locale is then unchanged, and a test must
    // leave out its multibyte checks.
    bool ok;
    Utf8Locale() { ok = std::setlocale(LC_ALL, "C.UTF-8") != nullptr; }
    ~Utf8Locale() { std::setlocale(LC_ALL, "C"); }
};

// Reads names back from an owned entry. A missing name becomes "(none)", because a std::string
// must not be built from a null pointer and the checks still need something to compare.
struct Entry : ravlo_test::EntryOwner {
    std::string path() { return ravlo_entry_pathname(e) ? ravlo_entry_pathname(e) : "(none)"; }
    std::string hardlink() { return ravlo_entry_hardlink(e) ? ravlo_entry_hardlink(e) : "(none)"; }
    std::string symlink() { return ravlo_entry_symlink(e) ? ravlo_entry_symlink(e) : "(none)"; }
};

// Runs the rules over one name and hands back both the status and the new text. The result pointer
// starts out null and stays so when there is no new text, which shows up as "(none)".
std::string substituted(ravtape *t, const char *name, int links_only, int *status)
{
    char *result = nullptr;
    *status = apply_substitution(t, name, &result, links_only);
    std::string out = result != nullptr ? result : "(none)";
    // The caller owns the rewritten text; freeing null is harmless when there was none.
    std::free(result);
    return out;
}

} // namespace

TEST(SafePrintf, EscapesInTheCLocale)
{
    // The locale belongs to the whole process, so the test sets the one it depends on. In it,
    // bytes above 0x7f are not printable: 0xc3 and 0xa9 come out as octal 303 and 251, one escape
    // for each byte.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(printed("a\nb"), "a\\nb");
    EXPECT_EQ(printed("back\\slash"), "back\\\\slash");
    EXPECT_EQ(printed("\x7f"), "\\177");
    EXPECT_EQ(printed("\x1b[31m"), "\\033[31m");
    EXPECT_EQ(printed("\a\b\t\v\f\r"), "\\a\\b\\t\\v\\f\\r");
    EXPECT_EQ(printed("\xc3\xa9"), "\\303\\251");
    EXPECT_EQ(printed(""), "");
}

TEST(SafePrintf, MultibyteCharactersPassUntilTheFirstInvalidByte)
{
    // Must live until the end of the test, since its destructor switches the locale back to C.
    Utf8Locale utf8;
    if (!utf8.ok)
        GTEST_SKIP() << "no UTF-8 locale";
    EXPECT_EQ(printed("caf\xc3\xa9"), "caf\xc3\xa9");
    // U+0085 (NEXT LINE) decodes but is not printable: both bytes escaped.
    EXPECT_EQ(printed("x\xc2\x85y"), "x\\302\\205y");
    // After the invalid byte, even valid characters are escaped bytewise.
    EXPECT_EQ(printed("\xc3\xa9\xff\xc3\xa9z"), "\xc3\xa9\\377\\303\\251z");
}

TEST(SafePrintf, LongTextIsPrintedWholeAndNoCharacterOverflowsTheBuffer)
{
    std::setlocale(LC_ALL, "C");
    std::string longer(5000, 'L');
    longer[4000] = '\n';
    // The newline byte at index 4000 is left out of both pieces and replaced by a backslash and an
    // n, so 5000 bytes in give 5001 characters out.
    std::string expected = longer.substr(0, 4000) + "\\n" + longer.substr(4001);
    EXPECT_EQ(printed(longer.c_str()), expected);
    // Every byte quadruples: the worst case for the output buffer.
    std::string hostile(1000, '\x01');
    std::string escaped;
    for (int i = 0; i < 1000; ++i)
        escaped += "\\001";
    EXPECT_EQ(printed(hostile.c_str()), escaped);

    // Set only after the checks above, which need the C locale still in force.
    Utf8Locale utf8;
    if (utf8.ok) {
        // In a UTF-8 locale the three bytes are decoded as one character, which then expands to
        // twelve output characters in one go. 300 of them turn 900 bytes into 3600 characters.
        std::string wide;
        for (int i = 0; i < 300; ++i)
            wide += "\xe2\x80\xa8"; // U+2028, unprintable, three bytes each
        std::string out = printed(wide.c_str());
        std::string want;
        for (int i = 0; i < 300; ++i)
            want += "\\342\\200\\250";
        EXPECT_EQ(out, want);
    }
}

// The question and the answer both use descriptor 2, so the test puts a pipe holding the answer in
// its place for the length of the call. Blanks before the answer are skipped, and the first other
// character decides: y or Y means yes. An empty line, blanks alone or the end of input mean no.
TEST(Yes, AnswersReadFromStandardError)
{
    struct Case {
        const char *answer;
        int expected;
    };
    const Case cases[] = {{"  y\n", 1}, {"yes\n", 1}, {"Y", 1}, {"\n", 0},
                          {"", 0},      {"n\n", 0},   {"x", 0}, {" \t \n", 0}};
    // Keeps the real standard error within reach, so that it can be put back after each case.
    int saved = dup(2);
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The answer is written before anyone reads it. That cannot block, because these few bytes
        // fit in the pipe's own buffer.
        ASSERT_EQ(write(fds[1], c.answer, std::strlen(c.answer)),
                  static_cast<ssize_t>(std::strlen(c.answer)));
        // With the write end closed, the reader meets the end of input after the answer. Otherwise
        // the case with the empty answer would wait forever.
        close(fds[1]);
        // The prompt goes to the same descriptor, which is a read-only pipe
        // here; its write fails quietly.
        dup2(fds[0], 2);
        close(fds[0]);
        int got = yes("extract '%s'", "x");
        // This also closes the pipe's read end, as descriptor 2 was the last one referring to it.
        dup2(saved, 2);
        EXPECT_EQ(got, c.expected) << "answer '" << c.answer << "'";
    }
    close(saved);
}

TEST(PendingDirectory, JoinsRelativeNamesAndRestartsOnAbsoluteOnes)
{
    Tape t;
    // set_chdir only records the name, so these directories need not exist. The record grows from
    // "/a" to "/a/b" to "/a/b/c".
    set_chdir(t.get(), "/a");
    set_chdir(t.get(), "b");
    set_chdir(t.get(), "c");
    EXPECT_STREQ(t->pending_dir, "/a/b/c");
    std::free(t->pending_dir);
    // Null makes the next call start afresh; otherwise it would join its name to freed memory.
    t->pending_dir = nullptr;
    // A slash already at the end is not doubled in the join: "a/" and "b" give "a/b".
    set_chdir(t.get(), "a/");
    set_chdir(t.get(), "b");
    EXPECT_STREQ(t->pending_dir, "a/b");
    // An absolute name replaces what was pending, just as a chdir to it would make the earlier
    // steps irrelevant.
    set_chdir(t.get(), "/b");
    EXPECT_STREQ(t->pending_dir, "/b");
}

// A directory that cannot be entered ends the mode: one line with the
// system's reason, and the run marked failed.
TEST(PendingDirectory, FailedChdirFailsTheRun)
{
    Tape t;
    set_chdir(t.get(), "/nonexistent/dir");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(do_chdir(t.get()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ravtape: could not chdir to '/nonexistent/dir': No such file or directory\n");
    EXPECT_EQ(t->exit_status, 1);
}

TEST(PendingDirectory, DoChdirEntersAndClears)
{
    ravlo_test::TempDir dir;
    // With a null buffer the C library allocates one of the right size, hence the free at the end.
    char *cwd = getcwd(nullptr, 0);
    Tape t;
    EXPECT_TRUE(do_chdir(t.get())); // nothing pending: nothing happens
    set_chdir(t.get(), dir.path().c_str());
    EXPECT_TRUE(do_chdir(t.get()));
    // Once entered, the directory is no longer pending. A relative one left in place would be
    // entered again, from inside itself, on the next call.
    EXPECT_EQ(t->pending_dir, nullptr);
    char *now = getcwd(nullptr, 0);
    // getcwd reports a path free of symbolic links, while the temporary directory may have been
    // named through one, so the expected path is resolved first.
    char *want = realpath(dir.path().c_str(), nullptr);
    EXPECT_STREQ(now, want);
    // The working directory is shared by the tests of this process, and it must not remain inside
    // a directory that is about to be removed.
    ASSERT_EQ(chdir(cwd), 0);
    std::free(now);
    std::free(want);
    std::free(cwd);
}

// Null means that nothing is left after n components. A run of slashes counts as one separator, so
// "a//b" less one component is "b". A leading slash ends an empty first component, so "/x" less
// one is "x". A trailing slash adds no component: "a/" less one is null.
TEST(StripComponents, Table)
{
    struct Case {
        const char *path;
        int n;
        const char *expected;
    };
    const Case cases[] = {{"a/b", 1, "b"},   {"a//b", 1, "b"},  {"a/", 1, nullptr},
                          {"a", 1, nullptr}, {"a/b", 2, nullptr}, {"a/b/c", 2, "c"},
                          {"x", 0, "x"},     {"/x", 1, "x"}};
    for (const Case &c : cases) {
        const char *got = strip_components(c.path, c.n);
        if (c.expected == nullptr)
            EXPECT_EQ(got, nullptr) << c.path;
        else
            EXPECT_STREQ(got, c.expected) << c.path;
    }
}

TEST(Decimal, Table)
{
    EXPECT_STREQ(tar_i64toa(0), "0");
    EXPECT_STREQ(tar_i64toa(-42), "-42");
    EXPECT_STREQ(tar_i64toa(INT64_MAX), "9223372036854775807");
    // The magnitude of the smallest value, 9223372036854775808, does not fit in int64_t, so its
    // digits cannot be had by simply negating the number.
    EXPECT_STREQ(tar_i64toa(INT64_MIN), "-9223372036854775808");
}

TEST(PathCompare, Table)
{
    // A leading "./" does not count in the comparison.
    EXPECT_EQ(pathcmp("./a/b", "a/b"), 0);
    // One trailing slash is ignored, whichever of the two names carries it.
    EXPECT_EQ(pathcmp("dir/", "dir"), 0);
    EXPECT_EQ(pathcmp("dir", "dir/"), 0);
    EXPECT_EQ(pathcmp("./", "./"), 0);
    // "./" is not reduced to nothing: it still names the current directory and differs from an
    // empty name.
    EXPECT_NE(pathcmp("./", ""), 0);
    EXPECT_LT(pathcmp("a", "b"), 0);
    // 0xff is 255 here and sorts after 1. Compared as signed characters it would be -1 and sort
    // before it.
    EXPECT_GT(pathcmp("a\xff", "a\x01"), 0); // bytes compare unsigned
    // Just one slash is dropped, which leaves "dir/" against "dir".
    EXPECT_NE(pathcmp("dir//", "dir"), 0);
}

// The key update mode looks names up by: every pair pathcmp calls equal
// shares a key, and different names keep different keys.
TEST(PathCompare, KeyAgreesWithTheComparison)
{
    // The edge cases are "./", which is equal to "." and not to the empty name, and "/", which is
    // equal to the empty name once its slash is dropped.
    const char *same[][2] = {{"./a/b", "a/b"}, {"dir/", "dir"}, {"./dir/", "dir"},
                             {"./", "."},      {"/", ""},       {"a", "a"}};
    for (const auto &pair : same) {
        EXPECT_EQ(pathcmp(pair[0], pair[1]), 0) << pair[0] << " " << pair[1];
        EXPECT_EQ(pathcmp_key(pair[0]), pathcmp_key(pair[1])) << pair[0] << " " << pair[1];
    }
    // "../a" differs from "a" because the ignored prefix is "./" at the very start, and two dots
    // do not match it.
    const char *different[][2] = {{"./", ""}, {"a", "b"}, {"./a", "a/b"}, {"../a", "a"}};
    for (const auto &pair : different) {
        EXPECT_NE(pathcmp(pair[0], pair[1]), 0) << pair[0] << " " << pair[1];
        EXPECT_NE(pathcmp_key(pair[0]), pathcmp_key(pair[1])) << pair[0] << " " << pair[1];
    }
}

// edit_pathname returns 0 when the entry is to be processed. It returns 1 when the entry is to be
// skipped, and -1 when a substitution has left the name empty, as the tests below show.
TEST(EditPathname, AbsolutePrefixesAreRemovedWithOneWarning)
{
    struct Case {
        const char *name;
        const char *expected;
        const char *warning; // with a fresh run record
    };
    // The wording of the warning depends on what was removed. Slashes alone are reported as a
    // leading '/', a lone backslash as a '\', and longer prefixes such as "/../" or "C:\" as a
    // drive letter. "//./c:/x" sheds its prefix, its drive and the slash behind it. "../../x" does
    // not begin with a slash and is left alone.
    const Case cases[] = {
        {"/etc/passwd", "etc/passwd", "ravtape: Removing leading '/' from member names\n"},
        {"../../x", "../../x", ""},
        {"/../x", "x", "ravtape: Removing leading drive letter from member names\n"},
        {"C:\\dir", "dir", "ravtape: Removing leading drive letter from member names\n"},
        {"\\\\?\\UNC\\srv\\share", "srv\\share",
         "ravtape: Removing leading drive letter from member names\n"},
        {"//./c:/x", "x", "ravtape: Removing leading drive letter from member names\n"},
        {"\\x", "x", "ravtape: Removing leading '\\' from member names\n"},
        {"/", ".", "ravtape: Removing leading '/' from member names\n"},
        {"a/b", "a/b", ""},
    };
    for (const Case &c : cases) {
        // The record remembers that it has warned, so sharing one between cases would silence the
        // later ones.
        Tape t;
        Entry e;
        ravlo_entry_copy_pathname(e.e, c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(edit_pathname(t.get(), e.e), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.name;
        EXPECT_EQ(e.path(), c.expected) << c.name;
    }

    // Here two names do share a record: both lose their slash, but only the first causes a
    // message.
    Tape t;
    Entry first, second;
    ravlo_entry_copy_pathname(first.e, "/etc/passwd");
    ravlo_entry_copy_pathname(second.e, "/etc/group");
    testing::internal::CaptureStderr();
    edit_pathname(t.get(), first.e);
    edit_pathname(t.get(), second.e);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ravtape: Removing leading '/' from member names\n");
    EXPECT_EQ(second.path(), "etc/group");
}

TEST(EditPathname, NothingLeftOfANameSkipsAllButDirectories)
{
    // An ar archive's symbol tables are regular members named "/" and "//".
    for (const char *name : {"/", "//"}) {
        Tape t;
        Entry file, dir;
        ravlo_entry_copy_pathname(file.e, name);
        ravlo_entry_set_filetype(file.e, RAVLO_IFREG);
        ravlo_entry_copy_pathname(dir.e, name);
        ravlo_entry_set_filetype(dir.e, RAVLO_IFDIR);
        testing::internal::CaptureStderr();
        EXPECT_EQ(edit_pathname(t.get(), file.e), 1) << name;
        EXPECT_EQ(edit_pathname(t.get(), dir.e), 0) << name;
        // Ends the capture and drops the text. Only one capture of standard error may be active,
        // so the next round could not start its own without this.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(dir.path(), ".") << name;
    }
}

TEST(EditPathname, AbsolutePathsKeptWithP)
{
    Tape t;
    // Prefixes now stay, but a run of leading slashes is still reduced to one: "//x" becomes "/x".
    // "/../y" is kept as it is.
    t->opt_absolute_paths = 1;
    Entry e;
    ravlo_entry_copy_pathname(e.e, "//x");
    EXPECT_EQ(edit_pathname(t.get(), e.e), 0);
    EXPECT_EQ(e.path(), "/x");
    Entry d;
    ravlo_entry_copy_pathname(d.e, "/../y");
    EXPECT_EQ(edit_pathname(t.get(), d.e), 0);
    EXPECT_EQ(d.path(), "/../y");
}

TEST(EditPathname, HardLinkTargetsLoseTheirPrefixToo)
{
    Tape t;
    Entry e;
    // The member's own name is relative, so the one warning expected below can come only from the
    // link target.
    ravlo_entry_copy_pathname(e.e, "rel/name");
    // The member this link points to would itself be stored as "abs/target", so the target has to
    // lose its slash as well to keep matching it.
    ravlo_entry_copy_hardlink(e.e, "/abs/target");
    testing::internal::CaptureStderr();
    EXPECT_EQ(edit_pathname(t.get(), e.e), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ravtape: Removing leading '/' from member names\n");
    EXPECT_EQ(e.hardlink(), "abs/target");
}

// A hard-link target names a member: it is renamed by every rule that
// renames members, or the link would point at a name that is gone. A
// symbolic link's target changes only with the s flag.
TEST(EditPathname, SubstitutionsRenameHardLinkTargetsLikeMembers)
{
    struct Case {
        const char *rule;
        const char *hardlink;
        const char *symlink;
    };
    const Case cases[] = {
        {",^proj/,renamed/,", "renamed/a", "proj/a"},
        {",^proj/,renamed/,s", "renamed/a", "renamed/a"},
    };
    // The path of the hard link is renamed under both rules. Its target follows it, while the
    // symbolic link's target moves only under the second rule.
    for (const Case &c : cases) {
        Tape t;
        add_substitution(t.get(), c.rule);
        Entry hard, sym;
        ravlo_entry_copy_pathname(hard.e, "proj/b");
        ravlo_entry_copy_hardlink(hard.e, "proj/a");
        ravlo_entry_copy_pathname(sym.e, "proj/c");
        ravlo_entry_copy_symlink(sym.e, "proj/a");
        EXPECT_EQ(edit_pathname(t.get(), hard.e), 0);
        EXPECT_EQ(edit_pathname(t.get(), sym.e), 0);
        EXPECT_EQ(hard.path(), "renamed/b") << c.rule;
        EXPECT_EQ(hard.hardlink(), c.hardlink) << c.rule;
        EXPECT_EQ(sym.symlink(), c.symlink) << c.rule;
    }
}

TEST(EditPathname, StripComponents)
{
    Tape t;
    // "a/b" has just two components, so nothing remains of it and the entry is skipped; "a/b/c"
    // keeps "c".
    t->strip_count = 2;
    Entry shallow, deep, link, shortlink, sym;
    ravlo_entry_copy_pathname(shallow.e, "a/b");
    EXPECT_EQ(edit_pathname(t.get(), shallow.e), 1);
    ravlo_entry_copy_pathname(deep.e, "a/b/c");
    EXPECT_EQ(edit_pathname(t.get(), deep.e), 0);
    EXPECT_EQ(deep.path(), "c");
    ravlo_entry_copy_pathname(link.e, "a/b/c");
    ravlo_entry_copy_hardlink(link.e, "x/y/z");
    EXPECT_EQ(edit_pathname(t.get(), link.e), 0);
    EXPECT_EQ(link.hardlink(), "z");
    ravlo_entry_copy_pathname(shortlink.e, "a/b/c");
    // The member name survives as "c", but nothing is left of its target "x/y". A hard link
    // without a target cannot be made, so the whole entry is skipped.
    ravlo_entry_copy_hardlink(shortlink.e, "x/y");
    EXPECT_EQ(edit_pathname(t.get(), shortlink.e), 1);
    ravlo_entry_copy_pathname(sym.e, "a/b/c");
    ravlo_entry_copy_symlink(sym.e, "p/q/r");
    EXPECT_EQ(edit_pathname(t.get(), sym.e), 0);
    EXPECT_EQ(sym.symlink(), "p/q/r"); // symbolic-link targets are never stripped
}

TEST(EditPathname, SubstitutionsApplyToNamesAndFlaggedRulesToLinks)
{
    Tape t;
    add_substitution(t.get(), ",^usr/,opt/,");
    add_substitution(t.get(), "|lib|LIB|s");
    Entry e;
    ravlo_entry_copy_pathname(e.e, "usr/lib/x");
    // The first rule lacks the s flag and is passed over for the link target, so "usr" stays. The
    // second has the flag and turns "lib" into "LIB".
    ravlo_entry_copy_symlink(e.e, "usr/lib/y");
    EXPECT_EQ(edit_pathname(t.get(), e.e), 0);
    EXPECT_EQ(e.path(), "opt/lib/x"); // the first rule had no g flag
    EXPECT_EQ(e.symlink(), "usr/LIB/y");

    Tape empty;
    // The pattern matches the whole name and puts nothing in its place, which gives the result -1.
    add_substitution(empty.get(), ",.*,,");
    Entry gone;
    ravlo_entry_copy_pathname(gone.e, "anything");
    EXPECT_EQ(edit_pathname(empty.get(), gone.e), -1);

    Tape bad;
    // The replacement refers to a second group that the pattern does not have. The rule is
    // accepted when added, and the error appears only once it matches a name; that entry is then
    // skipped with a warning.
    add_substitution(bad.get(), ",x,\\2,");
    Entry skipped;
    ravlo_entry_copy_pathname(skipped.e, "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(edit_pathname(bad.get(), skipped.e), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ravtape: Invalid substitution, skipping entry\n");
}

TEST(Substitution, RulesAndEscapes)
{
    struct Case {
        std::vector<const char *> rules;
        const char *name;
        // 1 when a rule rewrote the name, 0 when none matched, and -1 when a matching rule refers
        // to a group it does not have.
        int status;
        const char *expected;
    };
    // After a match, g passes the rest of the name on to the next rule. With "|a|b|g" and "|a|c|",
    // "banana" first gives "bb" with "nana" left, and the second rule makes that "ncna", hence
    // "bbncna". Without g the first match ends the work: "bbnana". The rest counts as a fresh
    // start for ^, so "|^a|Y|" can match right after "|^b|X|g" has taken the b.
    const std::vector<Case> cases = {
        {{",^usr/local/,opt/,"}, "usr/local/bin/x", 1, "opt/bin/x"},
        {{",^usr/local/,opt/,"}, "etc/passwd", 0, "(none)"},
        {{"|a|b|"}, "banana", 1, "bbnana"},
        {{"|a|b|g", "|a|c|"}, "banana", 1, "bbncna"},
        {{"|a|b|", "|a|c|"}, "banana", 1, "bbnana"},
        {{"|^b|X|g", "|^a|Y|"}, "banana", 1, "XYnana"},
        {{",\\(.*\\)\\.txt$,\\1.bak,"}, "notes.txt", 1, "notes.bak"},
        {{",x,\\2,"}, "axb", -1, "(none)"},
        {{",x,\\2,"}, "abc", 0, "(none)"},
        {{",doc,[~],"}, "src/doc/a", 1, "src/[doc]/a"},
        {{",q,a\\~b,"}, "q", 1, "a~b"},
        {{",q,a\\\\b,"}, "q", 1, "a\\b"},
        {{",q,a\\nb,"}, "q", 1, "a\\nb"},
        {{",q,end\\,"}, "q", 1, "end\\"},
        {{",\\(a\\)\\|\\(b\\),[\\2],"}, "a", 1, "[]"},
        {{"/x/y/GPS"}, "x", 1, "y"},
    };
    for (const Case &c : cases) {
        // A new record for each case, since rules add up in the order they are given.
        Tape t;
        for (const char *rule : c.rules)
            add_substitution(t.get(), rule);
        int status;
        testing::internal::CaptureStderr();
        std::string got = substituted(t.get(), c.name, 0, &status);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.rules[0] << " on " << c.name;
        EXPECT_EQ(got, c.expected) << c.rules[0] << " on " << c.name;
    }
}

TEST(Substitution, LinksOnlyUsesRulesWithTheSFlag)
{
    Tape t;
    // Without the s flag the rule is passed over when links_only is 1, so the status is 0 although
    // the pattern would match.
    add_substitution(t.get(), ",a,b,");
    int status;
    EXPECT_EQ(substituted(t.get(), "a", 1, &status), "(none)");
    EXPECT_EQ(status, 0);
    add_substitution(t.get(), ",a,c,s");
    EXPECT_EQ(substituted(t.get(), "a", 1, &status), "c");
    // For member names both rules are candidates. The one added first wins, and having no g flag
    // it ends the work.
    EXPECT_EQ(substituted(t.get(), "a", 0, &status), "b");
}

TEST(Substitution, PrintFlagReportsTheRewrite)
{
    Tape t;
    add_substitution(t.get(), ",^a/,c/,p");
    testing::internal::CaptureStderr();
    int status;
    substituted(t.get(), "a/b", 0, &status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a/b >> c/b\n");
    testing::internal::CaptureStderr();
    Tape nl;
    // The pattern matches the empty text at the start and changes nothing, yet the match is still
    // reported. The newline in the name is printed in escaped form, so the report stays on one
    // line.
    add_substitution(nl.get(), ",^,,p");
    substituted(nl.get(), "x\ny", 0, &status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "x\\ny >> x\\ny\n");
}

TEST(SubstitutionDeathTest, ParseErrorsAreFatal)
{
    struct Case {
        const char *rule;
        const char *message;
    };
    // The messages are regular expressions. The last is left open at its end because the reason
    // that follows comes from the system's regex library. The second and third rules lack a
    // closing delimiter.
    const Case cases[] = {
        {"", "^ravtape: Empty replacement string\n$"},
        {",abc", "^ravtape: Invalid replacement string\n$"},
        {",abc,def", "^ravtape: Invalid replacement string\n$"},
        {",a,b,x", "^ravtape: Invalid replacement flag x\n$"},
        {",a\\(,b,", "^ravtape: Invalid regular expression: "},
    };
    for (const Case &c : cases) {
        Tape t;
        // The call runs in a child process, so its exit does not end the test run, and the
        // parent's record gets no rule.
        EXPECT_EXIT(add_substitution(t.get(), c.rule), testing::ExitedWithCode(1), c.message)
            << c.rule;
    }
}
