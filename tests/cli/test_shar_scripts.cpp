// Shell archives made by ravtape, run by dash, bash and sharutils' unshar in
// empty directories: the tree they make must be the tree that was archived,
// names that mean something to the shell must stay names, and a script is
// no archive to the readers.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

// Every path below `dir` with its type, permissions, link target and a
// digest of its content and link count; names are written with repr(), so a newline in
// one shows.
std::string describe_tree(const std::string &dir)
{
    static const char script[] = R"PY(
import hashlib, os, stat, sys
root = sys.argv[1]
out = []
for base, dirs, files in os.walk(root):
    for name in dirs + files:
        p = os.path.join(base, name)
        st = os.lstat(p)
        line = [repr(os.path.relpath(p, root)), oct(st.st_mode)]
        if stat.S_ISLNK(st.st_mode):
            line.append(repr(os.readlink(p)))
        elif stat.S_ISREG(st.st_mode):
            line.append(hashlib.sha256(open(p, 'rb').read()).hexdigest())
            line.append(str(st.st_nlink))
        out.append(' '.join(line))
print('\n'.join(sorted(out)))
)PY";
    return sh_ok("python3 -c " + q(script) + " " + q(dir)).out;
}

// Runs `shar` with `shell` in a new empty directory and returns it.
std::string unpack(const TempDir &tmp, const std::string &shar, const std::string &shell,
                   const std::string &where, bool unprivileged = false)
{
    std::string dir = tmp / where;
    EXPECT_EQ(mkdir(dir.c_str(), 0777), 0);
    chmod(dir.c_str(), 0777);
    RunOptions o = run_in(dir);
    o.unprivileged = unprivileged;
    RunResult r = sh(shell + " " + q(shar) + " > /dev/null", o);
    EXPECT_EQ(r.status, 0) << shell << " " << shar << "\n" << r.err;
    return dir;
}

class SharScripts : public ::testing::TestWithParam<const char *> {};
INSTANTIATE_TEST_SUITE_P(Formats, SharScripts, ::testing::Values("shar", "shardump"));

// Text and binary files, empty ones, directories (one empty, one without
// write permission), symbolic and hard links, names with spaces, and data that a
// here-document would not carry: a line that is its terminator, no last
// line feed, NULs, bytes that are no UTF-8 (also behind a '-', which must
// not become printf's option), a line too long for sed.
void make_tree(const TempDir &tmp)
{
    sh_ok("mkdir -p src/d/sub 'src/with space' src/empty src/locked && cd src && "
          "printf 'one\\ntwo\\n' > d/text && printf 'no line feed' > d/nonl && "
          "printf 'SHAR_END\\nX\\nSHAR_END' > d/terminator && : > d/empty && "
          "head -c 5000 /dev/urandom > d/sub/random && "
          "printf 'a\\0b\\n\\0\\n%%s\\\\0\\n' > d/nuls && "
          "printf -- '-a\\0b\\n-\\377\\n' > d/dashes && "
          "printf 'caf\\351\\n\\377\\n' > d/latin1 && "
          "head -c 9000 /dev/zero | tr '\\0' x > d/long && "
          "printf '#!/bin/sh\\n' > d/script && chmod 750 d/script && chmod 600 d/text && "
          "ln -s text d/link && ln d/text d/hardlink && "
          "ln -s '../with space/a file' d/sub/uplink && "
          "printf 'spaced\\n' > 'with space/a file' && printf 'x\\n' > locked/inside && "
          "chmod 555 locked",
          run_in(tmp.path()));
}

TEST_P(SharScripts, ShellsAndUnsharRecreateTheTree)
{
    TempDir tmp;
    make_tree(tmp);
    RunResult r = ravtape({"-cf", "../a.shar", "--format", GetParam(), "."}, run_in(tmp / "src"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = describe_tree(tmp / "src");
    const std::string shar = tmp / "a.shar";
    std::vector<std::string> shells = {"bash"};
    if (have_tool("dash"))
        shells.push_back("dash");
    for (const std::string &shell : shells)
        EXPECT_EQ(describe_tree(unpack(tmp, shar, shell, "by-" + shell)), expected) << shell;
    // A directory made read-only is filled before its mode is set, which
    // only shows for a user that permissions apply to.
    if (GetParam() == std::string("shar")) {
        EXPECT_EQ(describe_tree(unpack(tmp, shar, "sh", "unprivileged", true)), expected);
    }
    if (have_tool("unshar")) {
        sh_ok("mkdir by-unshar && unshar -d by-unshar a.shar > /dev/null", run_in(tmp.path()));
        EXPECT_EQ(describe_tree(tmp / "by-unshar"), expected);
    }
}

TEST_P(SharScripts, NamesAreNeverCode)
{
    TempDir tmp;
    // Each would run a command (or break the script) if the shell saw it
    // unquoted; a marker file appears if one did.
    const std::vector<std::string> names = {
        "it's",
        "say \"hi\"",
        "$(touch marker)",
        "`touch marker`",
        "a; touch marker",
        "x\ntouch marker",
        "-rf",
        "back\\slash",
        "*",
        "$HOME & | > <",
    };
    sh_ok("mkdir -p src/dir", run_in(tmp.path()));
    for (const std::string &name : names) {
        write_file(tmp / ("src/dir/" + name), name + "\n");
        sh_ok("mkdir " + q("src/" + name + ".d") + " && ln -s -- " + q(name) + " " +
                  q("src/" + name + ".d/" + name),
              run_in(tmp.path()));
    }
    RunResult r = ravtape({"-cf", "../a.shar", "--format", GetParam(), "."}, run_in(tmp / "src"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = describe_tree(tmp / "src");
    std::string out = unpack(tmp, tmp / "a.shar", "sh", "out");
    EXPECT_EQ(describe_tree(out), expected);
    // Nothing beside the tree either: the scratch directory holds only what
    // the test made.
    EXPECT_EQ(sh_ok("ls -A", run_in(tmp.path())).out, "a.shar\nout\nsrc\n");
}

TEST(SharScripts, ScriptsAreNoArchives)
{
    TempDir tmp;
    write_file(tmp / "f", "data\n");
    write_file(tmp / "script.sh", "#!/bin/sh\n# a shell script\necho hello\nexit 0\n");
    // The dump variant's uuencoded body is decoded, and what it holds is no
    // archive either.
    for (const char *format : {"shar", "shardump"}) {
        RunResult r = ravtape({"-cf", std::string(format) + ".out", "--format", format, "f"},
                              run_in(tmp.path()));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    for (const char *name : {"script.sh", "shar.out", "shardump.out"}) {
        RunResult list = ravtape({"-tf", tmp / name});
        EXPECT_EQ(list.status, 1) << name;
        EXPECT_NE(list.err.find("Unrecognized archive format"), std::string::npos) << list.err;
        RunResult copy_in = sh(q(RAVCOPY_PATH) + " -it < " + q(tmp / name));
        EXPECT_NE(copy_in.status, 0) << name;
    }
}

} // namespace
