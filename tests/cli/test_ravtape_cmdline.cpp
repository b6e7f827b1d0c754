// ravtape's command line against the built program: old-style bundles,
// short bundles, -W, long options and their prefixes, the mode rules and
// their order, and the help, usage and version texts.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "support/harness.h"

using ravlo_test::RunOptions;
using ravlo_test::TempDir;
using ravlo_test::ravtape;

namespace {

// Compared byte for byte after an error line, so wording, spacing and the final newline must match
// what the program prints. It holds only for a program run under the name ravtape: the copy called
// mytar further down prints its own name in these lines, and that test searches for one line
// instead.
const std::string usage_text = "Usage:\n"
                               "  List:    ravtape -tf <archive-filename>\n"
                               "  Extract: ravtape -xf <archive-filename>\n"
                               "  Create:  ravtape -cf <archive-filename> [filenames...]\n"
                               "  Help:    ravtape --help\n";

// One row of the failure table: a command line and the complete standard error it must produce.
// Members are filled by position, so their order must stay as the rows have it.
struct FailureCase {
    std::vector<std::string> args;
    // Without the final newline, which the test adds.
    std::string message;  // after "ravtape: "
    bool then_usage;      // a malformed option also shows the usage
};

// The long help, as a user reads it.
std::string golden_help()
{
    // The path is joined from adjacent literals at compile time, so RAVLO_SOURCE_DIR must be a
    // macro that expands to a string literal.
    return ravlo_test::read_file(RAVLO_SOURCE_DIR "/tests/cli/golden/ravtape-help.txt");
}

} // namespace

class CommandLineFailure : public testing::TestWithParam<FailureCase> {};

// Runs once for each row. All of standard error is compared, so a row with then_usage false also
// proves that no usage text follows the message.
TEST_P(CommandLineFailure, MessageAndStatus)
{
    const FailureCase &c = GetParam();
    auto r = ravtape(c.args);
    std::string expected = "ravtape: " + c.message + "\n" + (c.then_usage ? usage_text : "");
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.status, 1);
    // A refused command line leaves standard output empty; even the usage text goes to standard
    // error.
    EXPECT_EQ(r.out, "");
}

