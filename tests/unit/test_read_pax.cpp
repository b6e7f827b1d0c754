// The tar reader's pax half: extended records and their precedence, names
// in UTF-8 and binary, times with fractions, attributes, Solaris ACLs, and
// every sparse variant, from GNU tar, python's tarfile and crafted bytes.
#include <gtest/gtest.h>

#include <clocale>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"
#include "support/entry_attributes.h"
#include "support/harness.h"
#include "support/tar_craft.h"

using namespace ravlo_test;

namespace {

// Owns one reader over an in-memory archive for the length of a test. The reader is given a
// pointer into bytes, so the string has to live in the object; the destructor body finishes the
// reader before the members are destroyed.
struct Handle {
    struct ravlo *a = ravlo_read_new();
    std::string bytes;
    // block goes unchanged to ravlo_read_open_memory2. Tests repeat archives with 0, 1 or 777 and
    // expect the same results from each, so a parser must not rely on a whole record or map
    // arriving at once.
    explicit Handle(std::string b, size_t block = 0) : bytes(std::move(b))
    {
        ravlo_read_support_format_all(a);
        ravlo_read_open_memory2(a, bytes.data(), bytes.size(), block);
    }
    ~Handle() { ravlo_read_finish(a); }
    int next(struct ravlo_entry **e) { return ravlo_read_next_header(a, e); }
    std::string error() { return ravlo_error_string(a); }
    // Collects the current member's contents until a read returns zero or less. An error ends the
    // loop just as the end of data does, so callers compare the returned string and don't learn
    // the status here.
    std::string data()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ravlo_read_data(a, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // The blocks as the format delivers them: offset and size.
    std::vector<std::pair<int64_t, size_t>> blocks(int *status, int64_t *end)
    {
        std::vector<std::pair<int64_t, size_t>> out;
        const void *b;
        size_t size;
        int64_t offset;
        int r;
        // A block that starts where the previous one ended is joined to it: 512 bytes at 0
        // followed by 100 at 512 become one entry {0, 612}. This keeps the result independent of
        // how the input was cut up. The call that ends the loop supplies both the status and the
        // final offset, which at the end of data the tests expect to be the file's full size,
        // trailing hole included.
        while ((r = ravlo_read_data_block(a, &b, &size, &offset)) == RAVLO_OK)
            if (!out.empty() && out.back().first + static_cast<int64_t>(out.back().second) == offset)
                out.back().second += size;
            else
                out.push_back({offset, size});
        *status = r;
        *end = offset;
        return out;
    }
};

// A pax entry: the 'x' header with the records, then a ustar header.
std::string pax_entry(const std::string &records, TarHeader h, const std::string &data = "")
{
    // The 'x' header has to come directly before the header it describes. Its size is taken from
    // the records, while h must already carry the size of data, because nothing here sets it.
    TarHeader x("PaxHeader/f", 'x', records.size());
    return x.record() + tar_body(records) + h.record() + tar_body(data);
}

// Switches the whole process to a UTF-8 locale for one scope. The name setlocale returns may be
// overwritten by a later call, so it is copied into saved, whose initializer runs before the
// constructor body changes the locale.
struct LocaleUtf8 {
    std::string saved = setlocale(LC_ALL, nullptr);
    LocaleUtf8() { setlocale(LC_ALL, "C.UTF-8"); }
    ~LocaleUtf8() { setlocale(LC_ALL, saved.c_str()); }
};

// ---- Records ---------------------------------------------------------------------------

TEST(PaxRecords, KeywordsOverrideTheUstarFields)
{
    // Values are picked to go beyond the ustar fields: a 205-byte path, and a uid above both seven
    // octal digits and a signed 32-bit integer. The unknown keywords and the attribute record with
    // no name must be passed over without a warning, since the header is expected to return
    // RAVLO_OK.
    std::string records = pax_record("path", "long/" + std::string(200, 'p')) +
                          pax_record("linkpath", "target") + pax_record("uid", "3000000000") +
                          pax_record("gid", "42") + pax_record("uname", "someone") +
                          pax_record("mtime", "1234567890.5") + pax_record("atime", "-1.5") +
                          pax_record("comment", "ignored") + pax_record("RAVLO.custom", "x") +
                          pax_record("LIBRAVLO.xattr.user%2Efoo", "YWJj") +
                          pax_record("LIBRAVLO.xattr.", "YWJj") + pax_record("ZORMIK.nlink", "3");
    // Type '2' is a symbolic link, so linkpath has to replace the link target set here and show up
    // through ravlo_entry_symlink.
    TarHeader h("short", '2');
    h.text(ravlo_tar::LINKNAME, "ustar-target");
    Handle rd(pax_entry(records, h) + tar_end(), 1);
    struct ravlo_entry *e;
    ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
    EXPECT_EQ(std::string(ravlo_entry_pathname(e)), "long/" + std::string(200, 'p'));
    EXPECT_STREQ(ravlo_entry_symlink(e), "target");
    EXPECT_EQ(ravlo_entry_uid(e), 3000000000u);
    EXPECT_EQ(ravlo_entry_gid(e), 42u);
    EXPECT_STREQ(ravlo_entry_uname(e), "someone");
    EXPECT_STREQ(ravlo_entry_gname(e), "group"); // from the ustar header
    EXPECT_EQ(ravlo_entry_mtime(e), 1234567890);
    EXPECT_EQ(ravlo_entry_mtime_nsec(e), 500000000);
    // 1.5 seconds before the epoch.
    EXPECT_EQ(ravlo_entry_atime(e), -2);
    // Nanoseconds count forward from the whole second, so -1.5 is stored as -2 seconds plus
    // 500000000 ns, not as -1 and a negative fraction.
    EXPECT_EQ(ravlo_entry_atime_nsec(e), 500000000);
    EXPECT_EQ(ravlo_entry_nlink(e), 3u);
    // Two attribute records went in, but the one whose name is empty after the prefix yields no
    // attribute.
    ASSERT_EQ(ravlo_entry_xattr_count(e), 1);
    ravlo_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    ASSERT_EQ(ravlo_entry_xattr_next(e, &name, &value, &size), RAVLO_OK);
    // "%2E" in the keyword decodes to a dot, and the value "YWJj" is base64 for "abc".
    EXPECT_STREQ(name, "user.foo");
    EXPECT_EQ(std::string(static_cast<const char *>(value), size), "abc");
    EXPECT_STREQ(ravlo_format_name(rd.a), "POSIX pax interchange format");
}

TEST(PaxRecords, MalformedRecordsWarnAndKeepEarlierEffects)
{
    // A record is "length key=value\n", and the length counts its own digits, the space and the
    // newline. "20 path=abc/def.txt\n" is 3 + 5 + 11 + 1 = 20 bytes, so 21 runs past the body and
    // 19 stops short of the newline. The "missing =" and "key starts with =" rows have correct
    // lengths (12 and 8), so they reach the checks on the key. The 1MB row is refused on its
    // stated length, though its body is tiny.
    struct Case {
        const char *what;
        std::string records;
        int status;
        const char *error;
    } cases[] = {
        {"length too long", "21 path=abc/def.txt\n", RAVLO_WARN,
         "Ignoring malformed pax extended attribute"},
        {"length too short", "19 path=abc/def.txt\n", RAVLO_WARN,
         "Ignoring malformed pax extended attribute"},
        {"length zero", "0 path=x\n", RAVLO_WARN, "Ignoring malformed pax extended attribute"},
        {"not a number", "2x path=abc\n", RAVLO_WARN, "Ignoring malformed pax extended attributes"},
        {"missing =", "12 pathabcd\n", RAVLO_WARN, "Invalid pax extended attributes"},
        {"over 1MB", "1000000 path=x\n", RAVLO_WARN, "Rejecting pax extended attribute > 1MB"},
        {"key starts with =", "8 =abcd\n", RAVLO_FATAL, "Invalid pax extended attribute"},
        {"negative size", pax_record("size", "-5"), RAVLO_FATAL,
         "Invalid size in pax extended header"},
    };
    for (const Case &c : cases) {
        // A good record goes first, so the test can tell whether work done before the bad record
        // is kept.
        std::string records = pax_record("mtime", "77") + c.records;
        Handle rd(pax_entry(records, TarHeader("plain")) + tar_end());
        struct ravlo_entry *e;
        EXPECT_EQ(rd.next(&e), c.status) << c.what;
        EXPECT_EQ(rd.error(), c.error) << c.what;
        // After a warning the entry is still usable: mtime comes from the earlier record, the name
        // from the ustar header, and the reader goes on to the end of the archive. After a fatal
        // status the entry is not looked at.
        if (c.status == RAVLO_WARN) {
            EXPECT_EQ(ravlo_entry_mtime(e), 77) << c.what;
            EXPECT_STREQ(ravlo_entry_pathname(e), "plain") << c.what;
            EXPECT_EQ(rd.next(&e), RAVLO_EOF) << c.what;
        }
    }
    // The exact length is fine.
    Handle rd(pax_entry("20 path=abc/def.txt\n", TarHeader("plain")) + tar_end());
    struct ravlo_entry *e;
    ASSERT_EQ(rd.next(&e), RAVLO_OK);
    EXPECT_STREQ(ravlo_entry_pathname(e), "abc/def.txt");
}

// A number or time that does not parse is a malformed record: the entry
// keeps what its ustar header says, the records around it still apply, and
// the header comes back with a warning.
TEST(PaxRecords, MalformedNumbersWarnAndKeepTheHeaderValues)
{
    // Covers trailing characters, no digits, a lone sign, a value too large for 64 bits, an inner
    // space and junk after a fraction. A size of "10k" belongs here with a warning, whereas a size
    // of "-5", which does parse as a number, is fatal in the test above.
    const char *cases[][2] = {
        {"uid", "12abc"},       {"uid", "abc"},
        {"uid", "-"},           {"uid", "99999999999999999999999"},
        {"gid", "4 2"},         {"mtime", "1234567890.5x"},
        {"mtime", "later"},     {"size", "10k"},
        {"ZORMIK.nlink", "3x"},
    };
    for (const auto &c : cases) {
        std::string key = c[0];
        // The bad record sits between two good ones, so uname shows that earlier records count and
        // gname that parsing goes on afterwards.
        std::string records = pax_record("uname", "before") + pax_record(key, c[1]) +
                              pax_record("gname", "after");
        // The header says three bytes. If "10k" were taken as 10, the contents would not be "abc"
        // and the next header would be looked for in the wrong place.
        Handle rd(pax_entry(records, TarHeader("plain", '0', 3), "abc") + tar_end(), 1);
        struct ravlo_entry *e;
        ASSERT_EQ(rd.next(&e), RAVLO_WARN) << key << "=" << c[1];
        EXPECT_EQ(rd.error(), "Ignoring malformed value of pax extended attribute " + key);
        EXPECT_EQ(ravlo_errno(rd.a), RAVLO_ERRNO_FILE_FORMAT);
        // The checks from here on expect the values TarHeader fills in by default: 1000 for both
        // ids and 1700000000 for the time.
        EXPECT_EQ(ravlo_entry_uid(e), 1000u) << key;
        EXPECT_EQ(ravlo_entry_gid(e), 1000u) << key;
        EXPECT_EQ(ravlo_entry_mtime(e), 1700000000) << key;
        EXPECT_EQ(ravlo_entry_mtime_nsec(e), 0) << key;
        // A ustar header has no link count, so a rejected nlink record leaves the entry at 0.
        EXPECT_EQ(ravlo_entry_nlink(e), 0u) << key;
        EXPECT_STREQ(ravlo_entry_uname(e), "before") << key;
        EXPECT_STREQ(ravlo_entry_gname(e), "after") << key;
        EXPECT_EQ(rd.data(), "abc") << key;
        EXPECT_EQ(rd.next(&e), RAVLO_EOF) << key;
    }
}

TEST(PaxRecords, BinaryAndUtf8Names)
{
    LocaleUtf8 utf8;
    // The bytes 0xff and 0xfe can't occur in valid UTF-8, so this name survives only if it is not
    // converted.
    std::string bad = "bin\xff\xfe";
    {
        // With hdrcharset=BINARY the path is taken as raw bytes, so the same name that fails below
        // comes through unchanged and without a warning.
        Handle rd(pax_entry(pax_record("hdrcharset", "BINARY") + pax_record("path", bad),
                            TarHeader("x")) + tar_end());
        struct ravlo_entry *e;
        ASSERT_EQ(rd.next(&e), RAVLO_OK);
        EXPECT_EQ(std::string(ravlo_entry_pathname(e)), bad);
    }
    {
        // Without hdrcharset the path is treated as UTF-8, and the failed conversion gives a
        // warning, not a fatal error.
        Handle rd(pax_entry(pax_record("path", bad), TarHeader("x")) + tar_end());
        struct ravlo_entry *e;
        EXPECT_EQ(rd.next(&e), RAVLO_WARN);
        EXPECT_EQ(rd.error(), "Pathname in pax header can't be converted to current locale.");
        EXPECT_EQ(ravlo_errno(rd.a), RAVLO_ERRNO_FILE_FORMAT);
    }
}

// What our reader and python's tarfile make of the same archive: name,
// owner name, uid and mtime of each member.
std::vector<std::string> listed_by_us(const std::string &bytes)
{
    std::vector<std::string> out;
    Handle rd(bytes, 1);
    struct ravlo_entry *e;
    int r;
    // Anything but RAVLO_OK ends the listing. A warning therefore fails the check after the loop
    // too, so archives passed here must read without one.
    while ((r = rd.next(&e)) == RAVLO_OK)
        out.push_back(std::string(ravlo_entry_pathname(e)) + " " + ravlo_entry_uname(e) + " " +
                      std::to_string(ravlo_entry_uid(e)) + " " +
                      std::to_string(ravlo_entry_mtime(e)));
    EXPECT_EQ(r, RAVLO_EOF) << rd.error();
    return out;
}

// Prints the same four fields in the same order as listed_by_us, so one expected vector serves
// both readers. The archive goes through a temporary file because the script opens it by path, and
// int() drops the fraction that ravlo_entry_mtime leaves out as well.
std::vector<std::string> listed_by_tarfile(const std::string &bytes)
{
    TempDir dir;
    write_file(dir / "a.tar", bytes);
    RunResult r = run({"python3", "-c", R"(
import sys, tarfile
for m in tarfile.open(sys.argv[1]):
    print(m.name, m.uname, m.uid, int(m.mtime))
)",
                       dir / "a.tar"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    // Cuts the output at newlines; print ends each line with one, so no member is lost at the end.
    for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(r.out.substr(start, nl - start));
    return out;
}

// Builds a 'g' (global) or 'x' (next member) header plus its records. Unlike pax_entry it adds no
// member, so headers can be stacked in any order.
std::string pax_header(char type, const std::string &records)
{
    return TarHeader(type == 'g' ? "GlobalHead" : "PaxHeader/f", type, records.size()).record() +
           tar_body(records);
}

// Global keywords apply to every following member until a later global
// header changes them; a member's own extended header wins over them.
// Python's tarfile reads the same archive the same way.
TEST(PaxRecords, GlobalHeadersApplyUntilChanged)
{
    // f1 takes both global values. f2's own header replaces uname but still leaves it the global
    // mtime 111. The second global header names only uname, so f3 sees "changed" and still 111:
    // global headers add to each other and do not start afresh.
    std::string bytes =
        pax_header('g', pax_record("uname", "global") + pax_record("mtime", "111")) +
        TarHeader("f1").record() + pax_header('x', pax_record("uname", "own")) +
        TarHeader("f2").record() + pax_header('g', pax_record("uname", "changed")) +
        TarHeader("f3").record() + tar_end();
    const std::vector<std::string> expected = {"f1 global 1000 111", "f2 own 1000 111",
                                               "f3 changed 1000 111"};
    EXPECT_EQ(listed_by_us(bytes), expected);
    // The comparison with Python is optional; the check of our own reader has already run either
    // way.
    if (have_tool("python3")) {
        EXPECT_EQ(listed_by_tarfile(bytes), expected);
    }

    // An empty value takes a keyword away (a global one, or what an earlier
    // record said), so the member's header field stands.
    bytes = pax_header('g', pax_record("uname", "global") + pax_record("mtime", "111")) +
            pax_header('g', pax_record("mtime", "")) + TarHeader("f4").record() +
            pax_header('x', pax_record("uname", "")) + TarHeader("f5").record() + tar_end();
    // The empty global mtime cancels 111, so both members show the header's 1700000000. f4 still
    // gets the global uname, while f5's own empty uname hides it for that member and the header's
    // "user" shows through.
    EXPECT_EQ(listed_by_us(bytes),
              (std::vector<std::string>{"f4 global 1000 1700000000", "f5 user 1000 1700000000"}));
}

// Extended headers in a row describe one member: their keywords merge, the
// later one winning, and no member comes of the headers themselves. GNU tar
// reads them too, and takes the keywords of the last one.
TEST(PaxRecords, ConsecutiveExtendedHeadersMerge)
{
    // Header number i sets uid 100 + i, so two headers end at 101 and forty at 139. Only the first
    // sets uname, so finding "first" on the member proves that the headers merge and the last does
    // not simply replace the others.
    for (int count : {2, 40}) {
        SCOPED_TRACE(count);
        std::string bytes;
        for (int i = 0; i < count; ++i)
            bytes += pax_header('x', pax_record("uid", std::to_string(100 + i)) +
                                         (i == 0 ? pax_record("uname", "first") : ""));
        // The second member has no extended header. Its default owner and uid show that the merged
        // keywords end with the member they describe.
        bytes += TarHeader("member").record() + TarHeader("next").record() + tar_end();
        const std::string last_uid = std::to_string(100 + count - 1);
        EXPECT_EQ(listed_by_us(bytes),
                  (std::vector<std::string>{"member first " + last_uid + " 1700000000",
                                            "next user 1000 1700000000"}));
        if (!have_tool("tar"))
            continue;
        TempDir dir;
        write_file(dir / "a.tar", bytes);
        // Only the uid and the names are compared, because GNU tar would not keep the uname of the
        // first header. With --numeric-owner the owner column prints as "139/1000", so the check
        // does not depend on the machine's accounts.
        RunResult r = run({"tar", "--numeric-owner", "-tvf", dir / "a.tar"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(" " + last_uid + "/1000 "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" member\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" next\n"), std::string::npos) << r.out;
    }
}

TEST(PaxRecords, PythonTarfileArchives)
{
    // The names are compared with UTF-8 literals in this source, so the reader has to convert them
    // in a UTF-8 locale.
    LocaleUtf8 utf8;
    TempDir dir;
    std::string archive = dir / "py.tar";
    // The ids are too large for seven octal digits (at most 2097151), and the non-ASCII names and
    // fractional times don't fit plain ustar fields either, so tarfile has to write pax records
    // for them.
    std::string script = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:
    ti = tarfile.TarInfo('ünïcödé/日本語.txt')
    data = b'payload\n' * 100
    ti.size = len(data); ti.uid = 3000000000; ti.gid = 2500000000
    ti.uname = 'jörg'; ti.mtime = 1234567890.25
    ti.pax_headers = {'RAVLO.custom': 'ignored', 'comment': 'hi'}
    t.addfile(ti, io.BytesIO(data))
    big = tarfile.TarInfo('big')
    big.size = 0; big.mtime = -86400.5
    t.addfile(big)
)";
    ASSERT_EQ(run({"python3", "-c", script, archive}).status, 0);
    Handle rd(read_file(archive));
    struct ravlo_entry *e;
    ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
    EXPECT_STREQ(ravlo_entry_pathname(e), "ünïcödé/日本語.txt");
    EXPECT_EQ(ravlo_entry_uid(e), 3000000000u);
    EXPECT_EQ(ravlo_entry_gid(e), 2500000000u);
    EXPECT_STREQ(ravlo_entry_uname(e), "jörg");
    EXPECT_EQ(ravlo_entry_mtime(e), 1234567890);
    EXPECT_EQ(ravlo_entry_mtime_nsec(e), 250000000);
    // Builds the same 800 bytes as the script's payload: 8 bytes repeated 100 times.
    EXPECT_EQ(rd.data(), [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "payload\n";
        return s;
    }());
    ASSERT_EQ(rd.next(&e), RAVLO_OK);
    // -86400.5 rounds down to -86401 seconds, with 500000000 ns added back.
    EXPECT_EQ(ravlo_entry_mtime(e), -86401);
    EXPECT_EQ(ravlo_entry_mtime_nsec(e), 500000000);
    EXPECT_EQ(rd.next(&e), RAVLO_EOF);
}

// ---- Vendor keywords and attributes ----------------------------------------------------

// The spelling real archives use and the one of this system's first
// versions mean the same.
class VendorKeywords : public ::testing::TestWithParam<const char *> {};

TEST_P(VendorKeywords, FillTheEntry)
{
    const std::string v = GetParam();
    // The parameter is the keyword prefix, dot included. The inode is 2^33 + 1 and would lose its
    // top bit in 32 bits; the minor number is above what seven octal digits hold. The access ACL
    // is separated by newlines and the default one by commas, and both must parse.
    std::string records =
        pax_record(v + "dev", "2049") + pax_record(v + "ino", "8589934593") +
        pax_record(v + "nlink", "3") + pax_record(v + "devmajor", "4095") +
        pax_record(v + "devminor", "3000000") + pax_record(v + "realsize", "16384") +
        pax_record(v + "acl.access", "user::rw-\nuser:bob:r--:1001\ngroup::r--\nmask::r--\nother::---\n") +
        pax_record(v + "acl.default", "user::rwx,group::r-x,other::---");
    // Type '3' is a character device, the kind of entry for which the major and minor numbers have
    // a meaning.
    Handle rd(pax_entry(records, TarHeader("dev", '3')) + tar_end(), 1);
    struct ravlo_entry *e;
    ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
    EXPECT_EQ(ravlo_entry_dev(e), 2049u);
    EXPECT_EQ(ravlo_entry_ino64(e), 8589934593);
    EXPECT_EQ(ravlo_entry_nlink(e), 3u);
    EXPECT_EQ(ravlo_entry_rdevmajor(e), 4095u);
    EXPECT_EQ(ravlo_entry_rdevminor(e), 3000000u);
    // The size comes from the realsize record; the member itself stores no data.
    EXPECT_EQ(ravlo_entry_size(e), 16384);
    // The access ACL also sets the permission bits: user rw- is 6, group r-- is 4 and other --- is
    // 0, giving 0640.
    EXPECT_EQ(ravlo_entry_mode(e) & 0777, 0640u);
    // The text lists the three base entries first and then the named user and the mask, so it
    // differs from the order in the record. The 1001 after the permissions is the numeric id of
    // the named user.
    EXPECT_EQ(entry_acl_text(e, RAVLO_ACL_TYPE_ACCESS),
              "user::rw-,group::r--,other::---,user:bob:r--:1001,mask::r--");
    EXPECT_EQ(entry_acl_text(e, RAVLO_ACL_TYPE_DEFAULT), "user::rwx,group::r-x,other::---");
}

// Test names may hold only letters, digits and underscores, so the first six characters are used,
// which drops the dot of either prefix.
INSTANTIATE_TEST_SUITE_P(Spellings, VendorKeywords, ::testing::Values("SCHILY.", "ZORMIK."),
                         [](const auto &info) { return std::string(info.param).substr(0, 6); });

// GNU tar's attribute records: the raw value (any bytes, or none: an empty
// value is a value here, not an unset), "%" and "=" of the name escaped;
// star's are raw, so another "%XX" stays as it is.
TEST(PaxRecords, SchilyXattrs)
{
    // The length is given because the value starts with a zero byte. It also holds a newline and
    // "=", so the reader must find the value's end from the record length and split the record at
    // its first "=".
    const std::string binary("\0\1\n=\xff", 5);
    // "%3D" and "%25" decode to "=" and "%", giving "user.a=b%c", while "%41" must not turn into
    // "A". The record without a name is dropped and causes no warning.
    std::string records = pax_record("SCHILY.xattr.user.bin", binary) +
                          pax_record("SCHILY.xattr.user.a%3Db%25c", "x") +
                          pax_record("SCHILY.xattr.user.star%41", "y") +
                          pax_record("SCHILY.xattr.", "no name") +
                          pax_record("SCHILY.xattr.user.empty", "") +
                          pax_record("SCHILY.xattr.security.capability", std::string("\1\0\0\2", 4));
    Handle rd(pax_entry(records, TarHeader("f")) + tar_end(), 1);
    struct ravlo_entry *e;
    ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
    // Attributes come back in reverse of the record order, the last one added first.
    xattr_list expected = {
        {"security.capability", std::string("\1\0\0\2", 4)},
        {"user.empty", ""},
        {"user.star%41", "y"},
        {"user.a=b%c", "x"},
        {"user.bin", binary},
    };
    EXPECT_EQ(entry_xattrs(e), expected);
}

// Our archives name each attribute in both forms: the entry gets each once,
// from our form, and only from the other form when ours is absent.
TEST(PaxRecords, BothAttributeFormsGiveEachAttributeOnce)
{
    const std::string theirs = pax_record("SCHILY.xattr.user.a", "raw");
    // The raw form comes first and still loses, so precedence does not depend on order. The choice
    // is made for the whole member: user.b has no record in our form, yet it is dropped because
    // our form is present for user.a. The value is base64 for "ours" without its padding.
    std::string records = theirs + pax_record("LIBRAVLO.xattr.user.a", "b3Vycw") + // "ours"
                          pax_record("SCHILY.xattr.user.b", "b");
    // The second member carries the raw form alone, so there it is used. This also shows that the
    // decision made for the first member is not carried over.
    Handle rd(pax_entry(records, TarHeader("f")) + pax_entry(theirs, TarHeader("g")) + tar_end(),
              1);
    struct ravlo_entry *e;
    ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
    EXPECT_EQ(entry_xattrs(e), (xattr_list{{"user.a", "ours"}}));
    ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
    EXPECT_EQ(entry_xattrs(e), (xattr_list{{"user.a", "raw"}}));
}

TEST(PaxRecords, GnuTarXattrsAndAcls)
{
    if (!have_tool("tar") || !have_tool("setfattr") || !have_tool("setfacl"))
        GTEST_SKIP() << "needs GNU tar, setfattr and setfacl";
    TempDir dir;
    // The steps are chained with &&, so a file system without user attributes or ACLs makes the
    // command fail, and the test is then skipped, not failed.
    RunResult made = sh("cd " + shell_quote(dir.path()) +
                        " && echo hi > f && setfattr -n user.note -v 'a b' f"
                        " && setfacl -m u:0:rw f && tar --xattrs --acls --format=pax -cf a.tar f");
    if (made.status != 0)
        GTEST_SKIP() << "no user attributes or ACLs here: " << made.err;
    Handle rd(read_file(dir / "a.tar"), 1);
    struct ravlo_entry *e;
    ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
    std::vector<std::pair<std::string, std::string>> xattrs = entry_xattrs(e);
    ASSERT_FALSE(xattrs.empty());
    // Only the last attribute is checked, so others that the system puts on the file and that are
    // listed before it do no harm.
    EXPECT_EQ(xattrs.back(), (std::pair<std::string, std::string>{"user.note", "a b"}));
    // Adding a named user makes setfacl write a mask, here rw-, the union of the group and
    // named-user permissions. Uid 0 appears under its name, root.
    EXPECT_NE(entry_acl_text(e, RAVLO_ACL_TYPE_ACCESS).find(",user:root:rw-,mask::rw-"),
              std::string::npos)
        << entry_acl_text(e, RAVLO_ACL_TYPE_ACCESS);
}

TEST(SolarisAcl, AccessAclIsParsedAndBadBodiesWarn)
{
    // An 'A' header carries the ACL of the member that follows it, so the body goes first and the
    // plain file f comes after.
    auto acl_entry = [](const std::string &body) {
        TarHeader A("acl", 'A', body.size());
        return A.record() + tar_body(body) + TarHeader("f").record() + tar_end();
    };
    {
        // The body is a number, a zero byte and the ACL text. 1000003 means type 1000000 with
        // three entries, matching the three listed. The zero byte is appended separately because a
        // literal containing it would be cut there when converted to std::string.
        Handle rd(acl_entry(std::string("1000003") + '\0' + "user::rwx,group::r--,other::r--"));
        struct ravlo_entry *e;
        ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
        // The ACL's rwx, r-- and r-- become the mode 0744.
        EXPECT_EQ(ravlo_entry_mode(e) & 0777, 0744u);
        EXPECT_STREQ(ravlo_format_name(rd.a), "Solaris tar");
    }
    // Each body breaks one step of the parse: a bad digit, a known but unsupported type, an
    // unknown type, a number with nothing after it, and a count that is too large. All are
    // expected to warn, so a bad ACL does not stop the archive from being read.
    struct Case {
        std::string body;
        const char *error;
    } cases[] = {
        {std::string("10x0003") + '\0' + "user::rwx", "Malformed Solaris ACL attribute (invalid digit)"},
        {std::string("3000003") + '\0' + "x", "Solaris NFSv4 ACLs not supported"},
        {std::string("2000003") + '\0' + "x", "Malformed Solaris ACL attribute (unsupported type 2000003)"},
        {std::string("1000003"), "Malformed Solaris ACL attribute (body overflow)"},
        {std::string("1000000000"), "Malformed Solaris ACL attribute (count too large)"},
    };
    for (const Case &c : cases) {
        Handle rd(acl_entry(c.body));
        struct ravlo_entry *e;
        EXPECT_EQ(rd.next(&e), RAVLO_WARN) << c.error;
        EXPECT_EQ(rd.error(), c.error);
    }
}

// ---- Sparse files made by GNU tar ------------------------------------------------------------

class GnuSparse : public ::testing::TestWithParam<const char *> {};

TEST_P(GnuSparse, HolesStayHolesAndDataMatches)
{
    TempDir dir;
    std::string src = dir / "s";
    // Data at 0, 1 MiB, 5 MiB and 9 MiB in a 12 MiB file ending in a hole.
    std::string make = "set -e; f=" + shell_quote(src) + "; : > $f; "
                       "for o in 0 1024 5120 9216; do printf 'block at %s KiB' $o | "
                       "dd of=$f bs=1024 seek=$o conv=notrunc 2>/dev/null; done; "
                       "truncate -s 12M $f";
    ASSERT_EQ(sh(make).status, 0);
    std::string original = read_file(src);
    std::string archive = dir / "s.tar";
    std::string variant = GetParam();
    // "gnu" selects the old format, which keeps its map in header blocks; the other parameters are
    // versions of the pax sparse format and need --sparse-version.
    std::string flags = variant == "gnu" ? "--format=gnu --sparse"
                                         : "--format=pax --sparse --sparse-version=" + variant;
    RunResult r = sh("tar " + flags + " -cf " + archive + " -C " + dir.path() + " s");
    ASSERT_EQ(r.status, 0) << r.err;
    // Makes sure that tar really stored the file as sparse. With the 12 MiB written out in full,
    // the checks below would not exercise a sparse map.
    ASSERT_LT(read_file(archive).size(), 100000u);

    for (size_t block : {size_t{0}, size_t{1}, size_t{777}}) {
        Handle rd(read_file(archive), block);
        struct ravlo_entry *e;
        ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
        EXPECT_STREQ(ravlo_entry_pathname(e), "s");
        EXPECT_EQ(ravlo_entry_size(e), 12 << 20);
        int status;
        int64_t end;
        auto blocks = rd.blocks(&status, &end);
        EXPECT_EQ(status, RAVLO_EOF);
        // The last data lies at 9 MiB, so the trailing hole is visible only through the offset
        // reported at the end of data.
        EXPECT_EQ(end, 12 << 20);
        size_t stored = 0;
        for (auto &b : blocks) {
            stored += b.second;
            // Each delivered range must hold at least one nonzero byte of the original, so a range
            // lying wholly in a hole fails. The contents are compared later, through the
            // descriptor and through data().
            EXPECT_EQ(original.substr(static_cast<size_t>(b.first), b.second).find_first_not_of('\0') ==
                          std::string::npos,
                      false);
        }
        EXPECT_LT(stored, 100000u) << variant;
        EXPECT_EQ(rd.next(&e), RAVLO_EOF);
    }
    // Written out through a descriptor: the same bytes, few blocks on disk.
    Handle rd(read_file(archive));
    struct ravlo_entry *e;
    ASSERT_EQ(rd.next(&e), RAVLO_OK);
    std::string out = dir / "out";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ravlo_read_data_into_fd(rd.a, fd), RAVLO_OK);
    // A hole at the end need not cause any write, so the file is brought to its full size before
    // it is compared.
    ASSERT_EQ(ftruncate(fd, ravlo_entry_size(e)), 0);
    struct stat st;
    fstat(fd, &st);
    close(fd);
    EXPECT_EQ(read_file(out), original);
    // st_blocks counts units of 512 bytes. Four short pieces of data need far less than 1 MiB,
    // while holes written as zeros would take about 12 MiB.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    // And read with holes filled.
    Handle again(read_file(archive), 4096);
    ASSERT_EQ(again.next(&e), RAVLO_OK);
    // ravlo_read_data fills the gaps with zeros, so data() returns the complete 12 MiB including
    // the final hole.
    EXPECT_EQ(again.data(), original);
}

// No name generator is given, so the tests are numbered from 0; the dots in the versions would not
// be allowed in names.
INSTANTIATE_TEST_SUITE_P(Tar, GnuSparse, ::testing::Values("0.0", "0.1", "1.0", "gnu"));

// ---- Crafted sparse maps -------------------------------------------------------------------

TEST(SparseMaps, Pax10MapDeliversBlocksAtTheirOffsets)
{
    // A 1.0 map is stored in front of the data: the number of blocks, then an offset and a length
    // for each. Here 512 bytes go to 0 and 512 to 8192.
    std::string map = "2\n0\n512\n8192\n512\n";
    std::string data = tar_body(map) + std::string(512, 'A') + std::string(512, 'B');
    std::string records = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                          pax_record("GNU.sparse.name", "real") +
                          pax_record("GNU.sparse.realsize", "16384");
    // The header's size covers the padded map as well as the two data blocks, so the reader has to
    // take the map off before it hands out data. The placeholder path is replaced by
    // GNU.sparse.name.
    Handle rd(pax_entry(records, TarHeader("GNUSparseFile.0/real", '0', data.size()), data) +
              tar_end(), 1);
    struct ravlo_entry *e;
    ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
    EXPECT_STREQ(ravlo_entry_pathname(e), "real");
    EXPECT_EQ(ravlo_entry_size(e), 16384);
    int status;
    int64_t end;
    auto blocks = rd.blocks(&status, &end);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], (std::pair<int64_t, size_t>{0, 512}));
    EXPECT_EQ(blocks[1], (std::pair<int64_t, size_t>{8192, 512}));
    EXPECT_EQ(status, RAVLO_EOF);
    // The data ends at 8192 + 512 = 8704; the rest, up to the real size of 16384, is a hole.
    EXPECT_EQ(end, 16384);
}

TEST(SparseMaps, Pax00And01Maps)
{
    {
        // In the 0.0 form the map is a run of repeated offset and numbytes records. Here a
        // repeated keyword adds a block, not replacing the earlier value, and the order of the
        // records matters. The 200 stored bytes are split into 100 at 0 and 100 at 4096.
        std::string records = pax_record("GNU.sparse.size", "5000") +
                              pax_record("GNU.sparse.numblocks", "2") +
                              pax_record("GNU.sparse.offset", "0") +
                              pax_record("GNU.sparse.numbytes", "100") +
                              pax_record("GNU.sparse.offset", "4096") +
                              pax_record("GNU.sparse.numbytes", "100");
        Handle rd(pax_entry(records, TarHeader("s", '0', 200), std::string(200, 'x')) + tar_end());
        struct ravlo_entry *e;
        ASSERT_EQ(rd.next(&e), RAVLO_OK) << rd.error();
        int status;
        int64_t end;
        auto blocks = rd.blocks(&status, &end);
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(blocks[1].first, 4096);
        EXPECT_EQ(end, 5000);
    }
    {
        // The map has an odd count of numbers: 0,10 is a block and 20 is an offset without a
        // length. The leftover offset is accepted without a warning and yields no block.
        std::string records = pax_record("GNU.sparse.size", "100") +
                              pax_record("GNU.sparse.map", "0,10,20");
        Handle rd(pax_entry(records, TarHeader("s", '0', 10), std::string(10, 'x')) + tar_end());
        struct ravlo_entry *e;
        ASSERT_EQ(rd.next(&e), RAVLO_OK);
        int status;
        int64_t end;
        EXPECT_EQ(rd.blocks(&status, &end).size(), 1u);
    }
    {
        // A map that does not parse as numbers warns at the header, whereas the well-formed but
        // impossible maps in the next test are fatal.
        Handle rd(pax_entry(pax_record("GNU.sparse.map", "0,1x"), TarHeader("s")) + tar_end());
        struct ravlo_entry *e;
        EXPECT_EQ(rd.next(&e), RAVLO_WARN);
    }
}

TEST(SparseMaps, HostileMapsAreRefused)
{
    // The member stores 10 bytes whatever the map claims, so each case differs only in its map and
    // declared size.
    auto map01 = [](const std::string &map, const std::string &size) {
        return pax_entry(pax_record("GNU.sparse.size", size) + pax_record("GNU.sparse.map", map),
                         TarHeader("s", '0', 10), std::string(10, 'x')) +
               tar_end();
    };
    // stored is the size the header declares. The padded map is filled up with 'x' or cut to
    // exactly that length, which lets a case declare less data than its own map takes up.
    auto map10 = [](const std::string &map, size_t stored) {
        std::string records = pax_record("GNU.sparse.major", "1") +
                              pax_record("GNU.sparse.minor", "0") +
                              pax_record("GNU.sparse.realsize", "100000");
        std::string data = tar_body(map);
        data.resize(std::max(data.size(), stored), 'x');
        return pax_entry(records, TarHeader("s", '0', stored), data.substr(0, stored)) + tar_end();
    };
    TarHeader neg("s", 'S', 0);
    neg.gnu();
    // An octal field can't hold a negative number, so the offset of the first map slot is written
    // in base 256. The length and real size stay valid, leaving the offset as the reason for
    // refusal.
    neg.base256(ravlo_tar::sparse_offset_field(ravlo_tar::GNU_SPARSE.offset, 0), -512)
        .octal(ravlo_tar::sparse_length_field(ravlo_tar::GNU_SPARSE.offset, 0), 10)
        .octal(ravlo_tar::GNU_REALSIZE, 1000);
    // In the first two rows a block starts before the previous one ends: 0 after 100 + 10, and 5
    // after 0 + 10. The third ends at 995 + 10 = 1005 in a file of 1000. The overflow row adds 10
    // to the largest signed 64-bit value. In the 1.0 rows, a map padded to 512 does not fit into
    // 100 bytes, and a huge count is followed by no further lines.
    struct Case {
        const char *what;
        std::string bytes;
        const char *error;
    } cases[] = {
        {"out of order", map01("100,10,0,10", "1000"),
         "Invalid sparse map (blocks out of order or overlapping)"},
        {"overlapping", map01("0,10,5,10", "1000"), "Invalid sparse map (blocks out of order or overlapping)"},
        {"beyond the size", map01("0,10,995,10", "1000"), "Sparse block beyond the end of the file"},
        {"offset + length overflows", map01("9223372036854775807,10", "1000"),
         "Invalid sparse map (block too large)"},
        {"negative sparse size", map01("0,10", "-1"), "Invalid size in pax extended header"},
        {"negative old GNU offset", neg.record() + tar_end(),
         "Invalid sparse map (negative offset or length)"},
        {"1.0 map larger than the data", map10("1\n0\n10\n", 100),
         "Invalid sparse map (larger than the entry's data)"},
        {"1.0 map count beyond the data", map10("999999999\n", 512),
         "Line too long"},
        {"1.0 map not a number", map10("2\nabc\n", 1024), "Invalid sparse map (not a number)"},
    };
    for (const Case &c : cases) {
        for (size_t block : {size_t{0}, size_t{1}}) {
            Handle rd(c.bytes, block);
            struct ravlo_entry *e;
            int r = rd.next(&e);
            // A map may be refused while the header is read or only once data is asked for. Either
            // is accepted, so when the header succeeds, the status that ended the block loop is
            // judged instead.
            if (r == RAVLO_OK) {
                int status;
                int64_t end;
                rd.blocks(&status, &end);
                r = status;
            }
            EXPECT_EQ(r, RAVLO_FATAL) << c.what;
            EXPECT_EQ(rd.error(), c.error) << c.what;
        }
    }
}

TEST(SparseMaps, OldGnuExtensionCutShortAndUnknownVersion)
{
    TarHeader h("s", 'S', 0);
    h.gnu();
    h.octal(ravlo_tar::sparse_offset_field(ravlo_tar::GNU_SPARSE.offset, 0), 0)
        .octal(ravlo_tar::sparse_length_field(ravlo_tar::GNU_SPARSE.offset, 0), 0)
        .octal(ravlo_tar::GNU_REALSIZE, 100);
    // This flag announces that another block of map entries follows the header. The archive then
    // supplies only 100 bytes of it, less than a 512-byte tar block.
    h.b[ravlo_tar::GNU_IS_EXTENDED.offset] = 1;
    Handle rd(h.record() + std::string(100, '\0'));
    struct ravlo_entry *e;
    EXPECT_EQ(rd.next(&e), RAVLO_FATAL);
    EXPECT_EQ(rd.error(), "Truncated tar archive detected while reading sparse file data");

    // Version 2.0 is not a known sparse format. The header still reads normally, and the problem
    // is reported when data is asked for.
    std::string records = pax_record("GNU.sparse.major", "2") + pax_record("GNU.sparse.minor", "0");
    Handle v2(pax_entry(records, TarHeader("s", '0', 5), "hello") + TarHeader("next").record() +
              tar_end());
    ASSERT_EQ(v2.next(&e), RAVLO_OK);
    char buf[10];
    EXPECT_EQ(ravlo_read_data(v2.a, buf, sizeof buf), RAVLO_WARN);
    EXPECT_EQ(v2.error(), "Unrecognized GNU sparse file format");
    // The warning does not end the archive: the five unread bytes and their padding are skipped,
    // and the following member is found.
    ASSERT_EQ(v2.next(&e), RAVLO_OK);
    EXPECT_STREQ(ravlo_entry_pathname(e), "next");
}

} // namespace
