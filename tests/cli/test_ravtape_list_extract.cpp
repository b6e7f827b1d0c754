// ravtape -t and -x against archives made by GNU tar and python's tarfile:
// listings, long listings, selection, extraction of a real tree (plain and
// compressed), the extract options, escaped names, hostile archives (with
// the default safety flags), the progress report, a start directory that
// cannot be returned to, and extraction onto a full file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/harness.h"
#include "support/tarfile_script.h"
#include "support/tree_snapshot.h"

namespace fs = std::filesystem;
using ravlo_test::have_tool;
using ravlo_test::ravtape;
using ravlo_test::read_file;
using ravlo_test::RunOptions;
using ravlo_test::RunResult;
using ravlo_test::sh;
using ravlo_test::shell_quote;
using ravlo_test::TempDir;
using ravlo_test::write_file;
using ravlo_test::expect_same_tree;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

void must(const std::string &command)
{
    auto r = sh(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

// Runs python3 with a script that builds an archive with tarfile.
void python(const std::string &script)
{
    auto r = ravlo_test::run({"python3", "-c", script});
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A small tree with every kind of object the tests care about.
void make_small_tree(const std::string &root)
{
    must("mkdir -p " + q(root) + "/dir/sub && cd " + q(root) +
         " && printf 'hello\\n' > dir/a.txt && printf 'bye' > dir/sub/b.txt"
         " && ln -s a.txt dir/sym && ln dir/a.txt dir/hard && mkfifo dir/fifo"
         " && chmod 0640 dir/a.txt && touch -d '2020-01-02 03:04:05' dir/sub/b.txt");
}

std::string gnu_listing(const std::string &archive)
{
    return sh("tar -tf " + q(archive)).out;
}

} // namespace

TEST(ListExtract, RealTreeFromGnuTarPlainAndCompressed)
{
    TempDir dir;
    std::string src = dir / "src";
    must("mkdir -p " + q(src) + " && cp -a /usr/include/linux " + q(src) + "/linux"
         " && cp -a /usr/include/pngconf.h " + q(src) + "/ 2>/dev/null; cd " + q(src) +
         " && ln -s linux/types.h types-link.h && ln -s ../nowhere dangling"
         " && ln linux/types.h hard-types.h && ln linux/types.h linux/hard2.h"
         " && mkdir -p empty/deeper && chmod 0700 empty && chmod 0751 linux/netfilter"
         " && chown -R 1234:2345 linux/netfilter && touch -d '2001-02-03 04:05:06' empty/deeper empty");
    struct Variant {
        const char *name;
        const char *tar_flags;
    };
    const Variant variants[] = {{"plain.tar", "-cf"}, {"gz.tgz", "-czf"}, {"bz.tbz", "-cjf"},
                                {"xz.txz", "-cJf"}, {"pax.tar", "--format=pax -cf"}};
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        std::string archive = dir / v.name;
        must("cd " + q(src) + " && tar " + v.tar_flags + " " + q(archive) + " .");
        auto list = ravtape({"-tf", archive});
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.out, gnu_listing(archive));

        std::string out = dir / (std::string("out-") + v.name);
        must("mkdir " + q(out));
        auto x = ravtape({"-xf", archive, "-C", out});
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "");
        expect_same_tree(src, out);
        must("rm -rf " + q(out));
    }
}

