// ravtape -c, -r and -u, checked against GNU tar (and GNU cpio) reading what
// we write, and against archives that GNU tar wrote.
#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/read_interposer.h"

using namespace ravlo_test;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

RunOptions in_dir(const std::string &cwd, bool unprivileged = false, int timeout = 120)
{
    RunOptions o;
    o.cwd = cwd;
    o.unprivileged = unprivileged;
    o.timeout_seconds = timeout;
    return o;
}

// Member names as GNU tar lists them, one a line.
std::vector<std::string> gnu_list(const std::string &archive)
{
    RunResult r = sh_ok("tar -tf " + q(archive));
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        names.push_back(r.out.substr(start, nl - start));
    return names;
}

std::string file_bytes(const std::string &path) { return read_file(path); }

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A description of a tree that two copies of it must share: type, mode,
// owner, size, whole-second mtime (not for links), link target, link count,
// and a digest of each file's content.
std::string describe_tree(const std::string &dir)
{
    static const char script[] = R"PY(
import hashlib, os, stat, sys
root = sys.argv[1]
out = []
for base, dirs, files in os.walk(root):
    for name in sorted(dirs + files):
        p = os.path.join(base, name)
        st = os.lstat(p)
        rel = os.path.relpath(p, root)
        line = [rel, oct(st.st_mode), str(st.st_uid), str(st.st_gid), str(st.st_nlink)]
        if stat.S_ISLNK(st.st_mode):
            line.append('-> ' + os.readlink(p))
        else:
            line.append(str(int(st.st_mtime)))
        if stat.S_ISREG(st.st_mode):
            h = hashlib.sha256()
            with open(p, 'rb') as f:
                for chunk in iter(lambda: f.read(1 << 20), b''):
                    h.update(chunk)
            line += [str(st.st_size), h.hexdigest()]
        out.append(' '.join(line))
print('\n'.join(sorted(out)))
)PY";
    RunResult r = run({"python3", "-c", script, dir});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Two trees must agree line by line; only the first differences are shown.
void expect_same_tree(const std::string &copy, const std::string &original)
{
    std::string a = describe_tree(copy), b = describe_tree(original);
    if (a == b)
        return;
    auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    };
    std::vector<std::string> la = lines(a), lb = lines(b), only_a, only_b;
    std::set_difference(la.begin(), la.end(), lb.begin(), lb.end(), std::back_inserter(only_a));
    std::set_difference(lb.begin(), lb.end(), la.begin(), la.end(), std::back_inserter(only_b));
    std::string report;
    for (size_t i = 0; i < only_a.size() && i < 10; ++i)
        report += "  copy:     " + only_a[i] + "\n";
    for (size_t i = 0; i < only_b.size() && i < 10; ++i)
        report += "  original: " + only_b[i] + "\n";
    ADD_FAILURE() << copy << " differs from " << original << " (" << only_a.size() << "/"
                  << only_b.size() << " lines)\n"
                  << report;
}

// This walk archives a directory's names before its subdirectories' contents,
// so GNU tar must hold directory times back until the end, or writing into a
// directory it already finished would touch its time again.
const std::string gnu_extract = "tar --delay-directory-restore -xpf ";

class RavtapeCreate : public ::testing::Test {
protected:
    TempDir tmp;
    std::string at(const std::string &name) const { return tmp / name; }
    RunOptions here() const { return in_dir(tmp.path()); }
    // Names that are not ASCII are stored as UTF-8 only under a locale
    // that says what they are.
    RunOptions here_utf8() const
    {
        RunOptions o = here();
        o.env = {"LC_ALL=C.UTF-8"};
        return o;
    }
    // A small tree: two files, an empty directory and a subdirectory.
    void small_tree(const std::string &name = "d")
    {
        ASSERT_EQ(mkdir(at(name).c_str(), 0755), 0);
        ASSERT_EQ(mkdir(at(name + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(at(name + "/empty").c_str(), 0700), 0);
        write_file(at(name + "/a"), "alpha\n");
        write_file(at(name + "/sub/b"), std::string(70000, 'b'));
    }
};

} // namespace

// ---- Errors before anything is written --------------------------------

// Small files are read ahead of the walk on other threads: the archive and
// the verbose listing are byte for byte those of a run on one thread, for a
// tree with every kind of member, files above and below the read-ahead's
// size, attributes, hard links and a file that cannot be read.
TEST_F(RavtapeCreate, ReadAheadChangesNothingInTheArchive)
{
    ASSERT_EQ(mkdir(at("t").c_str(), 0755), 0);
    for (int a = 0; a < 5; a++) {
        const std::string d = at("t/d" + std::to_string(a));
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        for (int f = 0; f < 40; f++)
            write_file(d + "/f" + std::to_string(f),
                       std::string(static_cast<size_t>(f * f * 53 % 70000), char('a' + f % 26)));
        ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
        write_file(d + "/sub/deep", "deep " + std::to_string(a));
    }
    write_file(at("t/empty"), "");
    write_file(at("t/unreadable"), "hidden");
    ASSERT_EQ(chmod(at("t/unreadable").c_str(), 0), 0);
    ASSERT_EQ(link(at("t/d1/f3").c_str(), at("t/d4/again").c_str()), 0);
    ASSERT_EQ(symlink("d0/f1", at("t/link").c_str()), 0);
    ASSERT_EQ(mkfifo(at("t/fifo").c_str(), 0644), 0);
    setxattr(at("t/d2/f5").c_str(), "user.note", "kept", 4, 0);
    // The run that cannot read the unreadable file is not root's.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(at("t").c_str(), 0777), 0);
    RunOptions o = here();
    o.unprivileged = true;
    // A first read of a file may move its access time, which the pax
    // header of the file with attributes records.
    ravtape({"-cf", "/dev/null", "t"}, o);
    RunResult ahead = ravtape({"-cvf", "-", "t"}, o);
    RunResult alone = ravtape({"--threads", "1", "-cvf", "-", "t"}, o);
    EXPECT_EQ(ahead.status, 1);
    EXPECT_NE(ahead.err.find("t/unreadable"), std::string::npos) << ahead.err;
    EXPECT_EQ(ahead.status, alone.status);
    EXPECT_EQ(ahead.err, alone.err);
    EXPECT_TRUE(ahead.out == alone.out) << ahead.out.size() << " bytes against " << alone.out.size();
    EXPECT_GT(ahead.out.size(), size_t{200} * 1000);
}

TEST_F(RavtapeCreate, ModesWithoutNamesFail)
{
    for (const char *mode : {"-cf", "-rf", "-uf"}) {
        RunResult r = ravtape({mode, "a.tar"}, here());
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.err, "ravtape: no files or directories specified\n") << mode;
    }
}