// Rows get their number as test name, so inserting one renames those after it. In a conflict the
// later option is named first: "ctx" stops at t with "-t and -c" and never reaches x. An exact
// name beats longer ones, so --newer only lacks its argument while --newe is ambiguous. In "tvbf
// 20" the b takes 20 and nothing is left for f; in "-tbx" the x is the argument of -b, not a mode.
// Mode errors may name another spelling: -h shows as -L, --posix as --format.
INSTANTIATE_TEST_SUITE_P(
    Parsing, CommandLineFailure,
    testing::Values(
        FailureCase{{}, "Must specify one of -c, -r, -t, -u, -x", false},
        FailureCase{{"-v"}, "Must specify one of -c, -r, -t, -u, -x", false},
        FailureCase{{"-tzz"}, "Can't specify both -z and -z", false},
        FailureCase{{"-tz", "-j"}, "Can't specify both -j and -z", false},
        FailureCase{{"-t", "--lzma", "--lzma"}, "Can't specify both --lzma and --lzma", false},
        FailureCase{{"-tz", "--lzma"}, "Can't specify both --lzma and -z", false},
        FailureCase{{"-c", "-x"}, "Can't specify both -x and -c", false},
        FailureCase{{"ctx"}, "Can't specify both -t and -c", false},
        // Long options: prefixes, ambiguity, arguments.
        FailureCase{{"-t", "--newe"}, "Ambiguous option --newe (matches --newer-than and --newer-mtime-than)", true},
        FailureCase{{"-t", "--new=x"}, "Ambiguous option --new=x (matches --newer-than and --newer-mtime-than)", true},
        FailureCase{{"-t", "--ver"}, "Ambiguous option --ver (matches --version and --verbose)", true},
        FailureCase{{"-t", "--newer"}, "Option --newer requires an argument", true},
        FailureCase{{"-t", "--file"}, "Option --file requires an argument", true},
        FailureCase{{"-t", "--fil"}, "Ambiguous option --fil (matches --files-from and --file)", true},
        FailureCase{{"-t", "--verbose=2"}, "Option --verbose does not allow an argument", true},
        FailureCase{{"-t", "--bogus"}, "Option --bogus is not supported", true},
        FailureCase{{"-t", "--bogus=1"}, "Option --bogus=1 is not supported", true},
        FailureCase{{"-t", "--=1"}, "Option --=1 is not supported", true},
        FailureCase{{"-tW", "verbose=2"}, "Option -W verbose does not allow an argument", true},
        FailureCase{{"-t", "-Wnope"}, "Option -W nope is not supported", true},
        FailureCase{{"-tW"}, "Option -W requires an argument", true},
        FailureCase{{"-tf"}, "Option -f requires an argument", true},
        FailureCase{{"tf"}, "Option f requires an argument", true},
        FailureCase{{"tvbf", "20"}, "Option f requires an argument", true},
        // -b range: the argument of an old-style letter is the next word.
        FailureCase{{"tbf", "0", "a.tar"}, "Argument to -b is out of range (1..8192)", false},
        FailureCase{{"-tb", "8193"}, "Argument to -b is out of range (1..8192)", false},
        FailureCase{{"-tbx"}, "Argument to -b is out of range (1..8192)", false},
        // A count that is no number would strip nothing without a word.
        FailureCase{{"-x", "--strip-components", "x"}, "Invalid --strip-components count \"x\"", false},
        FailureCase{{"-x", "--strip-components=-1"}, "Invalid --strip-components count \"-1\"", false},
        FailureCase{{"-x", "--strip-components=2x"}, "Invalid --strip-components count \"2x\"", false},
        // Mode checks, each with the option's own text.
        FailureCase{{"-x", "--posix"}, "Option --format is not permitted in mode -x", false},
        FailureCase{{"-t", "--format=ustar"}, "Option --format is not permitted in mode -t", false},
        FailureCase{{"-t", "-o"}, "Option -o is not permitted in mode -t", false},
        FailureCase{{"-r", "-o"}, "Option -o is not permitted in mode -r", false},
        FailureCase{{"-x", "-h"}, "Option -L is not permitted in mode -x", false},
        FailureCase{{"-t", "-H"}, "Option -H is not permitted in mode -t", false},
        FailureCase{{"-t", "--one-file-system"}, "Option --one-file-system is not permitted in mode -t", false},
        FailureCase{{"-c", "-q"}, "Option --fast-read is not permitted in mode -c", false},
        FailureCase{{"-x", "--nodump"}, "Option --nodump is not permitted in mode -x", false},
        FailureCase{{"-t", "-n"}, "Option -n is not permitted in mode -t", false},
        FailureCase{{"-c", "-O"}, "Option -O is not permitted in mode -c", false},
        FailureCase{{"-t", "-U"}, "Option -U is not permitted in mode -t", false},
        FailureCase{{"-x", "-l"}, "Option --check-links is not permitted in mode -x", false},
        FailureCase{{"-r", "-z"}, "Option -z is not permitted in mode -r", false},
        FailureCase{{"-u", "--lzma"}, "Option --lzma is not permitted in mode -u", false},
        FailureCase{{"-c", "--strip-components", "1"}, "Option --strip-components is not permitted in mode -c", false},
        // The checks run in their order: --nodump comes before -n.
        FailureCase{{"-t", "-n", "--nodump"}, "Option --nodump is not permitted in mode -t", false},
        FailureCase{{"-x", "-h", "--posix", "-U"}, "Option --format is not permitted in mode -x", false},
        // Errors of the options' own work.
        FailureCase{{"-t", "-s", ",abc"}, "Invalid replacement string", false},
        FailureCase{{"-t", "-s", ",a,b,q"}, "Invalid replacement flag q", false},
        FailureCase{{"-t", "-X", "/nonexistent/x"}, "Couldn't open /nonexistent/x: No such file or directory", false},
        FailureCase{{"-t", "--newer-than", "/nonexistent/x"}, "Can't open file /nonexistent/x", false},
        FailureCase{{"-t", "--newer-mtime-than", "/nonexistent/x"}, "Can't open file /nonexistent/x", false}));

// The letter is quoted alone, without the rest of its bundle: "-tQ" and "tQ" both complain about
// -Q.
TEST(CommandLine, UnknownLetterIsNamedBeforeTheUsage)
{
    struct Case {
        std::vector<std::string> args;
        // Null marks the row in which no letter is unknown.
        const char *letter;
    };
    // The colon row checks that ':' is refused like any other unknown letter.
    for (const Case &c : {Case{{"-tQ"}, "Q"}, Case{{"tQ"}, "Q"}, Case{{"-t:"}, ":"},
                          Case{{"-t", "-"}, nullptr}}) {
        auto r = ravtape(c.args);
        if (c.letter == nullptr) {
            // A lone "-" yields nothing; the mode then runs.
            EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
            // The status and the rest of standard error are left unchecked here, since they depend
            // on what listing without -f finds.
            continue;
        }
        EXPECT_EQ(r.err, "ravtape: Unknown option -" + std::string(c.letter) + "\n" + usage_text)
            << c.args.back();
        EXPECT_EQ(r.status, 1);
    }
}

