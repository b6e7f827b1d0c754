// ravtape and mtree files, checked against the peer mtree tool: a
// mtree file it writes becomes an archive equal to the tree, ours
// verifies against the tree with it, every digest matches the sum tools, and
// a digest the crypto library cannot provide is left out with a warning.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

class RavtapeMtree : public ::testing::Test {
protected:
    TempDir tmp;
    std::string tree = tmp / "tree";

    void SetUp() override
    {
        if (!have_tool("mtree"))
            GTEST_SKIP() << "the peer mtree tool is not installed";
        // Names the format must escape, a hard link, a symbolic link, a FIFO,
        // an empty file and times with nanoseconds.
        RunResult r = sh("mkdir -p tree/d/sub tree/e && cd tree && "
                         "printf 'hello\\n' > d/f && ln d/f d/h && ln -s f d/l && mkfifo d/p && "
                         "printf 'x y' > 'd/a b' && printf '#' > 'd/h#x' && "
                         "printf 'caf\\303\\251' > \"d/caf$(printf '\\303\\251')\" && "
                         ": > d/sub/empty && head -c 100000 /dev/urandom > e/big && "
                         "chmod 0600 e/big && touch -d @1000.000000005 d/sub/empty",
                         run_in(tmp.path()));
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(RavtapeMtree, PeerMtreeFileMakesAnArchiveEqualToTheTree)
{
    RunResult spec = sh("mtree -c -K sha256digest,uid,gid,mode,time,size,link -p tree > spec",
                        run_in(tmp.path()));
    ASSERT_EQ(spec.status, 0) << spec.err;
    // pax keeps the nanoseconds the mtree file carries, and the names
    // that are not ASCII are stored as UTF-8 under a locale that says what
    // they are.
    RunOptions in_tree = run_in(tree);
    in_tree.env = {"LC_ALL=C.UTF-8"};
    RunResult c = ravtape({"-cf", tmp / "out.tar", "--format", "pax", "@" + tmp / "spec"},
                          in_tree);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");

    RunResult x = sh("mkdir x && tar --delay-directory-restore -xpf out.tar -C x",
                     run_in(tmp.path()));
    ASSERT_EQ(x.status, 0) << x.err;
    // Every keyword of the mtree file holds for the copy, digests too,
    // and the contents are the same.
    RunResult verify = sh("mtree -f spec -p x", run_in(tmp.path()));
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out, "");
    RunResult diff = sh("diff -r --no-dereference -x p tree x && test -p x/d/p",
                        run_in(tmp.path()));
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    struct stat f, h;
    ASSERT_EQ(stat((tmp / "x/d/f").c_str(), &f), 0);
    ASSERT_EQ(stat((tmp / "x/d/h").c_str(), &h), 0);
    EXPECT_EQ(f.st_ino, h.st_ino) << "the hard link became a copy";
}

TEST_F(RavtapeMtree, OurMtreeFileVerifiesWithThePeer)
{
    for (const char *options : {"mtree:all", "mtree:all,indent,use-set", "mtree:sha512,indent"}) {
        RunResult c = ravtape({"-cf", tmp / "ours", "--format", "mtree", "--options", options, "."},
                              run_in(tree));
        ASSERT_EQ(c.status, 0) << options << ": " << c.err;
        RunResult verify = sh("mtree -f ours -p tree", run_in(tmp.path()));
        EXPECT_EQ(verify.status, 0) << options << "\n" << verify.out << verify.err;
        EXPECT_EQ(verify.out, "") << options;
    }
    // The check is a real one: a changed file is reported.
    write_file(tree + "/d/f", "changed\n");
    RunResult verify = sh("mtree -f ours -p tree", run_in(tmp.path()));
    EXPECT_NE(verify.status, 0) << verify.out;
}

TEST_F(RavtapeMtree, EveryDigestEqualsTheSumTools)
{
    RunResult c = ravtape({"-cf", tmp / "ours", "--format", "mtree", "--options",
                           "mtree:!all,type,cksum,md5,rmd160,sha1,sha256,sha384,sha512", "."},
                          run_in(tree));
    ASSERT_EQ(c.status, 0) << c.err;
    // name -> keyword -> value, from lines of `name key=value ...`.
    std::map<std::string, std::map<std::string, std::string>> spec;
    std::string text = read_file(tmp / "ours");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        size_t at = line.find(' ');
        if (line[0] == '#' || at == std::string::npos)
            continue;
        std::string name = line.substr(0, at);
        while (at != std::string::npos) {
            size_t end = line.find(' ', at + 1);
            std::string word = line.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            size_t eq = word.find('=');
            spec[name][word.substr(0, eq)] = word.substr(eq + 1);
            at = end;
        }
    }
    struct Tool {
        const char *keyword;
        const char *command; // prints the sum first
    } tools[] = {
        {"md5digest", "md5sum"},       {"sha1digest", "sha1sum"},
        {"sha256digest", "sha256sum"}, {"sha384digest", "sha384sum"},
        {"sha512digest", "sha512sum"}, {"rmd160digest", "openssl dgst -r -rmd160"},
        {"cksum", "cksum"},
    };
    int files = 0;
    for (const char *name : {"./d/f", "./d/a\\040b", "./d/sub/empty", "./e/big"}) {
        ASSERT_EQ(spec.count(name), 1u) << name << "\n" << text;
        std::string path = name;
        if (size_t sp = path.find("\\040"); sp != std::string::npos)
            path.replace(sp, 4, " ");
        for (const Tool &t : tools) {
            RunResult sum = sh(std::string(t.command) + " < " + q(path), run_in(tree));
            ASSERT_EQ(sum.status, 0) << t.command << ": " << sum.err;
            std::string expected = sum.out.substr(0, sum.out.find_first_of(" \t\n"));
            EXPECT_EQ(spec[name][t.keyword], expected) << name << " " << t.keyword;
        }
        ++files;
    }
    EXPECT_EQ(files, 4);
    // Only regular files carry sums.
    EXPECT_EQ(spec["./d"].count("sha256digest"), 0u);
    EXPECT_EQ(spec["./d/l"].count("md5digest"), 0u);
}

