// ravtape with extended attributes and ACLs: archives of GNU tar extracted
// by ravtape and the other way round, the options that choose what is
// archived and restored, and the namespaces that need naming to be restored.
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/xattr_scratch.h"

using namespace ravlo_test;

namespace {

// Builds files with attributes and ACLs in a scratch directory, passes them through ravtape and
// GNU tar in either direction, and reads the result back with getfattr and getfacl or by searching
// the archive's bytes. The fixture's SetUp skips a test when a tool or a suitable directory is
// lacking, and otherwise sets dir, under which all paths lie. Tests that use make_tree call it
// first, and two of them compare attributes() with the one expected text. Tables of option sets
// give every case its own output directory or archive, so no case sees another's leftovers.
std::string q(const std::string &s) { return shell_quote(s); }

RunResult sh_in(const std::string &dir, const std::string &command)
{
    return sh("cd " + q(dir) + " && " + command);
}

// Runs a preparation step that has to succeed. ASSERT_EQ needs a function returning void and
// leaves only that function: after a failure the test is marked failed, but the caller carries on
// with its next line.
void must(const std::string &dir, const std::string &command)
{
    RunResult r = sh_in(dir, command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

class XattrsAcls : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so the bodies can rely on the tools and
    // on dir being set.
    void SetUp() override
    {
        for (const char *tool : {"tar", "getfattr", "setfattr", "getfacl", "setfacl"})
            if (!have_tool(tool))
                GTEST_SKIP() << "needs " << tool;
        scratch_ = xattr_scratch();
        if (scratch_ == nullptr)
            GTEST_SKIP() << NO_XATTR_SCRATCH;
        dir = scratch_->path();
    }

    // A file with a user attribute and an ACL entry for another user, and
    // a directory with a default ACL, in src/.
    void make_tree()
    {
        // chmod has to come before setfacl: once a file has an ACL mask, chmod's group bits change
        // the mask instead of the group entry. Here 640 gives group::r--, and setfacl then works
        // out the mask as rw- from r-- and nobody's rw-.
        must(dir, "mkdir src && cd src && echo data > f && chmod 640 f"
                  " && setfattr -n user.note -v 'hello there' f"
                  " && setfacl -m u:nobody:rw f"
                  " && mkdir d && setfacl -d -m u:nobody:rx d");
    }

    // What getfattr and getfacl say of the tree below `root`.
    std::string attributes(const std::string &root)
    {
        // --only-values prints no line feed, so echo ends the line. For getfacl, -c drops the
        // header with file and owner names and -n prints numeric ids, which leaves text that can
        // be compared between trees.
        RunResult r = sh_in(root, "getfattr -h -n user.note --only-values f; echo;"
                                  " getfacl -cpn f d");
        return r.out;
    }

    std::string dir;

private:
    // Held by the fixture so that the scratch directory object lives as long as the test that uses
    // its path.
    std::unique_ptr<TempDir> scratch_;
};

// The text follows from make_tree: user 65534 is nobody, and the default mask r-x is the union of
// nobody's r-x and the group's r-x. The entries of d assume a umask of 022, where mkdir gives
// 0755. getfacl ends each file's entries with an empty line.
constexpr const char *expected_attributes = "hello there\n"
                                            "user::rw-\n"
                                            "user:65534:rw-\n"
                                            "group::r--\n"
                                            "mask::rw-\n"
                                            "other::---\n"
                                            "\n"
                                            "user::rwx\n"
                                            "group::r-x\n"
                                            "other::r-x\n"
                                            "default:user::rwx\n"
                                            "default:user:65534:r-x\n"
                                            "default:group::r-x\n"
                                            "default:mask::r-x\n"
                                            "default:other::r-x\n"
                                            "\n";

TEST_F(XattrsAcls, GnuTarArchiveExtractsWithBoth)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "default restore of ACLs and attributes is root's";
    make_tree();
    must(dir, "cd src && tar --xattrs --acls --format=pax -cf ../gnu.tar f d");
    must(dir, "mkdir out");
    // No option asks for attributes or ACLs here; as root they are restored by default.
    RunResult x = ravtape({"-xf", dir + "/gnu.tar"}, run_in(dir + "/out"));
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(attributes(dir + "/out"), expected_attributes);
    // Checking the source as well shows that the expected text describes the tree that was
    // archived.
    EXPECT_EQ(attributes(dir + "/src"), expected_attributes);
}

TEST_F(XattrsAcls, OurArchiveExtractsWithGnuTar)
{
    make_tree();
    RunResult c = ravtape({"-cf", dir + "/ours.tar", "f", "d"}, run_in(dir + "/src"));
    ASSERT_EQ(c.status, 0) << c.err;
    must(dir, "mkdir out && cd out && tar --xattrs --acls -xf ../ours.tar");
    EXPECT_EQ(attributes(dir + "/out"), expected_attributes);
}

// Restoring as an unprivileged user: nothing but the mode unless asked for;
// --xattrs and --acls (or -p) ask.
TEST_F(XattrsAcls, UnprivilegedRestoreOnlyWhenAsked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as nobody";
    make_tree();
    RunResult c = ravtape({"-cf", dir + "/a.tar", "f", "d"}, run_in(dir + "/src"));
    ASSERT_EQ(c.status, 0) << c.err;
    // Each row gives the options and whether the note and nobody's ACL entry must then be present.
    // In the last, -p asks for both and --no-acls takes one back.
    const struct {
        std::vector<std::string> options;
        bool xattr, acl;
    } cases[] = {
        {{}, false, false},
        {{"--xattrs"}, true, false},
        {{"--acls"}, false, true},
        {{"-p", "--no-acls"}, true, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string out = dir + "/out" + std::to_string(n++);
        // The directory belongs to nobody because the extraction below runs without privilege and
        // must create files in it.
        must(dir, "mkdir " + q(out) + " && chown nobody " + q(out));
        std::vector<std::string> args = {"-xf", dir + "/a.tar"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunOptions o = run_in(out);
        o.unprivileged = true;
        RunResult x = ravtape(args, o);
        EXPECT_EQ(x.status, 0) << x.err;
        RunResult note = sh_in(out, "getfattr -n user.note --only-values f");
        // When the attribute is missing, getfattr prints nothing on standard output, so the
        // comparison is false, as the rows without it expect.
        EXPECT_EQ(note.out == "hello there", c.xattr) << note.out << note.err;
        RunResult acl = sh_in(out, "getfacl -cpn f");
        EXPECT_EQ(acl.out.find("user:65534:rw-") != std::string::npos, c.acl) << acl.out;
    }
}

TEST_F(XattrsAcls, CreateOptionsLeaveOutWhatTheyName)
{
    make_tree();
    must(dir, "cd src && setfattr -n user.other -v x f");
    // The columns say which records the archive must hold. For example, user.o* matches user.other
    // but not user.note, while an include pattern drops every attribute it does not match; neither
    // touches the ACL.
    const struct {
        std::vector<std::string> options;
        bool note, other, acl;
    } cases[] = {
        {{}, true, true, true},
        {{"--no-xattrs"}, false, false, true},
        {{"--no-acls"}, true, true, false},
        {{"--xattrs-exclude=user.o*"}, true, false, true},
        {{"--xattrs-include=user.other"}, false, true, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string archive = dir + "/c" + std::to_string(n++) + ".tar";
        std::vector<std::string> args = {"-cf", archive};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("f");
        RunResult r = ravtape(args, run_in(dir + "/src"));
        ASSERT_EQ(r.status, 0) << r.err;
        // The archive is not compressed, so the keywords of the pax records can be found in its
        // raw bytes.
        const std::string records = read_file(archive);
        // Names the failing case by its first option; in the row without options this element is
        // the operand f, so the index is valid there too.
        SCOPED_TRACE(args[2]);
        EXPECT_EQ(records.find("SCHILY.xattr.user.note=") != std::string::npos, c.note);
        EXPECT_EQ(records.find("SCHILY.xattr.user.other=") != std::string::npos, c.other);
        EXPECT_EQ(records.find("SCHILY.acl.access=") != std::string::npos, c.acl);
        // The attributes that hold the ACLs are never archived as such.
        EXPECT_EQ(records.find("posix_acl"), std::string::npos);
    }
}

// An archive may carry file capabilities and trusted data; root restores
// them only when an option names them.
TEST_F(XattrsAcls, PrivilegedNamespacesNeedNaming)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "trusted.* and security.* need root";
    must(dir, "mkdir src && cd src && echo x > f && setfattr -n trusted.x -v secret f"
              " && setfattr -n security.capability"
              " -v 0x0100000200200000000000000000000000000000 f"
              " && tar --xattrs --xattrs-include='*' --format=pax -cf ../caps.tar f");
    // Makes sure the archive really carries the capability; otherwise the rows expecting nothing
    // restored would pass for the wrong reason.
    ASSERT_NE(read_file(dir + "/caps.tar").find("SCHILY.xattr.security.capability="),
              std::string::npos);
    const struct {
        std::vector<std::string> options;
        bool set;
    } cases[] = {
        {{}, false},
        {{"--xattrs"}, false},
        {{"--xattrs-include=trusted.*", "--xattrs-include=security.*"}, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string out = dir + "/out" + std::to_string(n++);
        must(dir, "mkdir " + q(out));
        std::vector<std::string> args = {"-xf", dir + "/caps.tar"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult x = ravtape(args, run_in(out));
        EXPECT_EQ(x.status, 0) << x.err;
        // getfattr shows only user.* unless told otherwise; -m - selects every namespace. In hex,
        // "secret" reads 736563726574, the value looked for below.
        RunResult got = sh_in(out, "getfattr -d -m - -e hex f");
        EXPECT_EQ(got.out.find("trusted.x=0x736563726574") != std::string::npos, c.set) << got.out;
        EXPECT_EQ(got.out.find("security.capability=0x01000002002") != std::string::npos, c.set)
            << got.out;
    }
}

// GNU tar knows no device-number keyword: the numbers of every Linux device
// (12-bit majors, 20-bit minors) go in the header, where it reads them.
TEST_F(XattrsAcls, GnuTarReadsDeviceNumbersWithoutWarnings)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mknod needs root";
    // The largest numbers of each width: 2^12 - 1 = 4095 and 2^20 - 1 = 1048575. The latter is
    // 3777777 in octal, seven digits, which still fits a tar header's device field.
    must(dir, "mkdir src && mknod src/dev c 4095 1048575");
    RunResult c = ravtape({"-cf", dir + "/dev.tar", "--format=pax", "dev"}, run_in(dir + "/src"));
    ASSERT_EQ(c.status, 0) << c.err;
    RunResult t = sh_in(dir, "tar -tvf dev.tar");
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("4095,1048575"), std::string::npos) << t.out;
    // GNU tar names an unknown keyword in its warning, so devm would show up here if the numbers
    // had been written as extended records.
    EXPECT_EQ(t.err.find("devm"), std::string::npos) << t.err;
}

// A file system that refuses attributes (ramfs, in a mount namespace of its
// own) is reported once for the run, not once per file.
TEST_F(XattrsAcls, RefusingFileSystemWarnsOncePerRun)
{
    if (geteuid() != 0 || !have_tool("unshare"))
        GTEST_SKIP() << "needs root and unshare to mount a ramfs";
    // Three files, each with the attribute, so that a warning for each file would be counted as 3,
    // not 1.
    must(dir, "mkdir src && cd src && for i in 1 2 3; do echo $i > f$i;"
              " setfattr -n user.n -v $i f$i; done");
    RunResult c = ravtape({"-cf", dir + "/a.tar", "f1", "f2", "f3"}, run_in(dir + "/src"));
    ASSERT_EQ(c.status, 0) << c.err;
    must(dir, "mkdir ram");
    // The mount is seen only inside this namespace and goes away with it. Status 77 is kept for a
    // failed mount, and ravtape's own status is printed because the shell exits with that of cat.
    RunResult x = sh_in(dir, "unshare -m sh -c 'mount -t ramfs none ram || exit 77; cd ram && " +
                                 q(RAVTAPE_PATH) + " -xf ../a.tar; echo status $?; cat f3'");
    if (x.status == 77)
        GTEST_SKIP() << "cannot mount a ramfs here: " << x.err;
    // The refused attribute makes ravtape exit with 1, yet the last file still has its contents:
    // the run went on to the end.
    EXPECT_EQ(x.out, "status 1\n3\n");
    EXPECT_EQ(occurrences(x.err, "Can't restore extended attribute user.n"), 1u) << x.err;
}

} // namespace