TEST(CommandLine, HelpAndVersion)
{
    // The same line must end the golden help text, so a new version number means changing both.
    const std::string version_line = "ravtape 2.8.4 - libravlo 2.8.4\n";
    auto v = ravtape({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, version_line);

    const std::string help = golden_help();
    // Stops the test here, because with an empty text the subtraction below would wrap around and
    // substr would throw.
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.substr(help.size() - version_line.size()), version_line);
    // The first list names its type so that the element type can be deduced; the others convert to
    // it. "--he" works as an unambiguous prefix. With no mode given -h asks for help, even after
    // -v, whereas with -x it is refused as -L and with -c it follows links.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"--he"}, {"-h"}, {"-W", "help"}, {"-v", "-h"}}) {
        auto r = ravtape(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, help) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST(CommandLine, ProgramNameComesFromArgvZero)
{
    TempDir dir;
    // A copy, not a link: the scratch directory's clean-up changes the
    // modes of what it removes, and would change the program's through a link.
    std::string link = dir / "mytar";
    ASSERT_EQ(ravlo_test::sh("cp " + ravlo_test::shell_quote(RAVTAPE_PATH) + " " +
                             ravlo_test::shell_quote(link)).status, 0);
    // run() gets the whole argument vector, program first, unlike ravtape(), which is given only
    // the arguments. The program is started by its full path, yet the texts must show just the
    // last element, mytar.
    auto h = ravlo_test::run({link, "--help"});
    EXPECT_EQ(h.status, 0);
    // Cuts out the first line with its newline. If there were no newline, npos + 1 would be 0 and
    // the empty result would fail the comparison.
    EXPECT_EQ(h.out.substr(0, h.out.find('\n') + 1), "mytar(ravtape): manipulate archive files\n");
    EXPECT_NE(h.out.find("Create: mytar -c [options]"), std::string::npos);
    auto u = ravlo_test::run({link, "-t", "--bogus"});
    EXPECT_EQ(u.err.substr(0, u.err.find('\n') + 1), "mytar: Option --bogus is not supported\n");
    EXPECT_NE(u.err.find("  List:    mytar -tf <archive-filename>\n"), std::string::npos);
}

// Each letter that needs an argument takes the next unused word, and the words left over are
// operands. The archive's size shows what -b received, its name what -f received, and its listing
// which operands remained.
TEST(CommandLine, OldStyleArgumentsComeFromTheFollowingWordsInLetterOrder)
{
    TempDir dir;
    ASSERT_EQ(ravlo_test::sh("mkdir " + ravlo_test::shell_quote(dir / "d") + " && echo x > " +
                             ravlo_test::shell_quote(dir / "d/f")).status, 0);
    // Relative archive names and the operand d resolve in the scratch directory.
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    // cbf 40 out.tar d: -b 40 (20480-byte blocks, the last one padded), -f out.tar.
    auto r = ravtape({"cbf", "40", "out.tar", "d"}, in_dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // 40 * 512 = 20480. The directory and its two-byte file fit into one block, so the padded
    // archive is exactly that long.
    EXPECT_EQ(ravlo_test::read_file(dir / "out.tar").size(), 20480u);
    EXPECT_EQ(ravlo_test::sh("tar -tf " + ravlo_test::shell_quote(dir / "out.tar")).out, "d/\nd/f\n");
    // The same mode twice is accepted; cvf parses as -c -v -f.
    EXPECT_EQ(ravtape({"-c", "-c", "-f", "twice.tar", "d"}, in_dir).status, 0);
    // The v takes no argument, so v.tar still goes to f although v stands before it.
    auto v = ravtape({"cvf", "v.tar", "d"}, in_dir);
    EXPECT_EQ(v.status, 0) << v.err;
    // While creating, -v lists names on standard error.
    EXPECT_NE(v.err.find("d/f"), std::string::npos) << v.err;
    EXPECT_EQ(ravlo_test::sh("tar -tf " + ravlo_test::shell_quote(dir / "v.tar")).out, "d/\nd/f\n");
    // -c with -h is permitted (it follows links), and -b 8192 is the largest.
    EXPECT_EQ(ravtape({"-chf", "h.tar", "d"}, in_dir).status, 0);
    // The upper end of the range is accepted here; the failure table has 8193 refused.
    auto big = ravtape({"-cb", "8192", "-f", "big.tar", "d"}, in_dir);
    EXPECT_EQ(big.status, 0) << big.err;
    // 8192 * 512 = 4194304, again a single padded block.
    EXPECT_EQ(ravlo_test::read_file(dir / "big.tar").size(), 4194304u);
}
