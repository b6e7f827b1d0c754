// ravtape --use-compress-program: archives made through zstd, lz4 and xz
// that the peers read, read back through their decoders (named alone or
// with options), programs that fail, cannot be found or quit early, large
// streams in both directions, stopping early, and the modes that refuse a
// program.
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

RunOptions in_dir(const std::string &cwd, int timeout = 60)
{
    RunOptions o;
    o.cwd = cwd;
    o.timeout_seconds = timeout;
    return o;
}

// A small tree with text that compresses, random bytes that do not, a link
// and an empty directory.
void make_tree(const TempDir &dir)
{
    std::string text;
    for (int i = 0; i < 20000; i++)
        text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    sh("mkdir -p " + q(dir / "src/tree/sub") + " " + q(dir / "src/tree/empty"));
    write_file(dir / "src/tree/text", text);
    sh("head -c 100000 /dev/urandom > " + q(dir / "src/tree/sub/random"));
    sh("ln -s ../text " + q(dir / "src/tree/sub/link"));
}

constexpr const char *TREE_NAMES = "tree/\ntree/empty/\ntree/sub/\ntree/sub/link\n"
                                   "tree/sub/random\ntree/text\n";

std::string sorted_lines(const std::string &text)
{
    RunResult r = sh("printf '%s' " + q(text) + " | LC_ALL=C sort");
    return r.out;
}

// A program that no other process on the machine runs: `cat` under a name
// of this test's own, so that the process table can be searched for it.
std::string private_cat(const TempDir &dir)
{
    std::string path = dir / "ravlo-test-cat";
    EXPECT_EQ(symlink("/bin/cat", path.c_str()), 0);
    return path;
}

bool still_running(const std::string &program)
{
    // The brackets keep the pattern from matching the shell that runs it.
    size_t slash = program.rfind('/');
    std::string pattern = program.substr(0, slash + 1) + "[" + program[slash + 1] + "]" +
                          program.substr(slash + 2);
    return sh("pgrep -f " + q(pattern)).status == 0;
}

struct PeerCase {
    const char *tool;
    const char *compress;           // given to -c
    const char *peer_decode;        // a pipeline stage that decodes
    std::vector<const char *> reads; // given to -t and -x
};

TEST(RavtapeCompressProgram, PeerCompressorsRoundTrip)
{
    const PeerCase cases[] = {
        {"zstd", "zstd", "zstd -dc", {"unzstd", "zstd -d", "zstd -dc -q"}},
        {"lz4", "lz4", "lz4 -dc", {"unlz4", "lz4 -d"}},
        {"xz", "xz -T0", "xz -dc", {"unxz", "xz -d -T0"}},
    };
    for (const PeerCase &c : cases) {
        SCOPED_TRACE(c.compress);
        if (!have_tool(c.tool)) {
            ADD_FAILURE() << c.tool << " is not installed (scripts/setup.sh installs it)";
            continue;
        }
        TempDir dir;
        make_tree(dir);
        RunResult made =
            ravtape({"-cf", dir / "x.tar.c", "--use-compress-program", c.compress, "tree"},
                    in_dir(dir / "src"));
        ASSERT_EQ(made.status, 0) << made.err;
        RunResult peer = sh(std::string(c.peer_decode) + " < " + q(dir / "x.tar.c") +
                            " | tar -tf -");
        ASSERT_EQ(peer.status, 0) << peer.err;
        EXPECT_EQ(sorted_lines(peer.out), TREE_NAMES);

        for (const char *read : c.reads) {
            SCOPED_TRACE(read);
            RunResult listed = ravtape({"-tf", dir / "x.tar.c", "--use-compress-program", read},
                                       in_dir(dir.path()));
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_EQ(sorted_lines(listed.out), TREE_NAMES);
            EXPECT_EQ(listed.err, "");

            std::string out = dir / ("out-" + std::to_string(getpid()));
            sh("rm -rf " + q(out) + " && mkdir " + q(out));
            RunResult extracted = ravtape(
                {"-xf", dir / "x.tar.c", "--use-compress-program", read, "-C", out},
                in_dir(dir.path()));
            EXPECT_EQ(extracted.status, 0) << extracted.err;
            RunResult same = sh("diff -r " + q(dir / "src/tree") + " " + q(out + "/tree"));
            EXPECT_EQ(same.status, 0) << same.out;
        }
    }
}

