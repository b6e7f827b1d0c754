// Archives that depend only on the files' names and contents: --sort=name,
// --mtime (and --clamp-mtime), --owner, --group, --numeric-owner, --mode
// and the --pax-option deletions, byte for byte across trees made in
// different orders, at different times, by different owners; and what each
// option does to the members on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// A scratch directory on tmpfs where there is one: tmpfs lists a directory
// in the reverse order of creation, so trees made in different orders list
// differently (a hashed directory lists the same names the same way).
class Scratch {
public:
    Scratch()
    {
        char name[] = "/dev/shm/ravlo-reproducible.XXXXXX";
        if (mkdtemp(name) != nullptr)
            shm_ = name;
    }
    ~Scratch()
    {
        if (!shm_.empty())
            sh("chmod -R u+rwx " + shell_quote(shm_) + "; rm -rf " + shell_quote(shm_));
    }
    std::string path() const { return shm_.empty() ? fallback_.path() : shm_; }
    std::string operator/(const std::string &name) const { return path() + "/" + name; }

private:
    std::string shm_;
    TempDir fallback_;
};

// The same files made in two orders, with their own times, owners and
// group-writable modes in the second tree; a name long enough to need an
// extended header, a hard link and a symbolic link.
class TwoTrees : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string long_name = "t/" + std::string(120, 'n');
        RunResult a = sh("set -e; cd " + shell_quote(dir.path()) +
                         "; mkdir one; cd one; mkdir -p t/a/deep t/b; echo one > t/a/x"
                         "; echo two > t/b/y; echo three > t/z; ln t/z t/hard; ln -s z t/sym"
                         "; echo q > t/a/deep/q; echo long > " + long_name);
        ASSERT_EQ(a.status, 0) << a.err;
        RunResult b = sh("set -e; cd " + shell_quote(dir.path()) +
                         "; mkdir two; cd two; umask 002; mkdir -p t/b t/a/deep; echo long > " +
                         long_name + "; echo q > t/a/deep/q; ln -s z t/sym; echo three > t/z"
                         "; ln t/z t/hard; echo two > t/b/y; echo one > t/a/x"
                         "; touch -d '2001-02-03 04:05:06.5 UTC' t/z; chown -R 1234:5678 t");
        ASSERT_EQ(b.status, 0) << b.err;
    }

    std::string create(const std::string &tree, const std::string &archive,
                       const std::vector<std::string> &options)
    {
        std::vector<std::string> args = {"-cf", dir / archive};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("t");
        RunResult r = ravtape(args, run_in(dir / tree));
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir / archive);
    }

    Scratch dir;
};

const std::vector<std::string> reproducible = {
    "--sort=name", "--mtime=@1000000000", "--owner=root:0", "--group=root:0",
    "--mode=go-w", "--pax-option=delete=atime,delete=ctime,delete=ZORMIK.dev,delete=ZORMIK.ino"};

std::vector<std::string> with(std::vector<std::string> options,
                              const std::vector<std::string> &more)
{
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

} // namespace

TEST_F(TwoTrees, SameBytesFromEitherTree)
{
    for (const auto &extra : {std::vector<std::string>{}, std::vector<std::string>{"-z"},
                              std::vector<std::string>{"--format=pax", "-z"},
                              std::vector<std::string>{"--numeric-owner", "-J"}}) {
        SCOPED_TRACE(extra.empty() ? "plain" : extra.back());
        std::string a = create("one", "a", with(reproducible, extra));
        std::string b = create("two", "b", with(reproducible, extra));
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(a == b) << "the archives differ";
        // A gzip header without a time (bytes 4 to 7).
        if (a.starts_with("\x1f\x8b")) {
            EXPECT_EQ(a.substr(4, 4), std::string(4, '\0'));
        }
    }
    // Members in byte order within each directory, then the directories in
    // that order; everything at the one time, owner and mode.
    RunResult names = ravtape({"-tf", dir / "a"});
    EXPECT_EQ(names.out, "t/\nt/a/\nt/b/\nt/hard\nt/" + std::string(120, 'n') +
                             "\nt/sym\nt/z\nt/a/deep/\nt/a/x\nt/a/deep/q\nt/b/y\n");
    EXPECT_EQ(ravtape({"-tf", dir / "a", "--json"}).out.find("\"mtime\":1000000001"),
              std::string::npos);

    // Without --sort the order is the directories' own, which differs
    // between the trees where they are on tmpfs.
    create("one", "c", {});
    create("two", "d", {});
    if (dir.path().starts_with("/dev/shm/")) {
        EXPECT_NE(ravtape({"-tf", dir / "c"}).out, ravtape({"-tf", dir / "d"}).out);
    }
}