TEST_F(RavtapeCreate, AppendPreconditions)
{
    write_file(at("f"), "x");
    ASSERT_EQ(mkdir(at("dir.tar").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-rf", "-", "f"}, "ravtape: Cannot append to stdout.\n"},
        {{"-uf", "dir.tar", "f"}, "ravtape: Cannot append to dir.tar: not a regular file.\n"},
        {{"-uf", "missing.tar", "f"}, "ravtape: Cannot open missing.tar: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        RunResult r = ravtape(c.args, here());
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(file_size(at("missing.tar")), -1) << "-u must not create the archive";
}

TEST_F(RavtapeCreate, UnknownFormatShowsUsage)
{
    write_file(at("f"), "x");
    RunResult r = ravtape({"-cf", "a.tar", "--format", "nonesuch", "f"}, here());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Can't use format nonesuch: ", 0), 0u) << r.err;
}

TEST_F(RavtapeCreate, MissingDirectoryAfterCStopsWithAWarning)
{
    write_file(at("f"), "x");
    RunResult r = ravtape({"-cf", "a.tar", "f", "-C"}, here());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ravtape: Missing argument for -C\n"), std::string::npos) << r.err;
}

TEST_F(RavtapeCreate, ListEndingInCIsFatal)
{
    write_file(at("f"), "x");
    write_file(at("list"), "f\n-C\n");
    RunResult r = ravtape({"-cf", "a.tar", "-T", "list"}, here());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unexpected end of filename list; directory expected after -C"),
              std::string::npos)
        << r.err;
}

// ---- Blocking ---------------------------------------------------------

TEST_F(RavtapeCreate, OutputSizeFollowsTheBlockingRules)
{
    write_file(at("empty"), "");
    write_file(at("list"), "");

    ASSERT_EQ(ravtape({"-cf", "one.tar", "--format", "ustar", "empty"}, here()).status, 0);
    EXPECT_EQ(file_size(at("one.tar")), 1536) << "a file gets only what the format produced";

    ASSERT_EQ(ravtape({"-cf", "none.tar", "-T", "list"}, here()).status, 0);
    EXPECT_EQ(file_size(at("none.tar")), 1024) << "an empty list: only the end blocks";
    EXPECT_TRUE(gnu_list(at("none.tar")).empty());

    RunResult out = ravtape({"-cf", "-", "empty"}, here());
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out.size(), 10240u) << "standard output gets a full last block";

    // Through a pipe many blocks go out per write; the bytes are those of
    // the file, padded to a whole last block.
    write_file(at("big"), std::string(700000, 'b'));
    ASSERT_EQ(ravtape({"-cf", "big.tar", "big"}, here()).status, 0);
    RunResult piped = ravtape({"-cf", "-", "big"}, here());
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::string file = read_file(at("big.tar"));
    EXPECT_EQ(piped.out.size() % 10240, 0u);
    EXPECT_EQ(piped.out.substr(0, file.size()), file);
    EXPECT_EQ(piped.out.find_first_not_of('\0', file.size()), std::string::npos);

    ASSERT_EQ(ravtape({"-cf", "b.tar", "-b", "3", "empty"}, here()).status, 0);
    EXPECT_EQ(file_size(at("b.tar")) % 1536, 0);
    EXPECT_GT(file_size(at("b.tar")), 0);
    EXPECT_EQ(gnu_list(at("b.tar")), std::vector<std::string>{"empty"});
}

// ---- What goes into the archive ---------------------------------------

TEST_F(RavtapeCreate, TreeIsExtractedByGnuTarToTheSameTree)
{
    small_tree();
    ASSERT_EQ(symlink("sub/b", at("d/link").c_str()), 0);
    ASSERT_EQ(link(at("d/a").c_str(), at("d/hard").c_str()), 0);
    RunResult r = ravtape({"-cf", "a.tar", "d"}, here());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
    sh_ok(gnu_extract + "a.tar -C out", here());
    expect_same_tree(at("out/d"), at("d"));
}

TEST_F(RavtapeCreate, EveryWrittenFormatHoldsTheTree)
{
    small_tree();
    struct Case {
        const char *format;
        const char *reader; // a peer command that lists it, run in tmp
    } cases[] = {
        {"ustar", "tar -tf x"},   {"pax", "tar -tf x"},       {"shardump", "sh -n x"},
        {"cpio", "cpio -it < x"}, {"newc", "cpio -it < x"},   {"shar", "sh -n x"},
        {"zip", "unzip -l x"},    {"mtree", "grep -c . x"},   {"ar", "ar t x"},
    };
    for (const auto &c : cases) {
        std::string args = c.format == std::string("ar") ? "d/a" : "d";
        RunResult r = sh(std::string(RAVTAPE_PATH) + " -cf x --format " + c.format + " " + args,
                         here());
        // Formats whose writer this build lacks say so; every other one
        // must write an archive its peer reads.
        if (r.err.find("is not supported in this build") != std::string::npos)
            continue;
        EXPECT_EQ(r.status, 0) << c.format << ": " << r.err;
        RunResult peer = sh(c.reader, here());
        EXPECT_EQ(peer.status, 0) << c.format << ": " << peer.err;
        bool lists_names = std::string(c.reader).find("-tf") != std::string::npos ||
                           std::string(c.reader).find("-it") != std::string::npos;
        if (lists_names) {
            EXPECT_NE(peer.out.find("d/sub/b"), std::string::npos) << c.format << peer.out;
        }
    }
}

TEST_F(RavtapeCreate, LongNamesUtf8NamesAndLongLinkTargets)
{
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    std::string long_dir = "d/" + std::string(120, 'x');
    ASSERT_EQ(mkdir(at(long_dir).c_str(), 0755), 0);
    write_file(at(long_dir + "/" + std::string(150, 'y')), "deep");
    write_file(at("d/naïve café ünïcödé"), "utf8");
    write_file(at("d/with  spaces "), "spaces");
    // Targets past 1024 bytes used to be cut short.
    std::string target;
    while (target.size() < 3000)
        target += "some/long/target/";
    ASSERT_EQ(symlink(target.c_str(), at("d/longlink").c_str()), 0);

    RunResult r = ravtape({"-cf", "a.tar", "d"}, here_utf8());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
    sh_ok(gnu_extract + "a.tar -C out", here());
    expect_same_tree(at("out/d"), at("d"));
}

TEST_F(RavtapeCreate, SymbolicLinkPolicies)
{
    ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
    write_file(at("real/f"), "x");
    ASSERT_EQ(mkdir(at("top").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../real", at("top/inner").c_str()), 0);
    ASSERT_EQ(symlink("top", at("operand").c_str()), 0);

    struct Case {
        const char *flag;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {"operand"}},
        {"-H", {"operand/", "operand/inner"}},
        {"-L", {"operand/", "operand/inner/", "operand/inner/f"}},
    };
    for (const auto &c : cases) {
        std::string cmd = std::string(RAVTAPE_PATH) + " -cf a.tar " + c.flag + " operand";
        ASSERT_EQ(sh(cmd, here()).status, 0) << cmd;
        EXPECT_EQ(gnu_list(at("a.tar")), c.expected) << c.flag;
    }
    // Without following, the link is stored as a link.
    ASSERT_EQ(ravtape({"-cf", "a.tar", "operand"}, here()).status, 0);
    RunResult v = sh_ok("tar -tvf a.tar", here());
    EXPECT_NE(v.out.find("operand -> top"), std::string::npos) << v.out;
}

TEST_F(RavtapeCreate, FollowingALinkToAnAncestorEnds)
{
    small_tree();
    ASSERT_EQ(symlink("..", at("d/sub/up").c_str()), 0);
    for (const char *flag : {"-L", "-H"}) {
        RunResult r = ravtape({"-cf", "a.tar", flag, "d"}, in_dir(tmp.path(), false, 20));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names = gnu_list(at("a.tar"));
        EXPECT_LT(names.size(), 20u) << flag;
        if (flag == std::string("-L")) {
            EXPECT_NE(r.err.find("d/sub/up: Directory is already being archived; not descending"),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST_F(RavtapeCreate, OneFileSystemArchivesAMountPointButNotItsContents)
{
    small_tree();
    ASSERT_EQ(mkdir(at("d/mnt").c_str(), 0755), 0);
    if (sh("mount -t tmpfs ravlo-test " + q(at("d/mnt"))).status != 0)
        GTEST_SKIP() << "cannot mount a file system here";
    write_file(at("d/mnt/inside"), "other device");
    RunResult r = ravtape({"-cf", "a.tar", "--one-file-system", "d"}, here());
    RunResult plain = ravtape({"-cf", "b.tar", "d"}, here());
    sh("umount " + q(at("d/mnt")));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = gnu_list(at("a.tar"));
    EXPECT_NE(std::find(names.begin(), names.end(), "d/mnt/"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "d/mnt/inside"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "d/sub/b"), names.end());
    std::vector<std::string> all = gnu_list(at("b.tar"));
    EXPECT_NE(std::find(all.begin(), all.end(), "d/mnt/inside"), all.end());
}

TEST_F(RavtapeCreate, NoRecursionArchivesOperandsOnly)
{
    small_tree();
    ASSERT_EQ(ravtape({"-cnf", "a.tar", "d", "d/sub/b"}, here()).status, 0);
    EXPECT_EQ(gnu_list(at("a.tar")), (std::vector<std::string>{"d/", "d/sub/b"}));
}

TEST_F(RavtapeCreate, ExcludeAndIncludePatterns)
{
    small_tree();
    write_file(at("d/skip.o"), "obj");
    ASSERT_EQ(ravtape({"-cf", "a.tar", "--exclude", "*.o", "--exclude", "d/sub", "d"}, here())
                  .status,
              0);
    std::vector<std::string> names = gnu_list(at("a.tar"));
    for (const auto &n : names) {
        EXPECT_EQ(n.find(".o"), std::string::npos) << n;
        EXPECT_EQ(n.find("sub"), std::string::npos) << "an excluded directory is not entered";
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "d/a"), names.end());
}

TEST_F(RavtapeCreate, NewerFiltersCompareWithNanoseconds)
{
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    write_file(at("d/old"), "o");
    write_file(at("d/same"), "s");
    write_file(at("d/new"), "n");
    write_file(at("ref"), "r");
    sh_ok("touch -d '2020-01-01 00:00:00' d/old && touch -d '2021-01-01 00:00:00.5' ref d/same "
          "&& touch -d '2022-01-01 00:00:00' d/new d",
          here());
    ASSERT_EQ(ravtape({"-cf", "a.tar", "--newer-mtime-than", "ref", "d"}, here()).status, 0);
    EXPECT_EQ(gnu_list(at("a.tar")), (std::vector<std::string>{"d/", "d/new"}));
}

TEST_F(RavtapeCreate, ChangeDirectoryBetweenOperands)
{
    ASSERT_EQ(mkdir(at("one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("one/two").c_str(), 0755), 0);
    write_file(at("one/x"), "1");
    write_file(at("one/two/y"), "2");
    write_file(at("top"), "t");
    std::string abs = at("top");
    RunResult r = ravtape({"-cf", at("a.tar"), "-C", "one", "x", "-Ctwo", "y", abs, "-C",
                           tmp.path(), "top"},
                          here());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = gnu_list(at("a.tar"));
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "x");
    EXPECT_EQ(names[1], "y");
    EXPECT_EQ(names[2], abs.substr(1)) << "the leading / is stripped, the name is absolute";
    EXPECT_EQ(names[3], "top");
}

TEST_F(RavtapeCreate, NamesFromAListWithDirectoryChanges)
{
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    write_file(at("sub/in"), "i");
    write_file(at("top"), "t");
    write_file(at("list"), std::string("top\0-C\0sub\0in\0", 14));
    write_file(at("lines"), "top\n-C\nsub\nin\n");
    ASSERT_EQ(ravtape({"-cf", "a.tar", "-T", "lines"}, here()).status, 0);
    EXPECT_EQ(gnu_list(at("a.tar")), (std::vector<std::string>{"top", "in"}));
    // With --null "-C" is an ordinary name.
    RunResult r = ravtape({"-cf", "b.tar", "--null", "-T", "list"}, here());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-C: Cannot stat"), std::string::npos) << r.err;
}

TEST_F(RavtapeCreate, VerboseAndTotals)
{
    small_tree();
    RunResult r = ravtape({"-cvf", "a.tar", "--totals", "d/a"}, here());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "a d/a\nTotal bytes written: 2048\n");
}

TEST_F(RavtapeCreate, ArchiveIsNeverAddedToItself)
{
    small_tree();
    RunResult r = ravtape({"-cf", "d/self.tar", "d"}, here());
    EXPECT_NE(r.err.find("d/self.tar: Can't add archive to itself"), std::string::npos) << r.err;
    std::vector<std::string> names = gnu_list(at("d/self.tar"));
    EXPECT_EQ(std::find(names.begin(), names.end(), "d/self.tar"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "d/sub/b"), names.end());
}

TEST_F(RavtapeCreate, EntryTheFormatRefusesFailsTheRun)
{
    // A ustar name field cannot hold a 101-byte last element: the member is
    // left out, so the run must not report success.
    std::string long_name(101, 'n');
    write_file(at(long_name), "x");
    write_file(at("ok"), "y");
    RunResult r = ravtape({"--format", "ustar", "-cf", "u.tar", long_name, "ok"}, here());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(long_name + ": "), std::string::npos) << r.err;
    std::vector<std::string> names = gnu_list(at("u.tar"));
    EXPECT_EQ(names, std::vector<std::string>{"ok"});

    // The same for a member copied from another archive: ar takes no
    // directories.
    sh_ok("mkdir dir && tar -cf in.tar dir ok", here());
    RunResult copied = ravtape({"--format", "ar", "-cf", "out.a", "@in.tar"}, here());
    EXPECT_EQ(copied.status, 1) << copied.err;
    EXPECT_NE(copied.err.find("ravtape: dir/: "), std::string::npos) << copied.err;
    EXPECT_EQ(sh_ok("ar t out.a", here()).out, "ok\n");
}

TEST_F(RavtapeCreate, NamesInDiagnosticsAreEscaped)
{
    // File names come from whoever filled the tree: a terminal control
    // sequence or a byte that is not text never reaches standard error raw.
    const std::string odd = "odd\x1b[2J\xff";
    const std::string shown = "odd\\033[2J\\377";
    write_file(at(odd), "x");
    const std::string long_odd = odd + std::string(101, 'n');
    write_file(at(long_odd), "y");

    RunResult pax = ravtape({"-cf", "p.tar", odd}, here_utf8());
    EXPECT_EQ(pax.status, 0) << pax.err;
    EXPECT_EQ(pax.err, "ravtape: " + shown + ": Can't translate pathname '" + shown +
                           "' to UTF-8\n");

    RunResult ustar = ravtape({"--format", "ustar", "-cf", "u.tar", long_odd}, here());
    EXPECT_EQ(ustar.status, 1);
    EXPECT_EQ(ustar.err.find('\x1b'), std::string::npos) << ustar.err;
    EXPECT_EQ(ustar.err.find('\xff'), std::string::npos) << ustar.err;
    EXPECT_NE(ustar.err.find(shown + std::string(101, 'n') + ": "), std::string::npos)
        << ustar.err;

    RunResult verbose = ravtape({"-cvf", "v.tar", odd}, here_utf8());
    EXPECT_EQ(verbose.err.find('\x1b'), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("a " + shown + ": Can't translate pathname '" + shown + "'"),
              std::string::npos)
        << verbose.err;
}

TEST_F(RavtapeCreate, UnreadableFilesAndDirectoriesFailTheRunButNotTheArchive)
{
    small_tree();
    write_file(at("d/secret"), "no");
    ASSERT_EQ(chmod(at("d/secret").c_str(), 0), 0);
    ASSERT_EQ(mkdir(at("d/locked").c_str(), 0755), 0);
    write_file(at("d/locked/inside"), "x");
    ASSERT_EQ(chmod(at("d/locked").c_str(), 0), 0);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);

    RunResult r = ravtape({"-cf", "a.tar", "d"}, in_dir(tmp.path(), true));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("d/secret: could not open file: Permission denied"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("d/locked: Couldn't visit directory: Permission denied"),
              std::string::npos)
        << r.err;
    std::vector<std::string> names = gnu_list(at("a.tar"));
    EXPECT_NE(std::find(names.begin(), names.end(), "d/sub/b"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "d/locked/"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "d/secret"), names.end());
}

TEST_F(RavtapeCreate, FileThatGrowsKeepsTheRecordedSize)
{
    // ravtape writes the archive into a pipe and blocks there; once the
    // first block (the header, with the size taken from the file's status)
    // has come out, the file grows, and only then is the rest read.
    std::string big(3 << 20, 'g');
    write_file(at("grow"), big);
    const std::string script = R"(
import subprocess, sys
p = subprocess.Popen([sys.argv[1], "-cf", "-", "grow"], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE)
archive = p.stdout.read(10240)
with open("grow", "ab") as f:
    f.write(b"\0" * 4000000)
archive += p.stdout.read()
err = p.stderr.read()
open("a.tar", "wb").write(archive)
sys.stderr.buffer.write(err)
sys.exit(p.wait())
)";
    RunResult r = run({"python3", "-c", script, RAVTAPE_PATH}, here());
    // Growth seen while reading fails the run; the member holds exactly the
    // size recorded.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "ravtape: grow: file changed as we read it\n"
                     "ravtape: Error exit delayed from previous errors.\n");
    sh_ok("tar -xOf a.tar grow | wc -c > n", here());
    EXPECT_EQ(std::stoll(read_file(at("n"))), static_cast<int64_t>(big.size()));
    sh_ok("tar -tf a.tar", here());
}

// ---- Files that change under us ---------------------------------------

namespace {

// An interposer for open(), openat() and read(): it swaps the file named
// "victim" for something else just before ravtape opens it (on whichever
// thread), or makes reads of the file named "bad" fail, so the races are
// exercised deterministically.
const char shim_source[] = R"C(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_named(const char *path, const char *name)
{
    const char *slash = strrchr(path, '/');
    return strcmp(slash ? slash + 1 : path, name) == 0;
}

static void swap_victim_at(int dir, const char *path)
{
    const char *mode = getenv("SHIM_MODE");
    if (!mode || !is_named(path, "victim"))
        return;
    unlinkat(dir, path, 0);
    if (strcmp(mode, "symlink") == 0)
        symlinkat(getenv("SHIM_TARGET"), dir, path);
    else if (strcmp(mode, "fifo") == 0)
        mkfifoat(dir, path, 0644);
    else if (strcmp(mode, "other") == 0)
        linkat(AT_FDCWD, getenv("SHIM_TARGET"), dir, path, 0);
}

static void swap_victim(const char *path) { swap_victim_at(AT_FDCWD, path); }

static int real_open(const char *name, const char *path, int flags, mode_t mode)
{
    int (*next)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
    return next(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list ap; va_start(ap, flags); mode_t mode = va_arg(ap, int); va_end(ap);
    swap_victim(path);
    return real_open("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap; va_start(ap, flags); mode_t mode = va_arg(ap, int); va_end(ap);
    swap_victim(path);
    return real_open("open64", path, flags, mode);
}

static int real_openat(const char *name, int dir, const char *path, int flags, mode_t mode)
{
    int (*next)(int, const char *, int, ...) =
        (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, name);
    return next(dir, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list ap; va_start(ap, flags); mode_t mode = va_arg(ap, int); va_end(ap);
    swap_victim_at(dir, path);
    return real_openat("openat", dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list ap; va_start(ap, flags); mode_t mode = va_arg(ap, int); va_end(ap);
    swap_victim_at(dir, path);
    return real_openat("openat64", dir, path, flags, mode);
}

static int before_read(const char *path) { return is_named(path, "bad") ? EIO : 0; }
)C";

} // namespace

class RavtapeRaces : public RavtapeCreate {
protected:
    void SetUp() override
    {
        if (!have_tool("cc"))
            GTEST_SKIP() << "no C compiler for the interposer";
        write_file(at("shim.c"), std::string(shim_source) + read_interposer_source);
        RunResult r = sh("cc -shared -fPIC -o shim.so shim.c -ldl", here());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    RunResult with_shim(const std::vector<std::string> &args, const std::string &mode,
                        const std::string &target = "")
    {
        RunOptions o = here();
        o.env = {"LD_PRELOAD=" + at("shim.so"), "SHIM_MODE=" + mode, "SHIM_TARGET=" + target,
                 "ASAN_OPTIONS=verify_asan_link_order=0"};
        o.timeout_seconds = 30;
        return ravtape(args, o);
    }
};

TEST_F(RavtapeRaces, FileSwappedBeforeItsOpenIsNotArchived)
{
    // The shim swaps d/victim for a symbolic link, a FIFO or another file
    // just before it is opened. Where its status was taken first (an operand
    // named on the command line, a walk that follows links), the swap is
    // found and the name left out.
    write_file(at("secret"), "the secret contents");
    write_file(at("other"), "another file entirely");
    for (const char *mode : {"symlink", "fifo", "other"}) {
        struct Run {
            std::vector<std::string> options;
            const char *operand;
        };
        for (const Run &run : {Run{{}, "d/victim"}, Run{{"-L"}, "d"}, Run{{"-L"}, "d/victim"}}) {
            ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
            write_file(at("d/victim"), "innocent data");
            write_file(at("d/after"), "after");
            std::vector<std::string> args = {"-cf", "a.tar"};
            args.insert(args.end(), run.options.begin(), run.options.end());
            args.push_back(run.operand);
            args.push_back("d/after");
            RunResult r = with_shim(args, mode,
                                    at(mode == std::string("other") ? "other" : "secret"));
            std::string what = std::string(mode) + " " + (run.options.empty() ? "" : "-L ") +
                               run.operand;
            EXPECT_EQ(r.status, 1) << what << r.err;
            EXPECT_NE(r.err.find("d/victim: file changed before it could be read; not archived"),
                      std::string::npos)
                << what << r.err;
            RunResult all = sh_ok("tar -xOf a.tar", here());
            EXPECT_EQ(all.out.find("secret"), std::string::npos) << what;
            EXPECT_EQ(all.out.find("another"), std::string::npos) << what;
            EXPECT_NE(all.out.find("after"), std::string::npos) << what;
            sh_ok("rm -rf d", here());
        }
    }
}

TEST_F(RavtapeRaces, WalkTakesTheStatusOfTheFileItOpened)
{
    // A walk that does not follow links opens each file the directory lists
    // as regular before taking its status, from the descriptor: a swap just
    // before that open is no race, the member is what the name holds then,
    // its status and data from one file; nothing is read through a link.
    write_file(at("secret"), "the secret contents");
    write_file(at("other"), "another file entirely");
    struct Case {
        const char *mode;
        char type; // the member's type letter in tar -tv
    };
    for (const Case &c : {Case{"symlink", 'l'}, Case{"fifo", 'p'}, Case{"other", '-'}}) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
        write_file(at("d/victim"), "innocent data");
        RunResult r = with_shim({"-cf", "a.tar", "d"}, c.mode,
                                at(c.mode == std::string("other") ? "other" : "secret"));
        EXPECT_EQ(r.status, 0) << r.err;
        RunResult listing = sh_ok("tar -tvf a.tar d/victim", here());
        ASSERT_FALSE(listing.out.empty());
        EXPECT_EQ(listing.out[0], c.type) << listing.out;
        RunResult all = sh_ok("tar -xOf a.tar", here());
        EXPECT_EQ(all.out.find("secret"), std::string::npos);
        if (c.type == '-') {
            EXPECT_EQ(all.out, "another file entirely");
            EXPECT_NE(listing.out.find(" 21 "), std::string::npos) << listing.out;
        }
        sh_ok("rm -rf d", here());
    }
}

TEST_F(RavtapeRaces, ReadErrorIsReportedAndFailsTheRun)
{
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    write_file(at("d/bad"), std::string(5000, 'q'));
    write_file(at("d/good"), "good");
    RunResult r = with_shim({"-cf", "a.tar", "d"}, "none");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("d/bad: Read error: Input/output error"), std::string::npos) << r.err;
    // The member keeps its size (padded) and the rest of the archive is whole.
    RunResult x = sh_ok("tar -xOf a.tar d/good", here());
    EXPECT_EQ(x.out, "good");
    RunResult v = sh_ok("tar -tvf a.tar d/bad", here());
    EXPECT_NE(v.out.find(" 5000 "), std::string::npos) << v.out;
}

// ---- Hard links -------------------------------------------------------

TEST_F(RavtapeCreate, NewcHoldsLinkedFilesUntilTheirLastName)
{
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    write_file(at("d/a"), "linked data");
    ASSERT_EQ(link(at("d/a").c_str(), at("d/b").c_str()), 0);
    // A third name outside the walk: the held entry comes out at the end.
    ASSERT_EQ(link(at("d/a").c_str(), at("outside").c_str()), 0);
    ASSERT_EQ(mkdir(at("elsewhere").c_str(), 0755), 0);
    RunResult r = ravtape({"-cf", at("a.cpio"), "--format", "newc", "-C", tmp.path(), "d"},
                          in_dir(at("elsewhere")));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
    sh_ok("cpio -id --quiet < ../a.cpio", in_dir(at("out")));
    EXPECT_EQ(read_file(at("out/d/a")), "linked data");
    EXPECT_EQ(read_file(at("out/d/b")), "linked data");
    struct stat sa, sb;
    ASSERT_EQ(stat(at("out/d/a").c_str(), &sa), 0);
    ASSERT_EQ(stat(at("out/d/b").c_str(), &sb), 0);
    EXPECT_EQ(sa.st_ino, sb.st_ino);
}

// ---- Inserting other archives -----------------------------------------

TEST_F(RavtapeCreate, AtArchiveCopiesMembersOfAGnuTarArchive)
{
    small_tree();
    sh_ok("tar -czf gnu.tgz d && tar -cf gnu.tar d", here());
    write_file(at("extra"), "extra");
    ASSERT_EQ(ravtape({"-cf", "a.tar", "--exclude", "d/a", "extra", "@gnu.tgz"}, here()).status,
              0);
    std::vector<std::string> names = gnu_list(at("a.tar"));
    EXPECT_EQ(names.front(), "extra");
    EXPECT_NE(std::find(names.begin(), names.end(), "d/sub/b"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "d/a"), names.end());
    sh_ok("mkdir out && tar -xpf a.tar -C out && cmp out/d/sub/b d/sub/b", here());

    RunOptions from_stdin = here();
    from_stdin.input = read_file(at("gnu.tar"));
    RunResult r = ravtape({"-cf", "b.tar", "@-"}, from_stdin);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(gnu_list(at("b.tar")), gnu_list(at("gnu.tar")));
}

TEST_F(RavtapeCreate, AtArchiveThatCannotBeReadIsReported)
{
    write_file(at("f"), "f");
    RunResult r = ravtape({"-cf", "a.tar", "@missing.tar", "f"}, here());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.tar"), std::string::npos) << r.err;
    EXPECT_EQ(gnu_list(at("a.tar")), std::vector<std::string>{"f"})
        << "the next operands are still taken";

    // A damaged archive: the members before the damage are kept, the run
    // fails and no further operands are taken.
    sh_ok("tar -cf good.tar f && head -c 700 good.tar > cut.tar && dd if=/dev/urandom bs=512 "
          "count=2 >> cut.tar 2>/dev/null",
          here());
    RunResult cut = ravtape({"-cf", "b.tar", "@cut.tar", "f"}, here());
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_NE(cut.err.find("Error reading archive cut.tar"), std::string::npos) << cut.err;
}

// ---- Append and update ------------------------------------------------

TEST_F(RavtapeCreate, AppendAddsMembersAtTheEndOfAGnuTarArchive)
{
    small_tree();
    sh_ok("tar -cf gnu.tar --format=gnu d/a d/sub", here());
    write_file(at("new1"), "n1");
    write_file(at("new2"), "n2");
    RunResult r = ravtape({"-rf", "gnu.tar", "new1", "new2"}, here());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = gnu_list(at("gnu.tar"));
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[names.size() - 2], "new1");
    EXPECT_EQ(names.back(), "new2");
    EXPECT_EQ(names.front(), "d/a");
    // Appended to a GNU archive, the new members are ustar.
    std::string bytes = file_bytes(at("gnu.tar"));
    size_t first_new = bytes.find("new1");
    ASSERT_NE(first_new, std::string::npos);
    EXPECT_EQ(bytes.substr(first_new + 257, 8), std::string("ustar\0" "00", 8));
}

TEST_F(RavtapeCreate, AppendCreatesAMissingOrEmptyArchive)
{
    write_file(at("f"), "f");
    ASSERT_EQ(ravtape({"-rf", "new.tar", "f"}, here()).status, 0);
    EXPECT_EQ(gnu_list(at("new.tar")), std::vector<std::string>{"f"});

    write_file(at("empty.tar"), "");
    ASSERT_EQ(ravtape({"-rf", "empty.tar", "f"}, here()).status, 0);
    EXPECT_EQ(gnu_list(at("empty.tar")), std::vector<std::string>{"f"});
}

TEST_F(RavtapeCreate, AppendFormatChecks)
{
    write_file(at("f"), "f");
    sh_ok("tar -cf pax.tar --format=pax f", here());
    RunResult bad = ravtape({"-rf", "pax.tar", "--format", "cpio", "f"}, here());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "ravtape: Format cpio is incompatible with the archive pax.tar.\n");
    RunResult good = ravtape({"-rf", "pax.tar", "--format", "ustar", "f"}, here());
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(gnu_list(at("pax.tar")), (std::vector<std::string>{"f", "f"}));
}

TEST_F(RavtapeCreate, AppendRefusesCompressedAndDamagedArchives)
{
    write_file(at("f"), "f");
    sh_ok("tar -czf a.tgz f", here());
    std::string before = file_bytes(at("a.tgz"));
    RunResult r = ravtape({"-rf", "a.tgz", "f"}, here());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ravtape: Cannot append to compressed archive.\n");
    EXPECT_EQ(file_bytes(at("a.tgz")), before);

    // A header that cannot be read is no place to write: what lies beyond
    // it would be lost.
    sh_ok("tar -cf two.tar f && cp two.tar damaged.tar && printf 'garbage!' | dd of=damaged.tar "
          "bs=1 seek=148 conv=notrunc 2>/dev/null",
          here());
    std::string damaged = file_bytes(at("damaged.tar"));
    RunResult d = ravtape({"-rf", "damaged.tar", "f"}, here());
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(file_bytes(at("damaged.tar")), damaged);

    // Zero records read as the end of an archive, but what follows them is
    // no padding: a disk image (an ISO 9660 image begins with 32 KiB of
    // zeros) or a second archive behind the first. Writing there would
    // destroy it; zeros alone, in holes or not, are the end.
    sh_ok("head -c 32768 /dev/zero > image && echo CD001 >> image && "
          "tar -cf other.tar f && cat two.tar other.tar > joined.tar && "
          "cp two.tar padded.tar && head -c 20000 /dev/zero >> padded.tar && "
          "cp two.tar holes.tar && truncate -s 1M holes.tar",
          here());
    for (const char *name : {"image", "joined.tar"}) {
        std::string kept = file_bytes(at(name));
        RunResult z = ravtape({"-rf", name, "f"}, here());
        EXPECT_EQ(z.status, 1) << name;
        EXPECT_NE(z.err.find("refusing to append"), std::string::npos) << z.err;
        EXPECT_EQ(file_bytes(at(name)), kept) << name;
    }
    for (const char *name : {"padded.tar", "holes.tar"}) {
        RunResult z = ravtape({"-rf", name, "f"}, here());
        EXPECT_EQ(z.status, 0) << name << ": " << z.err;
        EXPECT_EQ(gnu_list(at(name)), (std::vector<std::string>{"f", "f"})) << name;
    }
}

TEST_F(RavtapeCreate, UpdateAddsOnlyNewerFiles)
{
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    write_file(at("d/same"), "s");
    write_file(at("d/changed"), "c");
    sh_ok("touch -d '2020-01-01' d/same d/changed d && tar -cf a.tar d", here());
    sh_ok("touch -d '2021-01-01' d/changed", here());
    write_file(at("d/added"), "a");
    // Whole seconds, as the members have them, so a second run finds nothing new.
    sh_ok("touch -d '2021-01-01' d/added d", here());
    RunResult r = ravtape({"-uf", "a.tar", "d"}, here());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = gnu_list(at("a.tar"));
    std::vector<std::string> tail(names.begin() + 3, names.end());
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"d/", "d/added", "d/changed"}));

    // Nothing changed: nothing is added.
    RunResult again = ravtape({"-uf", "a.tar", "d"}, here());
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(gnu_list(at("a.tar")).size(), names.size());
}

