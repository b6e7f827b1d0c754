// The RPM stage: packages that rpmbuild makes here (gzip and xz payloads)
// unwrap to their cpio archive with every layer found by bidding; crafted
// packages for the filler between headers, lying counts and cut files; and
// the bid.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libravlo/ravlo_entry.h"
#include "read/filters/ravlo_rpm_layout.h"
#include "support/filter_drain.h"
#include "support/harness.h"

using namespace ravlo_test;

namespace {

namespace layout = ravlo_rpm_layout;

// Fills a zeroed lead with the magic, the major version and the type. The type is two bytes, most
// significant first, and the parameter sets the low one: lead(4, 1) is a version 4 lead of type 1
// whose high type byte stays 0.
std::string lead(unsigned char major = 3, unsigned char type = 0)
{
    std::string l(layout::LEAD_SIZE, '\0');
    for (size_t i = 0; i < sizeof layout::LEAD_MAGIC; i++)
        l[i] = static_cast<char>(layout::LEAD_MAGIC[i]);
    l[layout::LEAD_MAJOR_OFFSET] = static_cast<char>(major);
    l[layout::LEAD_TYPE_OFFSET + 1] = static_cast<char>(type);
    return l;
}

// Most significant byte first, as the counts in a header start are stored: 3 becomes 00 00 00 03.
std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    ravlo_be32enc(s.data(), v);
    return s;
}

// A header structure with the counts it claims and `body` after them.
std::string header(uint32_t count, uint32_t data_size, const std::string &body)
{
    // The explicit length takes exactly four bytes, whatever their values and whatever follows
    // them.
    std::string h(reinterpret_cast<const char *>(layout::HEADER_MAGIC), 4);
    // Magic, four zero bytes and the two counts make a start of 16 bytes. The counts are not
    // compared with the body, which lets a test claim more than is there.
    return h + std::string(4, '\0') + be32(count) + be32(data_size) + body;
}

// A header whose counts tell the truth about a body of index entries and
// data of those sizes.
std::string honest_header(uint32_t count, uint32_t data_size)
{
    // An index entry takes 16 bytes, so a count of 1 with 8 bytes of data gives a body of 24 bytes
    // and, with the start, a header of 40.
    return header(count, data_size, std::string(16 * count + data_size, 'h'));
}

struct Package {
    std::string bytes;
    std::string payload_file; // the file's content inside the payload
};

// A one-file package made by rpmbuild with the payload compression named.
Package rpmbuild(const TempDir &dir, const std::string &payload)
{
    // Only the file is listed under %files, not its directory, so the payload holds a single
    // entry. The shell's printf turns the \n into a newline, which makes the content 10 bytes
    // long.
    write_file(dir / "t.spec", "Name: ravlotest\nVersion: 1.0\nRelease: 1\nSummary: test\n"
                               "License: MIT\nBuildArch: noarch\n%description\ntest\n"
                               "%install\nmkdir -p %{buildroot}/usr/share/ravlotest\n"
                               "printf 'hello rpm\\n' > %{buildroot}/usr/share/ravlotest/hello.txt\n"
                               "%files\n/usr/share/ravlotest/hello.txt\n");
    // The package comes back through standard output, so rpmbuild has to stay quiet there or its
    // messages would precede the package bytes. The *.rpm pattern stands outside the quotes for
    // the shell to expand, and && keeps cat from running after a failed build.
    RunResult r = sh("rpmbuild --quiet --define " + shell_quote("_topdir " + dir / "top") +
                     " --define " + shell_quote("_binary_payload " + payload) + " -bb " +
                     shell_quote(dir / "t.spec") + " && cat " + shell_quote(dir.path()) +
                     "/top/RPMS/noarch/*.rpm");
    // A fatal ASSERT needs a function that returns void, so this one only records the failure, and
    // the caller's open then meets whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return {r.out, "hello rpm\n"};
}