// Each option in its own effect on what the listing shows.
TEST_F(TwoTrees, EachOptionOnItsOwn)
{
    // pax keeps the nanoseconds.
    auto json = [&](const std::vector<std::string> &options) {
        create("two", "j", with({"--format=pax"}, options));
        return ravtape({"-tf", dir / "j", "--json"}).out;
    };
    std::string out = json({"--owner=alice:1001", "--group=:77"});
    EXPECT_NE(out.find("\"uid\":1001,\"gid\":77,\"uname\":\"alice\""), std::string::npos) << out;
    out = json({"--owner=0", "--group=root"});
    EXPECT_NE(out.find("\"uid\":0,\"gid\":0,\"uname\":\"root\",\"gname\":\"root\""),
              std::string::npos)
        << out;
    out = json({"--numeric-owner"});
    EXPECT_NE(out.find("\"uid\":1234,\"gid\":5678,\"uname\":null,\"gname\":null"),
              std::string::npos)
        << out;
    // a+X,go-w: directories searchable, files only where executable;
    // a symbolic link keeps its own bits.
    out = json({"--mode=a+X,go-w"});
    EXPECT_NE(out.find("{\"path\":\"t/a/\",\"type\":\"directory\",\"size\":0,\"mode\":\"0755\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"path\":\"t/b/y\",\"type\":\"file\",\"size\":4,\"mode\":\"0644\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"path\":\"t/sym\",\"type\":\"symlink\",\"size\":0,\"mode\":\"0777\""),
              std::string::npos);
    // --clamp-mtime brings only later times down; t/z (and its hard link)
    // is from 2001.
    out = json({"--mtime=2010-01-01 00:00:00 UTC", "--clamp-mtime"});
    EXPECT_EQ(occurrences(out, "\"mtime\":981173106,\"mtime_nsec\":500000000"), 2u) << out;
    EXPECT_NE(out.find("\"path\":\"t/a/x\",\"type\":\"file\",\"size\":4,\"mode\":\"0664\",\"uid\":"
                       "1234,\"gid\":5678,\"uname\":null,\"gname\":null,\"mtime\":1262304000,"),
              std::string::npos)
        << out;
    // A reference file gives its time, nanoseconds and all.
    out = json({"--mtime=./t/z"});
    EXPECT_EQ(out.find("\"mtime\":1262304000"), std::string::npos);
    EXPECT_NE(out.find("\"path\":\"t/a/x\",\"type\":\"file\",\"size\":4,\"mode\":\"0664\",\"uid\":"
                       "1234,\"gid\":5678,\"uname\":null,\"gname\":null,\"mtime\":981173106,"
                       "\"mtime_nsec\":500000000"),
              std::string::npos)
        << out;
}

TEST(ReproducibleOptions, MalformedArgumentsAndModes)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-cf", "x", "--owner=alice:x1", "f"}, "Invalid owner \"alice:x1\""},
        {{"-cf", "x", "--group=:", "f"}, "Invalid group \":\""},
        {{"-cf", "x", "--owner=:4294967295", "f"}, "Invalid owner \":4294967295\""},
        {{"-cf", "x", "--mode=u+q", "f"}, "Invalid mode \"u+q\""},
        {{"-cf", "x", "--mtime=someday", "f"}, "Invalid date \"someday\""},
        {{"-cf", "x", "--mtime=./nonexistent", "f"}, "Can't open file ./nonexistent"},
        {{"-cf", "x", "--sort=size", "f"}, "Invalid sort order \"size\" (none, name or inode)"},
        {{"-cf", "x", "--pax-option=exthdr.name=%d/%f", "f"},
         "Unsupported pax option \"exthdr.name=%d/%f\""},
        {{"-cf", "x", "--pax-option=delete=atime,", "f"}, "Unsupported pax option \"\""},
        {{"-cf", "x", "--clamp-mtime", "f"}, "Option --clamp-mtime requires --mtime"},
        {{"-tf", "x", "--mtime=@0"}, "Option --mtime is not permitted in mode -t"},
        {{"-xf", "x", "--sort=name"}, "Option --sort is not permitted in mode -x"},
        {{"-xf", "x", "--owner=root"}, "Option --owner is not permitted in mode -x"},
    };
    for (const Case &c : cases) {
        RunResult r = ravtape(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, "ravtape: " + c.message + "\n");
    }
    TempDir dir;
    write_file(dir / "f", "x");
    RunResult r = ravtape({"-cf", "x", "--format=ustar", "--pax-option=delete=atime", "f"},
                          run_in(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ravtape: Option --pax-option requires the pax format\n");
}