TEST_F(RavtapeMtree, ADigestTheCryptoLibraryCannotProvideIsLeftOut)
{
    // A configuration that loads only the provider without any digest, as
    // a build without RIPEMD-160 in its default provider is for that one.
    write_file(tmp / "openssl.cnf", "openssl_conf = init\n"
                                    "[init]\nproviders = providers\n"
                                    "[providers]\nbase = base\n"
                                    "[base]\nactivate = 1\n");
    RunOptions o = run_in(tree);
    o.env = {"OPENSSL_CONF=" + tmp / "openssl.cnf"};
    RunResult c = ravtape({"-cf", tmp / "ours", "--format", "mtree", "--options",
                           "mtree:!all,type,size,cksum,rmd160,sha256", "."},
                          o);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(occurrences(c.err, "The crypto library cannot compute rmd160digest, "
                                 "sha256digest; left out of the mtree output"),
              1u)
        << c.err;
    std::string ours = read_file(tmp / "ours");
    EXPECT_EQ(ours.find("digest="), std::string::npos) << ours;
    EXPECT_NE(ours.find("./d/f type=file size=6 cksum=3015617425\n"), std::string::npos) << ours;
    // What was written still verifies.
    RunResult verify = sh("mtree -f ours -p tree", run_in(tmp.path()));
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

TEST_F(RavtapeMtree, BrokenMtreeFilesFailTheRun)
{
    write_file(tmp / "bad", "#mtree\nd type=dir\n/oops\n");
    RunResult r = ravtape({"-tf", tmp / "bad"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can't parse line 3"), std::string::npos) << r.err;
    // A file the mtree file names but the disk lacks has no data to copy.
    write_file(tmp / "gone", "#mtree\nmissing type=file size=4\n");
    r = ravtape({"-cf", tmp / "out.tar", "@" + tmp / "gone"}, run_in(tree));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No data for missing"), std::string::npos) << r.err;
}

} // namespace
