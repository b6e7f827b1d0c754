// Both programs on archives inside other layers: RPM packages that rpmbuild
// makes (gzip and xz payloads) and uuencoded archives are listed and
// extracted as the archives they carry; a package with a lying header fails.
#include <string>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

constexpr const char *SPEC = "Name: ravlotest\nVersion: 1.0\nRelease: 1\nSummary: test\n"
                             "License: MIT\nBuildArch: noarch\n%description\ntest\n%install\n"
                             "mkdir -p %{buildroot}/usr/share/ravlotest\n"
                             "seq 1 5000 > %{buildroot}/usr/share/ravlotest/numbers\n"
                             "%files\n/usr/share/ravlotest/numbers\n";

// Builds the package into `dir`/pkg.rpm with the payload compression named.
void build_rpm(const TempDir &dir, const std::string &payload)
{
    write_file(dir / "t.spec", SPEC);
    sh_ok("rpmbuild --quiet --define " + q("_topdir " + dir / "top") + " --define " +
          q("_binary_payload " + payload) + " -bb t.spec && cp top/RPMS/noarch/*.rpm pkg.rpm",
          run_in(dir.path()));
}

TEST(RpmUuArchives, RpmPackagesListAndExtract)
{
    for (const char *payload : {"w9.gzdio", "w6.xzdio"}) {
        SCOPED_TRACE(payload);
        TempDir dir;
        build_rpm(dir, payload);
        RunOptions in = run_in(dir.path());
        const std::string member = "./usr/share/ravlotest/numbers";

        RunResult t = ravtape({"-tf", "pkg.rpm"}, in);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, member + "\n");
        RunResult c = ravcopy({"-it"}, run_in(dir.path(), read_file(dir / "pkg.rpm")));
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.out, member + "\n");

        sh_ok("seq 1 5000 > want && mkdir x y && " + q(RAVTAPE_PATH) + " -xf pkg.rpm -C x && "
              "cmp want x/" + member + " && cd y && " + q(RAVCOPY_PATH) +
              " -id < ../pkg.rpm && cmp ../want " + member,
              in);
    }
}

TEST(RpmUuArchives, PackageWithALyingHeaderFails)
{
    TempDir dir;
    build_rpm(dir, "w9.gzdio");
    std::string rpm = read_file(dir / "pkg.rpm");
    // The signature's index count, right after the lead and the 8 bytes of
    // magic and reserved bytes, claims 2^28 entries (4 GiB).
    rpm.replace(96 + 8, 4, std::string("\x10\x00\x00\x00", 4));
    write_file(dir / "bad.rpm", rpm);
    RunResult t = ravtape({"-tf", "bad.rpm"}, run_in(dir.path()));
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.err.find("Truncated rpm file"), std::string::npos) << t.err;
    RunResult c = ravcopy({"-it"}, run_in(dir.path(), rpm));
    EXPECT_NE(c.status, 0);
    EXPECT_NE(c.err.find("Truncated rpm file"), std::string::npos) << c.err;
}

TEST(RpmUuArchives, UuencodedArchivesListAndExtract)
{
    TempDir dir;
    RunOptions in = run_in(dir.path());
    sh_ok("mkdir d && seq 1 3000 > d/numbers && head -c 5000 /dev/urandom > d/random && "
          "tar czf - d | uuencode d.tar.gz > tar.uu && "
          "find d | cpio -o -H newc 2>/dev/null | bzip2 | uuencode -m d.cpio.bz2 > cpio.b64",
          in);
    RunResult t = sh(q(RAVTAPE_PATH) + " -tf tar.uu | sort", in);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "d/\nd/numbers\nd/random\n");
    RunResult c = ravcopy({"-it"}, run_in(dir.path(), read_file(dir / "cpio.b64")));
    EXPECT_EQ(c.status, 0) << c.err;
    sh_ok("mkdir x y && " + q(RAVTAPE_PATH) + " -xf tar.uu -C x && diff -r d x/d && cd y && " +
              q(RAVCOPY_PATH) + " -id < ../cpio.b64 && diff -r ../d d",
          in);
}

} // namespace
