// ravcopy's command line: modes and their checks, long options with
// prefixes, -W, -R owner[:group] arguments, usage, help and version.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// The program name is fixed here, so this text matches only runs started as ravcopy; a run through
// a symlink prints its own name in the Help line.
const std::string usage_text = "Brief Usage:\n"
                               "  List:    ravcopy -it < archive\n"
                               "  Extract: ravcopy -i < archive\n"
                               "  Create:  ravcopy -o < filenames > archive\n"
                               "  Help:    ravcopy --help\n";

// Both tables of refused command lines use this type. In the bad-options table `err` holds only
// the warning, and the test appends `usage_text` before comparing.
struct FatalCase {
    std::vector<std::string> args;
    std::string err; // whole standard error
};

// The brackets keep an empty argument visible in a failure trace: {"-p", ""} becomes "[-p][]",
// while {"-p"} becomes "[-p]".
std::string label_of(const std::vector<std::string> &args)
{
    std::string label;
    for (const auto &a : args)
        label += "[" + a + "]";
    return label;
}

TEST(RavcopyCmdline, FatalMessages)
{
    // These are mode conflicts and bad values, answered with one message and no usage text. A
    // short option can be reported under its long name: -c selects a format, so "-ic" gets the
    // --format message. An empty directory operand after -p counts as a missing one.
    const FatalCase cases[] = {
        {{"-ot"}, "ravcopy: Option -t requires -i\n"},
        {{"-i", "-i"}, "ravcopy: Cannot use both -i and -i\n"},
        {{"-o", "-p"}, "ravcopy: Cannot use both -p and -o\n"},
        {{"-ic"}, "ravcopy: Option --format requires -o\n"},
        {{"-i", "-H", "newc"}, "ravcopy: Option --format requires -o\n"},
        {{"-n"}, "ravcopy: Option -n requires -it\n"},
        {{"-in"}, "ravcopy: Option -n requires -it\n"},
        {{"-il"}, "ravcopy: Option -l requires -p\n"},
        {{"-C", "0", "-i"}, "ravcopy: Invalid blocksize 0\n"},
        {{"-C", "-5", "-i"}, "ravcopy: Invalid blocksize -5\n"},
        {{"-p"}, "ravcopy: -p mode requires a target directory\n"},
        {{"-p", ""}, "ravcopy: -p mode requires a target directory\n"},
        {{"-v"}, "ravcopy: Must specify at least one of -i, -o, or -p\n"},
        {{}, "ravcopy: Must specify at least one of -i, -o, or -p\n"},
        {{"-oA"}, "ravcopy: Append mode not yet supported.\n"},
        {{"-o", "-H", "nosuch"}, "ravcopy: No such format 'nosuch'\n"},
    };
    for (const FatalCase &c : cases) {
        SCOPED_TRACE(label_of(c.args));
        RunResult r = ravcopy(c.args, run_in(""));
        EXPECT_EQ(r.status, 1);
        // The whole stream is compared, so a usage text or a second message after the expected
        // line would fail the case.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(RavcopyCmdline, BadOptionsPrintWarningAndUsage)
{
    // The numeric -R rows guard against wrapping. 4294967295 is 2^32 - 1, which "-1" would also
    // become in 32 bits; 18446744073709551616 is 2^64, which would wrap to group 0 in 64 bits.
    // Each must be refused as an unknown name instead. "--pre" fails because two long options
    // begin with it.
    const FatalCase cases[] = {
        {{"-x"}, "ravcopy: Unknown option -x\n"},
        {{"-k"}, "ravcopy: Unknown option -k\n"},
        {{"--bogus"}, "ravcopy: Option --bogus is not supported\n"},
        {{"--bogus=1"}, "ravcopy: Option --bogus=1 is not supported\n"},
        {{"--pre"},
         "ravcopy: Ambiguous option --pre (matches --preserve-owner and "
         "--preserve-modification-time)\n"},
        {{"--verbose=1"}, "ravcopy: Option --verbose does not allow an argument\n"},
        {{"-F"}, "ravcopy: Option -F requires an argument\n"},
        {{"-i", "--file"}, "ravcopy: Option --file requires an argument\n"},
        {{"-W", "verbose=1"}, "ravcopy: Option -W verbose does not allow an argument\n"},
        {{"-Wnope"}, "ravcopy: Option -W nope is not supported\n"},
        {{"-R", ""}, "ravcopy: Invalid empty user/group spec\n"},
        {{"-R", "no-such-user-here"},
         "ravcopy: Couldn't lookup user ``no-such-user-here''\n"},
        {{"-R", ":no-such-group-here"},
         "ravcopy: Couldn't lookup group ``no-such-group-here''\n"},
        // Ids are 32-bit, and the all-ones id means "unchanged" to the system.
        {{"-R", "4294967295"}, "ravcopy: Couldn't lookup user ``4294967295''\n"},
        {{"-R", "99999999999"},
         "ravcopy: Couldn't lookup user ``99999999999''\n"},
        {{"-R", "1:18446744073709551616"},
         "ravcopy: Couldn't lookup group ``18446744073709551616''\n"},
        {{"-R", "-1"}, "ravcopy: Couldn't lookup user ``-1''\n"},
    };
    for (const FatalCase &c : cases) {
        SCOPED_TRACE(label_of(c.args));
        RunResult r = ravcopy(c.args, run_in(""));
        EXPECT_EQ(r.status, 1);
        // Unlike the cases in FatalMessages, the usage text must follow the warning directly,
        // still on standard error and with status 1.
        EXPECT_EQ(r.err, c.err + usage_text);
    }
}

TEST(RavcopyCmdline, HelpAndVersion)
{
    RunResult v = ravcopy({"--version"});
    EXPECT_EQ(v.status, 0);
    // The version is written out here, so this line has to change together with the program's
    // version.
    EXPECT_EQ(v.out, "ravcopy 2.8.4 -- libravlo 2.8.4\n");

    RunResult h = ravcopy({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, read_file(RAVLO_SOURCE_DIR "/tests/cli/golden/ravcopy-help.txt"));
    // Takes as many bytes from the end of the help as the version output has, so nothing may
    // follow the version line.
    EXPECT_EQ(h.out.substr(h.out.size() - v.out.size()), v.out) << "the version comes last";
    EXPECT_EQ(ravcopy({"--he"}).out, h.out) << "a unique prefix selects the option";
    EXPECT_EQ(ravcopy({"-W", "help"}).out, h.out);
}

TEST(RavcopyCmdline, OtherProgramName)
{
    TempDir dir;
    // The link runs the same binary under another name, which must then appear in help, errors and
    // usage alike.
    ASSERT_EQ(symlink(RAVCOPY_PATH, (dir / "mycpio").c_str()), 0);
    RunResult h = run({dir / "mycpio", "--help"});
    EXPECT_EQ(h.out.substr(0, h.out.find('\n')), "mycpio(ravcopy): manipulate archive files");
    EXPECT_NE(h.out.find("List: mycpio -it < [archive]\n"), std::string::npos);
    RunResult e = run({dir / "mycpio", "-ot"});
    EXPECT_EQ(e.err, "mycpio: Option -t requires -i\n");
    RunResult u = run({dir / "mycpio", "-x"});
    EXPECT_NE(u.err.find("  Help:    mycpio --help\n"), std::string::npos);
}

// Archives written from a name list, then looked at with our own listing.
class RavcopyOptions : public ::testing::Test {
protected:
    TempDir dir;
    // Owner 7 and group 8 are the values OwnerOverrides expects wherever -R leaves a part unset.
    // Giving the file to another user needs the privilege to do so; without it the setup fails and
    // the test bodies do not run.
    void SetUp() override
    {
        ASSERT_EQ(sh("cd " + dir.path() + " && printf hello > f && chown 7:8 f").status, 0);
    }
    // A failed run is recorded but does not stop the test, since gtest's ASSERT macros cannot be
    // used in a function that returns a value; the caller still gets whatever was written.
    std::string out(const std::vector<std::string> &args, const std::string &names = "f\n")
    {
        RunResult r = ravcopy(args, run_in(dir.path(), names));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // The -n keeps owners as numbers, so the result does not depend on the user names known to the
    // machine.
    std::string listing(const std::string &archive)
    {
        RunResult r = ravcopy({"-itvn", "--quiet"}, run_in(dir.path(), archive));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(RavcopyOptions, ListModeAndFormatOptions)
{
    std::string odc = out({"-o", "--quiet"});
    EXPECT_EQ(odc.substr(0, 6), "070707") << "odc is the default";
    EXPECT_EQ(out({"-oc", "--quiet"}).substr(0, 6), "070707");
    // "--for" is a prefix of --format alone, so it is accepted, here with its value after the
    // equals sign.
    EXPECT_EQ(out({"-o", "--for=newc", "--quiet"}).substr(0, 6), "070701");
    EXPECT_EQ(out({"-o", "-Hnewc", "--quiet"}).substr(0, 6), "070701");
    // A ustar header carries its magic at byte 257, not at the start as the cpio formats do.
    EXPECT_EQ(out({"--create", "--format", "ustar", "--quiet"}).substr(257, 5), "ustar");

    for (const auto &mode : std::vector<std::string>{"-it", "-t", "--list"}) {
        RunResult r = ravcopy({mode}, run_in(dir.path(), odc));
        EXPECT_EQ(r.status, 0) << mode;
        EXPECT_EQ(r.out, "f\n") << mode;
        // The block count goes to standard error, so the list of names on standard output stays
        // clean for scripts. The archive is 512 bytes, hence one block.
        EXPECT_EQ(r.err, "1 block\n") << mode;
    }
}

TEST_F(RavcopyOptions, BlockSizes)
{
    // The content is far smaller than a block: 76 + 2 + 5 bytes for f and 76 + 11 for the trailer
    // make 170. The sizes therefore show the padding to one full block of 512, 5120 or 1000 bytes.
    EXPECT_EQ(out({"-o", "--quiet"}).size(), 512u);
    EXPECT_EQ(out({"-oB", "--quiet"}).size(), 5120u);
    EXPECT_EQ(out({"-o", "-C", "1000", "--quiet"}).size(), 1000u);
}

TEST_F(RavcopyOptions, OwnerOverrides)
{
    // Owner columns of the numeric listing of an archive made with -R.
    auto owners = [&](const std::string &spec) {
        // newc is used because its eight hex digits hold a full 32-bit id; odc's six octal digits
        // end at 262143.
        std::string line = listing(out({"-o", "-H", "newc", "--quiet", "-R", spec}));
        std::vector<std::string> words;
        size_t at = 0;
        while (words.size() < 4) {
            // Skipping runs of blanks makes the column widths irrelevant. The third and fourth
            // words are the user and group ids.
            at = line.find_first_not_of(' ', at);
            size_t end = line.find(' ', at);
            words.push_back(line.substr(at, end - at));
            at = end;
        }
        return words[2] + ":" + words[3];
    };
    // A dot separates user and group just as a colon does.
    EXPECT_EQ(owners("1000.50"), "1000:50");
    EXPECT_EQ(owners("1000:50"), "1000:50");
    EXPECT_EQ(owners(":50"), "7:50");
    EXPECT_EQ(owners("1000"), "1000:8");
    EXPECT_EQ(owners("root:"), "0:0") << "user: takes the login group";
    // 4294967294 is the largest id accepted, one below the value refused in
    // BadOptionsPrintWarningAndUsage.
    EXPECT_EQ(owners("4294967294:0"), "4294967294:0");
}

TEST_F(RavcopyOptions, NullSeparatedPatternFiles)
{
    // The file has no newline, only a NUL after each name, so the two readings below give
    // different patterns from the same bytes.
    ASSERT_EQ(sh("cd " + dir.path() + " && printf one > a && printf two > b && printf 'a\\0b\\0' > pats")
                  .status,
              0);
    std::string archive = out({"-o", "--quiet"}, "a\nb\nf\n");
    // -0 before -E: the file holds the two names a and b.
    RunResult nul = ravcopy({"-0", "-E", "pats", "-it"}, run_in(dir.path(), archive));
    // The member f is left out because no pattern names it.
    EXPECT_EQ(nul.out, "a\nb\n");
    // After -E: the file is one line, which as a pattern ends at its first NUL.
    RunResult lines = ravcopy({"-E", "pats", "-0", "-it"}, run_in(dir.path(), archive));
    EXPECT_EQ(lines.out, "a\n");
    // Operands of -i are inclusion patterns too; -f excludes.
    EXPECT_EQ(ravcopy({"-it", "b", "f"}, run_in(dir.path(), archive)).out, "b\nf\n");
    EXPECT_EQ(ravcopy({"-it", "-f", "b"}, run_in(dir.path(), archive)).out, "a\nf\n");
}

} // namespace