TEST(RavtapeCompressProgram, FailingProgramsGiveAClearErrorAndNothingHangs)
{
    TempDir dir;
    make_tree(dir);
    ASSERT_EQ(ravtape({"-cf", dir / "plain.tar", "tree"}, in_dir(dir / "src")).status, 0);
    struct Case {
        const char *mode;
        const char *program;
        const char *message;
    };
    const Case cases[] = {
        {"-tf", "false", "Child process exited with status 1"},
        {"-xf", "false", "Child process exited with status 1"},
        {"-tf", "no-such-program-anywhere",
         "Can't initialise filter: no-such-program-anywhere: No such file or directory"},
        {"-tf", "true", "Child process exited without output, leaving its input unread"},
        // Quits after part of the archive: the archive is cut short.
        {"-xf", "head -c 1000", "Truncated tar archive"},
        {"-cf", "false", "Can't write to filter: Child process exited with status 1"},
        {"-cf", "no-such-program-anywhere", "Can't initialise filter"},
        {"-cf", "head -c 10", "Can't write to filter: Child process stopped reading its input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.program);
        bool create = std::string(c.mode) == "-cf";
        std::string out = dir / "out";
        sh("rm -rf " + q(out) + " && mkdir " + q(out));
        RunResult r = ravtape({c.mode, create ? dir / "new.tar" : dir / "plain.tar",
                               "--use-compress-program", c.program, "tree"},
                              in_dir(create ? dir / "src" : out));
        // 1, not killed by SIGPIPE and not by the time limit.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(RavtapeCompressProgram, LargeStreamsFlowBothWaysAndNoChildOutlivesTheRun)
{
    TempDir dir;
    std::string cat = private_cat(dir);
    // 300 MiB that cost no disk: holes read as zeros, and ustar keeps no
    // holes, so every byte goes through the program both ways.
    ASSERT_EQ(sh("truncate -s 300M " + q(dir / "big") + " && echo small > " +
                 q(dir / "small")).status,
              0);
    RunResult made = ravtape({"-cf", "big.tar", "--use-compress-program", cat, "small", "big"},
                             in_dir(dir.path(), 120));
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(sh("test $(stat -c %s " + q(dir / "big.tar") + ") -ge 314572800").status, 0);

    RunResult listed = ravtape({"-tf", "big.tar", "--use-compress-program", cat},
                               in_dir(dir.path(), 120));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "small\nbig\n");

    RunResult extracted =
        sh(q(RAVTAPE_PATH) + " -xOf big.tar --use-compress-program " + q(cat) +
               " big | cmp - big",
           in_dir(dir.path(), 120));
    EXPECT_EQ(extracted.status, 0) << extracted.out << extracted.err;

    // Stopping after the first member, long before the program has written
    // the rest: a clean end, and the program does not stay behind.
    RunResult early = ravtape({"-tqf", "big.tar", "--use-compress-program", cat, "small"},
                              in_dir(dir.path()));
    EXPECT_EQ(early.status, 0) << early.err;
    EXPECT_EQ(early.out, "small\n");
    EXPECT_EQ(early.err, "");
    EXPECT_FALSE(still_running(cat));
}

TEST(RavtapeCompressProgram, AppendAndUpdateRefuseAProgram)
{
    TempDir dir;
    write_file(dir / "f", "data\n");
    ASSERT_EQ(ravtape({"-cf", "a.tar", "f"}, in_dir(dir.path())).status, 0);
    std::string before = read_file(dir / "a.tar");
    // Compressed members after uncompressed ones would leave an archive
    // that no reader takes whole.
    for (const char *mode : {"-rf", "-uf"}) {
        SCOPED_TRACE(mode);
        RunResult r = ravtape({mode, "a.tar", "--use-compress-program", "gzip", "f"},
                              in_dir(dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Cannot append to a.tar with compression"), std::string::npos)
            << r.err;
        EXPECT_TRUE(read_file(dir / "a.tar") == before);
    }
}

} // namespace