TEST(ListExtract, LongListingMatchesTheArchive)
{
    TempDir dir;
    std::string src = dir / "src";
    make_small_tree(src);
    must("cd " + q(src) + " && touch -d '@" + std::to_string(time(nullptr) - 86400) +
         "' dir/a.txt && touch -d '@" + std::to_string(time(nullptr) - 200 * 86400) +
         "' dir/old && touch -d '@" + std::to_string(time(nullptr) + 200 * 86400) +
         "' dir/future");
    std::string archive = dir / "a.tar";
    must("cd " + q(src) + " && tar --owner=root:0 --group=root:0 -cf " + q(archive) +
         " dir/a.txt dir/hard dir/sym dir/sub/b.txt dir/old dir/future"
         " && tar --owner=verylongu:1234 --group=g:77 -rf " + q(archive) + " dir/sub"
         " && tar --numeric-owner --owner=:4321 --group=:99 -rf " + q(archive) + " dir/fifo");
    auto r = ravtape({"-tvf", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    struct tm tm;
    time_t yesterday = time(nullptr) - 86400;
    localtime_r(&yesterday, &tm);
    char recent[32];
    strftime(recent, sizeof(recent), "%b %e %H:%M", &tm);
    time_t past = time(nullptr) - 200 * 86400, future = time(nullptr) + 200 * 86400;
    char past_text[32], future_text[32];
    localtime_r(&past, &tm);
    strftime(past_text, sizeof(past_text), "%b %e  %Y", &tm);
    localtime_r(&future, &tm);
    strftime(future_text, sizeof(future_text), "%b %e  %Y", &tm);
    // Tar stores no link count. Owner 6 columns at least, group and size
    // together 13, both widened by the longest value seen so far.
    const std::vector<std::string> expected = {
        std::string("-rw-r-----  0 root   root        6 ") + recent + " dir/a.txt",
        std::string("hrw-r-----  0 root   root        0 ") + recent + " dir/hard link to dir/a.txt",
        "lrwxrwxrwx  0 root   root        0 ", // date of the link itself
        "-rw-r--r--  0 root   root        3 Jan  2  2020 dir/sub/b.txt",
        std::string("-rw-r--r--  0 root   root        0 ") + past_text + " dir/old",
        std::string("-rw-r--r--  0 root   root        0 ") + future_text + " dir/future",
        "drwxr-xr-x  0 verylongu g           0 ",
        "-rw-r--r--  0 verylongu g           3 Jan  2  2020 dir/sub/b.txt",
        "prw-r--r--  0 4321      99          0 ",
    };
    auto got = lines(r.out);
    ASSERT_EQ(got.size(), expected.size()) << r.out;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(got[i].substr(0, expected[i].size()), expected[i]) << "line " << i << ":\n" << r.out;
    EXPECT_NE(got[2].find(" dir/sym -> a.txt"), std::string::npos) << got[2];
    EXPECT_NE(got[8].find(" dir/fifo"), std::string::npos) << got[8];

    // Two -v add the archive's format and compression after the listing.
    auto vv = ravtape({"-tvvf", archive});
    EXPECT_EQ(lines(vv.out).back().rfind("Archive Format: ", 0), 0u) << vv.out;
    EXPECT_NE(vv.out.find(",  Compression: none"), std::string::npos) << vv.out;
    // -t -t is the same as -tv; the listing goes to standard error with -O.
    EXPECT_EQ(ravtape({"-t", "-t", "-f", archive}).out, r.out);
    auto to_err = ravtape({"-tOf", archive});
    EXPECT_EQ(to_err.out, "");
    EXPECT_EQ(to_err.err, gnu_listing(archive));
}

TEST(ListExtract, OperandsAndOptionsAfterTheArchiveName)
{
    TempDir dir;
    make_small_tree(dir / "src");
    std::string archive = dir / "a.tar";
    must("cd " + q(dir / "src") + " && tar -cf " + q(archive) + " dir");
    // -v after the archive name is an option; after an operand it is one too.
    auto v = ravtape({"-tf", archive, "-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("drwx", 0), 0u) << v.out;
    auto operands = ravtape({"tf", archive, "x", "-v"});
    EXPECT_EQ(operands.status, 1);
    EXPECT_EQ(operands.out, "");
    EXPECT_EQ(operands.err, "ravtape: -v: Not found in archive\n"
                            "ravtape: x: Not found in archive\n"
                            "ravtape: Error exit delayed from previous errors.\n");
    // -W file=, --file= (empty: standard input), -f -, and TAPE.
    EXPECT_EQ(ravtape({"-tW", "file=" + archive}).out, gnu_listing(archive));
    RunOptions in;
    in.input = read_file(archive);
    EXPECT_EQ(ravtape({"-t", "--file="}, in).out, gnu_listing(archive));
    EXPECT_EQ(ravtape({"-tf", "-"}, in).out, gnu_listing(archive));
    RunOptions tape;
    tape.env = {"TAPE=" + archive};
    EXPECT_EQ(ravtape({"-t"}, tape).out, gnu_listing(archive));
    auto no_tape = ravtape({"-t"});
    EXPECT_EQ(no_tape.status, 1);
    EXPECT_EQ(no_tape.err.rfind("ravtape: Error opening archive: ", 0), 0u) << no_tape.err;
    EXPECT_NE(no_tape.err.find("/dev/tape"), std::string::npos) << no_tape.err;
    // Old-style bundle: arguments in letter order from the following words.
    auto bundle = ravtape({"tbf", "20", archive, "dir/a.txt"});
    EXPECT_EQ(bundle.status, 0) << bundle.err;
    EXPECT_EQ(bundle.out, "dir/a.txt\n");
}

TEST(ListExtract, PatternsExclusionsNameListsAndFastRead)
{
    TempDir dir;
    make_small_tree(dir / "src");
    std::string archive = dir / "a.tar";
    std::string damaged = dir / "damaged.tar";
    must("cd " + q(dir / "src") + " && tar -cf " + q(archive) + " dir/a.txt dir/sub dir/sym"
         " && cp " + q(archive) + " " + q(damaged) +
         " && head -c 512 /dev/zero | tr '\\0' x | dd of=" + q(damaged) +
         " bs=512 seek=2 conv=notrunc 2>/dev/null");
    auto all = ravtape({"-tf", archive, "dir/sub", "*.txt"});
    EXPECT_EQ(all.out, "dir/a.txt\ndir/sub/\ndir/sub/b.txt\n");
    auto excluded = ravtape({"-tf", archive, "--exclude", "sub"});
    EXPECT_EQ(excluded.out, "dir/a.txt\ndir/sym\n");
    write_file(dir / "names", "dir/sym\ndir/nothere");
    auto listed = ravtape({"-tf", archive, "-T", dir / "names"});
    EXPECT_EQ(listed.out, "dir/sym\n");
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "ravtape: dir/nothere: Not found in archive\n"
                          "ravtape: Error exit delayed from previous errors.\n");
    write_file(dir / "names0", std::string("dir/sym\0dir/a.txt", 17));
    EXPECT_EQ(ravtape({"-tf", archive, "--null", "-T", dir / "names0"}).out, "dir/a.txt\ndir/sym\n");
    write_file(dir / "ex", "*.txt\n");
    EXPECT_EQ(ravtape({"-tf", archive, "-X", dir / "ex"}).out, "dir/sub/\ndir/sym\n");
    // -q stops as soon as every pattern matched, before the damaged header;
    // without it the damage is found.
    auto fast = ravtape({"-tqf", damaged, "dir/a.txt"});
    EXPECT_EQ(fast.status, 0) << fast.err;
    EXPECT_EQ(fast.out, "dir/a.txt\n");
    // A damaged header is skipped with a warning; the members after it are
    // still read, and the run reports the failure.
    auto slow = ravtape({"-tf", damaged});
    EXPECT_EQ(slow.status, 1);
    EXPECT_EQ(slow.out, "dir/a.txt\ndir/sub/b.txt\ndir/sym\n");
    EXPECT_NE(slow.err.find("ravtape: Retrying...\n"), std::string::npos) << slow.err;
}

TEST(ListExtract, NewerMtimeThanExcludesTheSameInstant)
{
    TempDir dir;
    must("mkdir " + q(dir / "s") + " && cd " + q(dir / "s") +
         " && touch -d '@1500000000.25' same && touch -d '@1500000000.75' later"
         " && touch -d '@1400000000' older && touch -r same " + q(dir / "ref") +
         " && tar --format=pax -cf " + q(dir / "a.tar") + " same later older");
    auto r = ravtape({"-tf", dir / "a.tar", "--newer-mtime-than", dir / "ref"});
    EXPECT_EQ(r.out, "later\n");
    auto seconds = ravtape({"-tf", dir / "a.tar", "--newer-mtime", "@1450000000"});
    EXPECT_EQ(seconds.out, "same\nlater\n");
}

TEST(ListExtract, ExtractOptions)
{
    TempDir dir;
    make_small_tree(dir / "src");
    std::string archive = dir / "a.tar";
    // A fixed order: a.txt is the file and hard the link to it.
    must("cd " + q(dir / "src") + " && tar --no-recursion -cf " + q(archive) +
         " dir dir/a.txt dir/hard dir/sub dir/sub/b.txt dir/sym dir/fifo");

    // -C, --strip-components and -s.
    must("mkdir " + q(dir / "o1"));
    auto strip = ravtape({"-xf", archive, "-C", dir / "o1", "--strip-components", "2"});
    EXPECT_EQ(strip.status, 0) << strip.err;
    EXPECT_TRUE(fs::exists(dir / "o1/b.txt"));
    EXPECT_FALSE(fs::exists(dir / "o1/a.txt"));
    must("mkdir " + q(dir / "o2"));
    auto subst = ravtape({"-xf", archive, "-C", dir / "o2", "-s", ",^dir,renamed,", "dir/a.txt"});
    EXPECT_EQ(subst.status, 0) << subst.err;
    EXPECT_EQ(read_file(dir / "o2/renamed/a.txt"), "hello\n");
    // The whole archive renamed by a rule without the s flag: the hard link
    // follows its renamed target, the symbolic link's text is kept.
    must("mkdir " + q(dir / "o2b"));
    auto renamed = ravtape({"-xf", archive, "-C", dir / "o2b", "-s", ",^dir,renamed,"});
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(read_file(dir / "o2b/renamed/hard"), "hello\n");
    EXPECT_EQ(fs::read_symlink(dir / "o2b/renamed/sym"), "a.txt");

    // -k keeps an existing file; without it the file is replaced.
    must("mkdir -p " + q(dir / "o3/dir") + " && echo mine > " + q(dir / "o3/dir/a.txt"));
    ravtape({"-xkf", archive, "-C", dir / "o3", "dir/a.txt"});
    EXPECT_EQ(read_file(dir / "o3/dir/a.txt"), "mine\n");
    ravtape({"-xf", archive, "-C", dir / "o3", "dir/a.txt"});
    EXPECT_EQ(read_file(dir / "o3/dir/a.txt"), "hello\n");

    // -m leaves the modification time at extraction time.
    must("mkdir " + q(dir / "o4"));
    ravtape({"-xmf", archive, "-C", dir / "o4", "dir/sub/b.txt"});
    struct stat st;
    ASSERT_EQ(stat((dir / "o4/dir/sub/b.txt").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1600000000);

    // -O writes the data to standard output, -v names each entry.
    auto out = ravtape({"-xOvf", archive, "dir/a.txt", "dir/sub/b.txt"});
    EXPECT_EQ(out.out, "hello\nbye");
    EXPECT_EQ(out.err, "x dir/a.txt\nx dir/sub/b.txt\n");

    // -w asks, on standard error, for each entry.
    must("mkdir " + q(dir / "o5"));
    auto ask = ravlo_test::sh("cd " + q(dir / "o5") + " && printf 'y\\n' | " + q(RAVTAPE_PATH) +
                              " -xwf " + q(archive) + " dir/a.txt 2<&0");
    EXPECT_TRUE(fs::exists(dir / "o5/dir/a.txt")) << ask.err;
    must("mkdir " + q(dir / "o6"));
    ravlo_test::sh("cd " + q(dir / "o6") + " && printf 'n\\n' | " + q(RAVTAPE_PATH) + " -xwf " +
                   q(archive) + " dir/a.txt 2<&0");
    EXPECT_FALSE(fs::exists(dir / "o6/dir/a.txt"));

    // --chroot: an absolute symlink target is resolved inside -C.
    must("mkdir " + q(dir / "o7"));
    // The leak checker needs /proc, which the new root lacks.
    RunOptions no_leak_check;
    no_leak_check.env = {"ASAN_OPTIONS=detect_leaks=0"};
    auto chrooted = ravtape({"-xf", archive, "-C", dir / "o7", "--chroot"}, no_leak_check);
    EXPECT_EQ(chrooted.status, 0) << chrooted.err;
    EXPECT_EQ(read_file(dir / "o7/dir/hard"), "hello\n");

    // -vvv gives the summary line after an extraction.
    must("mkdir " + q(dir / "o8"));
    auto vvv = ravtape({"-xvvvf", archive, "-C", dir / "o8"});
    EXPECT_NE(vvv.out.find("Archive Format: "), std::string::npos) << vvv.out;
}

TEST(ListExtract, OwnershipAndPermissionsByUser)
{
    TempDir dir;
    must("mkdir " + q(dir / "s") + " && echo x > " + q(dir / "s/f") + " && chmod 0777 " +
         q(dir / "s/f") + " && chown 1234:2345 " + q(dir / "s/f") + " && cd " + q(dir / "s") +
         " && tar -cf " + q(dir / "a.tar") + " f && chmod 0777 " + q(dir.path()));
    struct Case {
        std::vector<std::string> options;
        bool unprivileged;
        unsigned mode;
        bool archive_owner;
    };
    const Case cases[] = {
        {{}, false, 0777, true},
        {{"--no-same-owner"}, false, 0777, false},
        {{"-o"}, false, 0777, false},
        {{"--no-same-permissions"}, false, 0755, true},
        {{}, true, 0755, false},
        {{"-p"}, true, 0777, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string out = dir / ("o" + std::to_string(n++));
        must("mkdir " + q(out) + " && chmod 0777 " + q(out));
        std::vector<std::string> args = {"-xf", dir / "a.tar", "-C", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunOptions opts;
        opts.unprivileged = c.unprivileged;
        auto r = ravtape(args, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat((out + "/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << n;
        EXPECT_EQ(st.st_uid == 1234, c.archive_owner) << n;
    }
}

TEST(ListExtract, ControlCharactersAndInvalidBytesAreEscaped)
{
    TempDir dir;
    std::string archive = dir / "evil.tar";
    python("import tarfile, io\n"
           "t = tarfile.open('" + archive + "', 'w', format=tarfile.GNU_FORMAT, encoding='utf-8', errors='surrogateescape')\n"
           "for n in ['bad\\nname\\x1b[31m', 'inv\\udcff\\udcfeal', 'caf\\u00e9', 'tab\\there']:\n"
           "    i = tarfile.TarInfo(n); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"
           "t.close()\n");
    for (const char *locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        RunOptions opts;
        opts.env = {std::string("LC_ALL=") + locale};
        auto r = ravtape({"-tf", archive}, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string cafe = std::string(locale) == "C" ? "caf\\303\\251" : "caf\xc3\xa9";
        EXPECT_EQ(r.out, "bad\\nname\\033[31m\ninv\\377\\376al\n" + cafe + "\ntab\\there\n");
        auto tv = ravtape({"-tvf", archive}, opts);
        EXPECT_EQ(tv.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(tv.out.find('\xff'), std::string::npos);

        // Extraction messages escape the names too.
        must("rm -rf " + q(dir / "o") + " && mkdir " + q(dir / "o"));
        auto x = ravtape({"-xvf", archive, "-C", dir / "o"}, opts);
        EXPECT_EQ(x.err.find('\x1b'), std::string::npos) << x.err;
        EXPECT_NE(x.err.find("x bad\\nname\\033[31m\n"), std::string::npos) << x.err;
        EXPECT_TRUE(fs::exists(dir / "o/bad\nname\x1b[31m"));
        // A failure message that quotes the name: the target is in the way.
        must("chmod 0555 " + q(dir / "o"));
        RunOptions nobody = opts;
        nobody.unprivileged = true;
        must("rm -f " + q(dir / "o/bad\nname\x1b[31m"));
        auto fail = ravtape({"-xf", archive, "-C", dir / "o", "bad*"}, nobody);
        EXPECT_EQ(fail.status, 1);
        EXPECT_EQ(fail.err.find('\x1b'), std::string::npos) << fail.err;
        EXPECT_EQ(fail.err.rfind("bad\\nname\\033[31m: ", 0), 0u) << fail.err;
        must("chmod 0755 " + q(dir / "o"));
    }
}

TEST(ListExtract, HostileArchivesStayInsideTheTarget)
{
    TempDir dir;
    std::string archive = dir / "hostile.tar";
    std::string outside = dir / "outside";
    must("mkdir " + q(outside) + " " + q(dir / "t"));
    python("import tarfile, io\n"
           "t = tarfile.open('" + archive + "', 'w', format=tarfile.GNU_FORMAT)\n"
           "def f(n, data=b'pwned'):\n"
           "    i = tarfile.TarInfo(n); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
           "def l(n, target, kind=tarfile.SYMTYPE):\n"
           "    i = tarfile.TarInfo(n); i.type = kind; i.linkname = target; t.addfile(i)\n"
           "f('../outside/dotdot')\n"
           "f('a/../../outside/middle')\n"
           "f('" + outside + "/absolute')\n"
           "l('esc', '" + outside + "')\n"
           "f('esc/through-symlink')\n"
           "l('rel', '../outside')\n"
           "f('rel/through-relative')\n"
           "l('hl', '" + outside + "/victim', tarfile.LNKTYPE)\n"
           "f('fine')\n"
           "t.close()\n");
    write_file(outside + "/victim", "keep");
    auto r = ravtape({"-xf", archive, "-C", dir / "t"});
    EXPECT_EQ(r.status, 1);
    // Nothing new outside: only the victim that was there before.
    std::vector<std::string> found;
    for (auto &e : fs::directory_iterator(outside))
        found.push_back(e.path().filename().string());
    EXPECT_EQ(found, std::vector<std::string>{"victim"});
    EXPECT_EQ(read_file(outside + "/victim"), "keep");
    EXPECT_EQ(read_file(dir / "t/fine"), "pwned");
    // The absolute name lost its leading slash and landed inside.
    EXPECT_TRUE(fs::exists(dir / ("t" + outside + "/absolute")));
    EXPECT_NE(r.err.find("ravtape: Removing leading '/' from member names\n"), std::string::npos);
    // Each refusal is reported with the member's name.
    for (const char *name : {"../outside/dotdot: ", "a/../../outside/middle: ",
                             "esc/through-symlink: ", "rel/through-relative: "})
        EXPECT_NE(("\n" + r.err).find(std::string("\n") + name), std::string::npos)
            << name << "\n" << r.err;
    EXPECT_EQ(lines(r.err).back(), "ravtape: Error exit delayed from previous errors.");

    // With -v the message follows the name on the line already begun.
    must("rm -rf " + q(dir / "t") + " && mkdir " + q(dir / "t"));
    auto v = ravtape({"-xvf", archive, "-C", dir / "t", "../outside/dotdot", "fine"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(lines(v.err).at(0).rfind("x ../outside/dotdot: ", 0), 0u) << v.err;
    EXPECT_EQ(lines(v.err).at(1), "x fine") << v.err;
}

TEST(ListExtract, TimeBeyondTheCalendarGetsAPlaceholder)
{
    TempDir dir;
    std::string archive = dir / "far.tar";
    python("import tarfile, io\n"
           "t = tarfile.open('" + archive + "', 'w', format=tarfile.GNU_FORMAT)\n"
           "i = tarfile.TarInfo('far'); i.mtime = 2**62; i.size = 0; t.addfile(i)\n"
           "i = tarfile.TarInfo('near'); i.mtime = 0; i.size = 0; t.addfile(i)\n"
           "t.close()\n");
    auto r = ravtape({"-tvf", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = lines(r.out);
    ASSERT_EQ(got.size(), 2u) << r.out;
    EXPECT_NE(got[0].find(" ??? ?? ????? far"), std::string::npos) << r.out;
    EXPECT_NE(got[1].find(" Jan  1  1970 near"), std::string::npos) << r.out;
}

TEST(ListExtract, SparseEntryToAPipeIsWhole)
{
    TempDir dir;
    must("cd " + q(dir.path()) + " && dd if=/dev/zero of=sparse bs=1 count=0 seek=3M 2>/dev/null"
         " && printf middle | dd of=sparse bs=1 seek=1M conv=notrunc 2>/dev/null"
         " && tar -S -cf s.tar sparse && tar --format=pax -S -cf p.tar sparse");
    for (const char *name : {"s.tar", "p.tar"}) {
        SCOPED_TRACE(name);
        auto pipe = sh(q(RAVTAPE_PATH) + " -xOf " + q(dir / name) + " | cmp - " + q(dir / "sparse"));
        EXPECT_EQ(pipe.status, 0) << pipe.out << pipe.err;
        // A descriptor that does not start at offset 0.
        auto appended = sh("cd " + q(dir.path()) + " && printf head > out && " + q(RAVTAPE_PATH) +
                           " -xOf " + name + " >> out; (printf head; cat sparse) | cmp - out");
        EXPECT_EQ(appended.status, 0) << appended.out << appended.err;
    }
}

TEST(ListExtract, ProgressReportOnSigusr1)
{
    TempDir dir;
    must("cd " + q(dir.path()) + " && head -c 300000 /dev/urandom > big && tar -cf a.tar big"
         " && mkdir o && mkfifo fifo");
    // The archive arrives through a FIFO in two parts; the signal comes while
    // the reader waits for the second.
    std::string script =
        "cd " + q(dir.path()) + " && { " + q(RAVTAPE_PATH) + " -xvf fifo -C o 2>err & pid=$!;"
        " exec 3>fifo; head -c 100000 a.tar >&3; sleep 0.5; kill -USR1 $pid; sleep 0.2;"
        " tail -c +100001 a.tar >&3; exec 3>&-; wait $pid; echo $? > rc; }";
    auto r = sh(script);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "rc"), "0\n");
    std::string err = read_file(dir / "err");
    EXPECT_EQ(err.rfind("x big\nIn: ", 0), 0u) << err;
    EXPECT_NE(err.find(" bytes, compression 0%;  Out: "), std::string::npos) << err;
    EXPECT_NE(err.find("\nCurrent: big (300000 bytes)\n"), std::string::npos) << err;
    EXPECT_EQ(read_file(dir / "o/big"), read_file(dir / "big"));
}

TEST(ListExtract, NameListFromAPipeSurvivesAProgressSignal)
{
    TempDir dir;
    must("cd " + q(dir.path()) + " && echo 1 > one && echo 2 > two && tar -cf a.tar one two"
         " && mkdir o");
    std::string script =
        "cd " + q(dir.path()) + " && { (sleep 0.5; echo one) | " + q(RAVTAPE_PATH) +
        " -xf a.tar -C o -T - 2>err & pid=$!; sleep 0.25; kill -USR1 $pid;"
        " wait $pid; echo $? > rc; }";
    auto r = sh(script);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "rc"), "0\n") << read_file(dir / "err");
    // The request is answered once extraction starts; the name list read
    // that it interrupted went on.
    EXPECT_EQ(read_file(dir / "err").rfind("In: ", 0), 0u) << read_file(dir / "err");
    EXPECT_EQ(read_file(dir / "err").find("Can't read"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "o/one"));
    EXPECT_FALSE(fs::exists(dir / "o/two"));
}

// ---- A start directory that cannot be returned to ----------------------------------------

// ravtape -x stops when the disk writer cannot go back to its start
// directory after a long path: the later members would otherwise land in
// the deep directory. The refusal is real (the start directory loses its
// search permission), brought about at the right moment by a small
// preloaded fchdir, since nothing in between waits on anything outside.

namespace {

constexpr const char *shim = R"(
#define _GNU_SOURCE
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
static int armed = 1;
int fchdir(int fd)
{
    if (armed) {
        armed = 0;
        fchmod(fd, 0600);
    }
    return (int)syscall(SYS_fchdir, fd);
}
)";

RunOptions in_dir(const std::string &cwd)
{
    RunOptions o;
    o.cwd = cwd;
    return o;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(ExtractStartDir, RefusedReturnStopsTheRun)
{
    if (!have_tool("cc") || !have_tool("python3"))
        GTEST_SKIP() << "cc and python3 are needed";
    TempDir dir;
    write_file(dir / "shim.c", shim);
    RunResult cc = sh("cc -shared -fPIC -o shim.so shim.c", in_dir(dir.path()));
    ASSERT_EQ(cc.status, 0) << cc.err;

    std::string deep;
    for (int i = 0; i < 60; ++i)
        deep += std::string(48, static_cast<char>('a' + i % 26)) + "/";
    deep.pop_back();
    RunResult made = sh("python3 -c " + shell_quote(R"(
import io, sys, tarfile
with tarfile.open("in.tar", "w", format=tarfile.PAX_FORMAT) as t:
    for name in ["first", sys.argv[1] + "/far", "after"]:
        info = tarfile.TarInfo(name)
        info.size = 4
        t.addfile(info, io.BytesIO(b"data"))
)") + " " + shell_quote(deep),
                        in_dir(dir.path()));
    ASSERT_EQ(made.status, 0) << made.err;

    const std::string start = dir / "start";
    ASSERT_EQ(mkdir(start.c_str(), 0700), 0);
    ASSERT_EQ(chown(start.c_str(), 65534, 65534), 0);
    RunOptions o;
    o.cwd = start;
    o.unprivileged = true;
    o.env = {"LD_PRELOAD=" + dir / "shim.so", "ASAN_OPTIONS=verify_asan_link_order=0"};
    RunResult r = ravtape({"-xvf", dir / "in.tar"}, o);
    chmod(start.c_str(), 0700);

    EXPECT_EQ(r.status, 1) << r.err;
    // The member after the long one is not even tried; closing says why the
    // directory fix-ups were left undone rather than printing an empty text.
    EXPECT_EQ(r.err, "x first\n"
                     "x " +
                         deep +
                         "/far: chdir() failure\n"
                         "ravtape: chdir() failure\n"
                         "ravtape: Error exit delayed from previous errors.\n");
    EXPECT_EQ(read_file(start + "/first"), "data");
    EXPECT_FALSE(exists(start + "/after"));
    EXPECT_FALSE(exists(start + "/" + deep + "/after"));
    sh("rm -rf " + shell_quote(start));
}

} // namespace

// ---- Default safety of extraction --------------------------------------------------------

// ravtape -x with its default disk-writer flags against a hostile archive:
// nothing outside the extraction directory is created, changed or followed;
// -P lets absolute names through as given.

namespace {

const std::string make_archive = ravlo_test::tarfile_script(R"PY(add("../outside/victim", "f", data=b"evil")
add("l", "l", outside)
add("l/victim", "f", data=b"evil")
add("h", "h", "l/victim")
add(outside + "/abs", "f", data=b"abs")
add("ok", "f", data=b"fine")
)PY");

TEST(WriteDiskSafetyCli, HostileArchiveStaysInside)
{
    if (!have_tool("python3"))
        GTEST_SKIP() << "python3 not installed";
    TempDir tmp;
    const std::string outside = tmp / "outside";
    const std::string root = tmp / "root";
    ASSERT_EQ(sh("mkdir -p " + shell_quote(outside) + " " + shell_quote(root) +
                 " && printf original > " + shell_quote(outside + "/victim"))
                  .status,
              0);
    write_file(tmp / "make.py", make_archive);
    ASSERT_EQ(sh("python3 " + shell_quote(tmp / "make.py") + " " + shell_quote(tmp / "evil.tar") +
                 " " + shell_quote(outside))
                  .status,
              0);

    RunOptions in_root;
    in_root.cwd = root;
    RunResult r = ravtape({"-xf", tmp / "evil.tar"}, in_root);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Path contains '..'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Cannot extract through symlink l"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(outside + "/victim"), "original");
    struct stat st;
    EXPECT_NE(stat((outside + "/abs").c_str(), &st), 0) << "absolute member escaped";
    // The leading '/' was removed, so the member landed inside.
    EXPECT_EQ(read_file(root + outside + "/abs"), "abs");
    EXPECT_EQ(read_file(root + "/ok"), "fine");

    // -P: absolute names are used as they are.
    RunResult p =
        ravtape({"-xPf", tmp / "evil.tar", outside.substr(1) + "/abs", outside + "/abs"}, in_root);
    EXPECT_EQ(read_file(outside + "/abs"), "abs") << p.err;
    EXPECT_EQ(read_file(outside + "/victim"), "original");
}

} // namespace

// ---- Extraction onto a full file system --------------------------------------------------

// Extraction onto a full file system: the member that does not fit is
// reported and keeps only what reached the disk, never its full size.

namespace {

TEST(ExtractDiskFull, PartialFileIsNotGrownToItsDeclaredSize)
{
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    ASSERT_EQ(sh("mkdir src full && head -c 3000000 /dev/urandom > src/big && "
                 "echo small > src/small && tar -cf a.tar -C src big small",
                 o)
                  .status,
              0);
    if (mount("tmpfs", (dir / "full").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    RunOptions in_full;
    in_full.cwd = dir / "full";
    RunResult r = ravtape({"-xf", "../a.tar"}, in_full);
    struct stat st {};
    int stat_result = stat((dir / "full/big").c_str(), &st);
    umount((dir / "full").c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("big: Write failed: No space left on device"), std::string::npos) << r.err;
    ASSERT_EQ(stat_result, 0);
    EXPECT_LT(st.st_size, 3000000);
}

} // namespace

// ---- Damaged compressed archives ----------------------------------------------------

namespace {

// A tree of a few files, archived by GNU tar with `option`, and a copy of
// the archive changed by a python expression over its bytes `d`.
struct DamagedArchive {
    TempDir dir;
    std::string good, damaged;

    DamagedArchive(const std::string &option, const std::string &change)
    {
        good = dir / "good.tar";
        damaged = dir / "damaged.tar";
        must("mkdir -p " + shell_quote(dir / "t") + " && cd " + shell_quote(dir.path()) +
             " && for i in 1 2 3; do seq $i 3 40000 > t/f$i; done && tar " + option + " -cf " +
             shell_quote(good) + " t/f1 t/f2 t/f3");
        python("import sys\nd = bytearray(open(sys.argv[1], 'rb').read())\n" + change +
               "\nopen(sys.argv[2], 'wb').write(d)\n");
    }
    void python(const std::string &script)
    {
        write_file(dir / "change.py", script);
        must("python3 " + shell_quote(dir / "change.py") + " " + shell_quote(good) + " " +
             shell_quote(damaged));
    }
};

} // namespace

// A compressed archive whose compression is damaged or cut after the last
// member lists and extracts what it holds, and then fails naming the
// archive, as GNU tar fails; files already extracted stay. The same
// archive read from a pipe fails the same way.
TEST(ListExtract, DamageAfterTheLastMemberFailsTheRun)
{
    if (!have_tool("tar") || !have_tool("python3"))
        GTEST_SKIP() << "GNU tar or python3 not installed";
    struct Case {
        const char *what;
        const char *option;
        const char *change;
        const char *message;
    } cases[] = {
        {"gzip CRC", "-z", "d[-8] ^= 1", "gzip data corrupted: CRC-32 mismatch"},
        {"gzip length", "-z", "d[-1] ^= 1", "gzip data corrupted: length mismatch"},
        {"gzip cut", "-z", "del d[-7:]", "Truncated gzip input"},
        {"xz cut", "-J", "del d[-7:]", "Lzma library error:  No progress is possible"},
        {"bzip2 cut", "-j", "del d[-7:]", "Truncated bzip2 input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DamagedArchive ar(c.option, c.change);
        EXPECT_NE(sh("tar -tf " + shell_quote(ar.damaged)).status, 0) << "GNU tar fails too";
        RunResult list = ravtape({"-tf", ar.damaged});
        EXPECT_EQ(list.status, 1);
        EXPECT_EQ(list.out, "t/f1\nt/f2\nt/f3\n");
        EXPECT_EQ(list.err, "ravtape: " + ar.damaged + ": " + c.message +
                                "\nravtape: Error exit delayed from previous errors.\n");
        RunResult piped = sh(shell_quote(RAVTAPE_PATH) + " -tf - < " + shell_quote(ar.damaged));
        EXPECT_EQ(piped.status, 1);
        EXPECT_NE(piped.err.find("ravtape: stdin: " + std::string(c.message) + "\n"),
                  std::string::npos)
            << piped.err;

        must("mkdir -p " + shell_quote(ar.dir / "x"));
        RunResult x = ravtape({"-xf", ar.damaged}, ravlo_test::run_in(ar.dir / "x"));
        EXPECT_EQ(x.status, 1);
        EXPECT_EQ(read_file(ar.dir / "x/t/f3"), read_file(ar.dir / "t/f3"));
        EXPECT_EQ(ravtape({"-tf", ar.good}).status, 0);
    }
}

// A damaged byte in a bzip2 block makes the decoder hand out garbage before
// it checks the block: the run fails with the decoder's one message (and at
// most one warning about the garbage), each message on its own line.
TEST(ListExtract, DamagedBzip2BlockGivesOneMessage)
{
    if (!have_tool("tar") || !have_tool("bzip2") || !have_tool("python3"))
        GTEST_SKIP() << "GNU tar, bzip2 or python3 not installed";
    DamagedArchive ar("--use-compress-program='bzip2 -1'", "d[len(d) // 2] ^= 0x55");
    RunResult r = ravtape({"-tf", ar.damaged});
    EXPECT_EQ(r.status, 1);
    const std::string last = "ravtape: " + ar.damaged +
                             ": bzip decompression failed\n"
                             "ravtape: Error exit delayed from previous errors.\n";
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
    std::vector<std::string> messages = lines(r.err);
    EXPECT_LE(messages.size(), 4u) << r.err;
    for (const std::string &m : messages)
        EXPECT_EQ(m.rfind("ravtape: ", 0), 0u) << m;
}