// ---- Real use ---------------------------------------------------------

TEST_F(RavtapeCreate, LargeRealTreeRoundTripsThroughGnuTar)
{
    // Tens of thousands of files with every kind of thing a tree holds.
    static const char build[] = R"PY(
import os, sys
root = sys.argv[1]
os.mkdir(root)
for i in range(200):
    d = os.path.join(root, 'dir %03d' % i, 'ü-%d' % (i % 7))
    os.makedirs(d)
    for j in range(100):
        with open(os.path.join(d, 'file %d.txt' % j), 'w') as f:
            f.write('%d/%d\n' % (i, j) * (j % 5))
    os.symlink('file 1.txt', os.path.join(d, 'link'))
    os.link(os.path.join(d, 'file 2.txt'), os.path.join(d, 'hard'))
    os.mkdir(os.path.join(root, 'dir %03d' % i, 'empty'))
with open(os.path.join(root, 'sparse'), 'wb') as f:
    f.seek(50 << 20)
    f.write(b'middle')
    f.truncate(100 << 20)
)PY";
    ASSERT_EQ(run({"python3", "-c", build, at("tree")}).status, 0);
    RunResult r = ravtape({"-cf", "big.tar", "tree"}, here_utf8());
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.substr(0, 2000), "");
    ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
    sh_ok(gnu_extract + "big.tar -C out", here());
    expect_same_tree(at("out/tree"), at("tree"));

    // The same tree written through gzip is read back the same way.
    ASSERT_EQ(ravtape({"-czf", "big.tgz", "tree/dir 007"}, here_utf8()).status, 0);
    sh_ok("mkdir outz && tar --delay-directory-restore -xzpf big.tgz -C outz && diff -r tree/'dir 007' outz/tree/'dir 007'",
          here());
}