TEST(ReadRpm, PackagesOfRpmbuildUnwrapToTheirCpioPayload)
{
    struct {
        const char *payload;
        const char *layer;
    } cases[] = {{"w9.gzdio", "gzip"}, {"w6.xzdio", "xz"}};
    for (const auto &c : cases) {
        TempDir dir;
        Package p = rpmbuild(dir, c.payload);
        // A read size of 1 hands the package over byte by byte, so each layer must gather its
        // headers from pieces.
        for (size_t read_size : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.payload) + " read size " + std::to_string(read_size));
            struct ravlo *a = ravlo_read_new();
            ravlo_read_support_compression_all(a);
            ravlo_read_support_format_all(a);
            ASSERT_EQ(ravlo_read_open_memory2(a, p.bytes.data(), p.bytes.size(), read_size),
                      RAVLO_OK)
                << ravlo_error_string(a);
            // The layer nearest the format comes first: the decompressor sits on top of the rpm
            // stage, which reads the raw file.
            EXPECT_EQ(chain_layers(a), (std::vector<std::string>{c.layer, "rpm"}));
            struct ravlo_entry *e = nullptr;
            ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << ravlo_error_string(a);
            // Only the format family is compared, so the test does not depend on which cpio
            // variant rpmbuild writes.
            EXPECT_EQ(ravlo_format(a) & RAVLO_FORMAT_BASE_MASK, RAVLO_FORMAT_CPIO);
            EXPECT_STREQ(ravlo_entry_pathname(e), "./usr/share/ravlotest/hello.txt");
            // Zero-filled and larger than the 10 bytes expected, so the content ends in a
            // terminator when it is turned into a string below.
            char data[64] = {};
            EXPECT_EQ(ravlo_read_data(a, data, sizeof data), 10);
            EXPECT_EQ(std::string(data), p.payload_file);
            EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF) << ravlo_error_string(a);
            ravlo_read_finish(a);
        }
    }
}

TEST(ReadRpm, CraftedPackages)
{
    // Longer than a header start, so the reader can examine 16 bytes here and find no header
    // magic; the "tiny" case takes the path where fewer are left.
    const std::string payload = "payload of the package, longer than sixteen bytes";
    const std::string signature = honest_header(1, 8); // 40 bytes, then 0 to 7 zeros
    // 16 + 3 * 16 + 21 = 85 bytes, no multiple of 8. The payload follows directly, so skipping
    // filler after this header would eat into it.
    const std::string main_header = honest_header(3, 21);
    struct {
        const char *what;
        std::string package;
        int status;
        std::string result; // the payload, or the error
    } cases[] = {
        {"filler between the headers",
         lead() + signature + std::string(8, '\0') + main_header + payload, RAVLO_OK, payload},
        {"no filler", lead() + signature + main_header + payload, RAVLO_OK, payload},
        {"source package with a version 4 lead", lead(4, 1) + signature + payload, RAVLO_OK,
         payload},
        {"payload shorter than a header start", lead() + signature + "tiny", RAVLO_OK, "tiny"},
        {"no header after the lead", lead() + payload, RAVLO_FATAL, "Unrecoginized rpm header"},
        {"lead cut", lead().substr(0, 50), RAVLO_FATAL,
         "Truncated rpm file: it ends before its payload"},
        {"header cut", lead() + signature + main_header.substr(0, 30), RAVLO_FATAL,
         "Truncated rpm file: it ends before its payload"},
        {"no payload", lead() + signature + std::string(4, '\0'), RAVLO_FATAL,
         "Truncated rpm file: it ends before its payload"},
        // 16 times this count is 2^32: in 32 bits the structure would seem
        // to be its 16-byte start alone, and the index read as payload.
        {"index count that wraps 32 bits",
         lead() + header(0x10000000, 0, std::string(64, 'i')) + payload, RAVLO_FATAL,
         "Truncated rpm file: it ends before its payload"},
        {"data size beyond the file", lead() + header(0, 0xFFFFFFFF, payload), RAVLO_FATAL,
         "Truncated rpm file: it ends before its payload"},
    };
    for (const auto &c : cases) {
        for (size_t read_size : {size_t{0}, size_t{1}, size_t{7}}) {
            SCOPED_TRACE(std::string(c.what) + " read size " + std::to_string(read_size));
            // Only the rpm stage is registered, so the payload comes out as it was put in and can
            // be compared byte for byte.
            Drained d = drain(c.package, read_size, ravlo_read_support_compression_rpm);
            EXPECT_EQ(d.status, c.status) << d.error;
            if (c.status == RAVLO_OK) {
                EXPECT_EQ(d.layers, std::vector<std::string>{"rpm"});
                EXPECT_EQ(d.bytes, c.result);
            } else {
                EXPECT_EQ(d.error, c.result);
            }
        }
    }
}

// Checks the exact score for accepted leads and 0 for the rest. Setting byte 6 gives type 256,
// whose low byte is 0: a bid that looked at the low byte alone would take it for a binary package.
TEST(ReadRpm, BidLooksAtTheLead)
{
    struct {
        const char *what;
        std::string input;
        int score;
    } cases[] = {
        {"binary package, version 3", lead(3, 0), 56},
        {"source package, version 4", lead(4, 1), 56},
        {"version 5", lead(5, 0), 0},
        {"type 2", lead(3, 2), 0},
        {"type above 255", [] { std::string l = lead(); l[6] = 1; return l; }(), 0},
        {"magic alone", lead().substr(0, 4), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bid_of(ravlo_read_support_compression_rpm, c.input), c.score);
    }
}

} // namespace
