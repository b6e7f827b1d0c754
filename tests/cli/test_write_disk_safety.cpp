// ravtape -x with its default disk-writer flags against a hostile archive:
// nothing outside the extraction directory is created, changed or followed;
// -P lets absolute names through as given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// Order matters here: the symbolic link l comes before l/victim, so by the time that name is
// reached l can already be on disk, pointing outside. The harmless ok comes last.
const char make_archive[] = R"PY(
import io, sys, tarfile
out, outside = sys.argv[1], sys.argv[2]
t = tarfile.open(out, "w", format=tarfile.USTAR_FORMAT)
def add(name, kind, target=None, data=b""):
    i = tarfile.TarInfo(name)
    i.mtime = 1000000000
    if kind == "l": i.type, i.linkname = tarfile.SYMTYPE, target
    elif kind == "h": i.type, i.linkname = tarfile.LNKTYPE, target
    else: i.size = len(data)
    t.addfile(i, io.BytesIO(data) if kind == "f" else None)
add("../outside/victim", "f", data=b"evil")
add("l", "l", outside)
add("l/victim", "f", data=b"evil")
add("h", "h", "l/victim")
add(outside + "/abs", "f", data=b"abs")
add("ok", "f", data=b"fine")
t.close()
)PY";

TEST(WriteDiskSafetyCli, HostileArchiveStaysInside)
{
    if (!have_tool("python3"))
        GTEST_SKIP() << "python3 not installed";
    TempDir tmp;
    const std::string outside = tmp / "outside";
    const std::string root = tmp / "root";
    // The victim's known content makes a write through either route visible: an overwrite would
    // leave "evil" in place of "original".
    ASSERT_EQ(sh("mkdir -p " + shell_quote(outside) + " " + shell_quote(root) + " && printf original > " +
                 shell_quote(outside + "/victim"))
                  .status,
              0);
    write_file(tmp / "make.py", make_archive);
    ASSERT_EQ(sh("python3 " + shell_quote(tmp / "make.py") + " " + shell_quote(tmp / "evil.tar") +
                 " " + shell_quote(outside))
                  .status,
              0);

    // root and outside are siblings, so from this working directory "../outside/victim" names the
    // real victim file.
    RunOptions in_root;
    in_root.cwd = root;
    RunResult r = ravtape({"-xf", tmp / "evil.tar"}, in_root);
    // Refused members make the exit status 1, but they must not end the run; the check of ok below
    // depends on that.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Path contains '..'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Cannot extract through symlink l"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(outside + "/victim"), "original");
    struct stat st;
    // This must come before the -P run, which creates this very file.
    EXPECT_NE(stat((outside + "/abs").c_str(), &st), 0) << "absolute member escaped";
    // The leading '/' was removed, so the member landed inside.
    EXPECT_EQ(read_file(root + outside + "/abs"), "abs");
    EXPECT_EQ(read_file(root + "/ok"), "fine");

    // -P: absolute names are used as they are.
    RunResult p = ravtape({"-xPf", tmp / "evil.tar", outside.substr(1) + "/abs", outside + "/abs"},
                          in_root);
    // The file was absent after the first run, so its content can only come from this one. The
    // member is named both without and with its leading slash.
    EXPECT_EQ(read_file(outside + "/abs"), "abs") << p.err;
    EXPECT_EQ(read_file(outside + "/victim"), "original");
}

} // namespace
