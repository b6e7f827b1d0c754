// ravtape -a: archives created under names with each compression suffix
// come out compressed that way (as their own listing and the peer tool say),
// cpio, ar and shar suffixes give those formats, and what the options name
// outright wins over the name.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// The last line of a JSON listing: the archive's format and compression.
std::string archive_line(const std::string &archive)
{
    RunResult r = ravtape({"-tf", archive, "--json"});
    EXPECT_EQ(r.status, 0) << archive << "\n" << r.err;
    size_t last = r.out.rfind("{\"archive\"");
    return last == std::string::npos ? r.out : r.out.substr(last);
}

struct NamedCompression {
    const char *name;
    const char *compression; // as the listing names it
    const char *peer_test;   // a tool that tests such a file
};

} // namespace

TEST(AutoCompress, EverySuffixGivesItsCompression)
{
    TempDir dir;
    write_file(dir / "f", "some data\n");
    const NamedCompression cases[] = {
        {"a.tar.gz", "gzip", "gzip -t"},      {"a.tgz", "gzip", "gzip -t"},
        {"a.taz", "gzip", "gzip -t"},         {"a.tar.bz2", "bzip2", "bzip2 -t"},
        {"a.tbz", "bzip2", "bzip2 -t"},       {"a.tbz2", "bzip2", "bzip2 -t"},
        {"a.tz2", "bzip2", "bzip2 -t"},       {"a.tar.xz", "xz", "xz -t"},
        {"a.txz", "xz", "xz -t"},             {"a.tar.lzma", "lzma", "xz --format=lzma -t"},
        {"a.tlz", "lzma", "xz --format=lzma -t"}, {"a.tar.Z", "compress (.Z)", "gzip -t"},
        {"a.taZ", "compress (.Z)", "gzip -t"}, {"a.tar.zst", "zstd", "zstd -q -t"},
        {"a.tzst", "zstd", "zstd -q -t"},     {"a.tar.lz4", "lz4", "lz4 -q -t"},
        {"a.tar", "none", nullptr},           {"a.unknown", "none", nullptr},
    };
    for (const NamedCompression &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = ravtape({"-caf", c.name, "f"}, run_in(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(archive_line(dir / c.name),
                  std::string("{\"archive\":{\"format\":\"POSIX ustar format\",\"compression\":\"") +
                      c.compression + "\"}}\n");
        if (c.peer_test != nullptr) {
            std::string tool = std::string(c.peer_test).substr(0, std::string(c.peer_test).find(' '));
            if (have_tool(tool)) {
                EXPECT_EQ(sh(std::string(c.peer_test) + " " + shell_quote(dir / c.name)).status, 0);
            }
        }
    }
}

TEST(AutoCompress, FormatSuffixAndExplicitOptions)
{
    TempDir dir;
    write_file(dir / "f", "some data\n");
    auto create = [&](std::vector<std::string> args) {
        RunResult r = ravtape(args, run_in(dir.path()));
        EXPECT_EQ(r.status, 0) << r.err;
    };
    create({"--auto-compress", "-cf", "a.cpio.gz", "f"});
    EXPECT_EQ(archive_line(dir / "a.cpio.gz"),
              "{\"archive\":{\"format\":\"POSIX octet-oriented cpio\",\"compression\":\"gzip\"}}\n");
    // A member name longer than ar's 16-byte field must go in too.
    write_file(dir / "a-member-name-beyond-sixteen-bytes.o", "object\n");
    create({"-caf", "lib.a", "f", "a-member-name-beyond-sixteen-bytes.o"});
    EXPECT_EQ(archive_line(dir / "lib.a"),
              "{\"archive\":{\"format\":\"ar (BSD)\",\"compression\":\"none\"}}\n");
    if (have_tool("ar")) {
        EXPECT_EQ(sh("ar t " + shell_quote(dir / "lib.a")).out,
                  "f\na-member-name-beyond-sixteen-bytes.o\n");
    }
    create({"-caf", "s.shar.gz", "f"});
    EXPECT_TRUE(sh("gzip -dc " + shell_quote(dir / "s.shar.gz")).out.starts_with("#!/bin/sh\n"));
    // -j and --format name what they name; the suffix fills in the rest.
    create({"-cajf", "b.tar.gz", "f"});
    EXPECT_NE(archive_line(dir / "b.tar.gz").find("\"compression\":\"bzip2\""), std::string::npos);
    create({"-caf", "c.cpio.xz", "--format", "ustar", "f"});
    EXPECT_EQ(archive_line(dir / "c.cpio.xz"),
              "{\"archive\":{\"format\":\"POSIX ustar format\",\"compression\":\"xz\"}}\n");
    // Without -a the name means nothing.
    create({"-cf", "d.tar.gz", "f"});
    EXPECT_NE(archive_line(dir / "d.tar.gz").find("\"compression\":\"none\""), std::string::npos);
    // Reading detects the compression anyway; -a is accepted there.
    EXPECT_EQ(ravtape({"-taf", dir / "a.cpio.gz"}).out, "f\n");
}
