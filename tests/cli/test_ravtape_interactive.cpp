// ravtape -w: every name is confirmed on the terminal (the answers come
// through standard error, which is the terminal here). Driven through a
// pseudo-terminal so that the prompts and the answers are those a person
// sees and types.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// Runs the program on a pseudo-terminal and answers its prompts in order:
// one answer (a line) per "(y/N)? ", and end of input (^D) once the list is
// used up. Prints what appeared on the terminal, answers echoed included.
constexpr const char *driver = R"(
import os, pty, sys
answers = [a.encode() for a in sys.argv[2].split("|")] if sys.argv[2] else []
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:2] + sys.argv[3:])
seen = b""
answered = 0
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    while seen.count(b"(y/N)? ") > answered:
        os.write(fd, answers[answered] + b"\n" if answered < len(answers) else b"\x04")
        answered += 1
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode().replace("\r\n", "\n"))
sys.exit(os.waitstatus_to_exitcode(status))
)";

RunOptions in(const std::string &cwd)
{
    RunOptions o;
    o.cwd = cwd;
    return o;
}

struct Session {
    int status;
    std::string transcript;
};

Session drive(const std::string &cwd, const std::vector<std::string> &answers,
              const std::vector<std::string> &args)
{
    write_file(cwd + "/drive.py", driver);
    std::string joined;
    for (size_t i = 0; i < answers.size(); ++i)
        joined += (i ? "|" : "") + answers[i];
    std::vector<std::string> argv = {"python3", "drive.py", RAVTAPE_PATH, joined};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, in(cwd));
    EXPECT_EQ(r.err, "");
    return {r.status, r.out};
}

std::string listing(const std::string &archive)
{
    return sh("tar -tf " + shell_quote(archive)).out;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class Interactive : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tool("python3"))
            GTEST_SKIP() << "python3 is needed to drive a terminal";
        for (const char *name : {"f1", "f2", "f3", "f4", "f5", "f6", "f7"})
            write_file(dir / name, std::string("data of ") + name);
        mkdir((dir / "d").c_str(), 0755);
        write_file(dir / "d/inner", "i");
        mkdir((dir / "e").c_str(), 0755);
        write_file(dir / "e/inner", "j");
    }
    TempDir dir;
};

// y, Y after blanks and the word yes include; n, an empty line, any other
// word and end of input exclude. A refused directory is not entered.
TEST_F(Interactive, CreateAsksForEveryName)
{
    Session s = drive(dir.path(), {"y", "n", "n", "y", "y", "  Y", "yes", "", "x"},
                      {"-cwf", "out.tar", "f1", "d", "f2", "e", "f3", "f4", "f5", "f6", "f7"});
    EXPECT_EQ(s.status, 0) << s.transcript;
    EXPECT_EQ(s.transcript, "add 'f1' (y/N)? y\n"
                            "add 'd' (y/N)? n\n"
                            "add 'f2' (y/N)? n\n"
                            "add 'e' (y/N)? y\n"
                            "add 'e/inner' (y/N)? y\n"
                            "add 'f3' (y/N)?   Y\n"
                            "add 'f4' (y/N)? yes\n"
                            "add 'f5' (y/N)? \n"
                            "add 'f6' (y/N)? x\n"
                            "add 'f7' (y/N)? ");
    EXPECT_EQ(listing(dir / "out.tar"), "f1\ne/\ne/inner\nf3\nf4\n");
}

// Once the terminal has no more input every later name is refused too, and
// the run still succeeds with what was accepted.
TEST_F(Interactive, EndOfInputRefusesTheRest)
{
    Session s = drive(dir.path(), {"y"}, {"-cwf", "out.tar", "f1", "f2", "f3"});
    EXPECT_EQ(s.status, 0) << s.transcript;
    EXPECT_EQ(s.transcript, "add 'f1' (y/N)? y\nadd 'f2' (y/N)? add 'f3' (y/N)? ");
    EXPECT_EQ(listing(dir / "out.tar"), "f1\n");
}

TEST_F(Interactive, ExtractAsksForEveryMember)
{
    ASSERT_EQ(sh("tar -cf in.tar f1 f2 f3 f4 f5", in(dir.path())).status, 0);
    TempDir out;
    Session s = drive(out.path(), {"y", "n", "Y"}, {"-xwf", dir / "in.tar"});
    EXPECT_EQ(s.status, 0) << s.transcript;
    EXPECT_EQ(s.transcript, "extract 'f1' (y/N)? y\n"
                            "extract 'f2' (y/N)? n\n"
                            "extract 'f3' (y/N)? Y\n"
                            "extract 'f4' (y/N)? "
                            "extract 'f5' (y/N)? ");
    EXPECT_EQ(read_file(out / "f1"), "data of f1");
    EXPECT_FALSE(exists(out / "f2"));
    EXPECT_EQ(read_file(out / "f3"), "data of f3");
    EXPECT_FALSE(exists(out / "f4"));
    EXPECT_FALSE(exists(out / "f5"));
}

// Members copied from another archive are confirmed one by one.
TEST_F(Interactive, CopyFromArchiveAsksForEveryMember)
{
    ASSERT_EQ(sh("tar -cf in.tar f1 f2 f3", in(dir.path())).status, 0);
    Session s = drive(dir.path(), {"n", "y"}, {"-cwf", "out.tar", "@in.tar"});
    EXPECT_EQ(s.status, 0) << s.transcript;
    EXPECT_EQ(s.transcript, "copy 'f1' (y/N)? n\ncopy 'f2' (y/N)? y\ncopy 'f3' (y/N)? ");
    EXPECT_EQ(listing(dir / "out.tar"), "f2\n");
}

// Without a terminal there is nobody to say yes: standard error that cannot
// be read answers no to every name.
TEST_F(Interactive, WithoutTerminalNothingIsAdded)
{
    RunResult r = sh(shell_quote(RAVTAPE_PATH) + " -cwf out.tar f1 f2 < /dev/null", in(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "add 'f1' (y/N)? add 'f2' (y/N)? ");
    EXPECT_EQ(listing(dir / "out.tar"), "");
}

} // namespace
