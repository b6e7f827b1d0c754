// ar archives between ravtape and the peers: libraries made by binutils ar
// from objects compiled here, a BSD-dialect archive crafted here, Debian
// packages from dpkg-deb, and what our writer makes, read back by ar and nm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ravlo_ar_layout.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/ar_craft.h"
#include "support/harness.h"
#include "support/member_reader.h"

using namespace ravlo_test;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

// Each returned piece is the text before a newline, without it. Text after the last newline is
// dropped, so "a\nb" gives just {"a"}, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Extracts `archive` with ravtape into one directory and with ar x into
// another, and expects the two trees to be the same, but for a file that
// only ours has (a BSD symbol table, which ar keeps to itself).
void expect_extracts_like_ar(const TempDir &tmp, const std::string &archive,
                             const std::string &only_ours = "")
{
    // A plain mkdir fails on a directory that exists, so this helper can be used once per TempDir.
    sh_ok("mkdir ours theirs", run_in(tmp.path()));
    RunResult ours = ravtape({"-xf", archive}, run_in(tmp / "ours"));
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.err, "") << "the symbol tables are passed over quietly";
    sh_ok("ar x " + q(archive), run_in(tmp / "theirs"));
    // Plain rm fails on a missing file, so this step also checks that ravtape really extracted the
    // member that ar leaves out.
    if (!only_ours.empty())
        sh_ok("rm ours/" + q(only_ours), run_in(tmp.path()));
    // The ls runs only when diff found no difference. Its output shows that the trees hold
    // something, since two empty directories would compare equal as well.
    RunResult diff = sh("diff -r ours theirs && ls theirs", run_in(tmp.path()));
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_FALSE(diff.out.empty());
}

bool have_peers() { return have_tool("ar") && have_tool("cc") && have_tool("nm"); }

// Two objects, one with a name too long for the header.
void compile_objects(const TempDir &tmp)
{
    // The function and variable names matter: the symbol table test lists them by hand and looks
    // for them in the output of nm. The long object name has 28 bytes, against the 16 of an ar
    // header's name field. The doubled backslashes leave \n for the shell's printf to expand.
    sh_ok("printf 'int a_function_with_a_long_name(void) { return 1; }\\n' > a.c && "
          "printf 'int bee(void) { return 2; }\\nint bee_data = 3;\\n' > b.c && "
          "cc -c a.c -o an_object_with_a_long_name.o && cc -c b.c -o b.o",
          run_in(tmp.path()));
}

TEST(ArPeers, BinutilsLibraryListsAndExtracts)
{
    if (!have_peers())
        GTEST_SKIP() << "no ar, nm or cc";
    TempDir tmp;
    compile_objects(tmp);
    sh_ok("ar rcs lib.a an_object_with_a_long_name.o b.o", run_in(tmp.path()));

    RunResult list = ravtape({"-tf", tmp / "lib.a"});
    EXPECT_EQ(list.status, 0) << list.err;
    // The symbol table and the long-name table are members of their own.
    EXPECT_EQ(lines(list.out),
              (std::vector<std::string>{"/", "//", "an_object_with_a_long_name.o", "b.o"}));
    auto members = read_members(read_file(tmp / "lib.a"), 1);
    // An assertion rather than an expectation, because the next lines index the vector.
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[2].second, read_file(tmp / "an_object_with_a_long_name.o"));
    EXPECT_EQ(members[3].second, read_file(tmp / "b.o"));
    expect_extracts_like_ar(tmp, tmp / "lib.a");
}

TEST(ArPeers, CraftedBsdArchiveReadsLikeAr)
{
    if (!have_tool("ar"))
        GTEST_SKIP() << "no ar";
    TempDir tmp;
    std::string long_name = "a-name-longer-than-sixteen-bytes.o";
    // In the BSD dialect "#1/N" means that the first N bytes of the member's data are its name.
    // The long name has 34 bytes, so its header says "#1/34" and the 17 bytes of content follow
    // the name. The "#1/8" member fills its name with NULs, which must not show up in the listing:
    // "a b". Its explicit length of 8 keeps those NULs, where a plain literal would end at the
    // first one.
    std::string archive = ar_archive(
        ar_member("__.SYMDEF", std::string(8, '\0')) +
        ar_member("#1/" + std::to_string(long_name.size()), long_name + "long member data\n") +
        ar_member("#1/8", std::string("a b\0\0\0\0\0", 8) + "spaced") +
        ar_member("short.o", "odd"));
    write_file(tmp / "bsd.a", archive);
    RunResult list = ravtape({"-tf", tmp / "bsd.a"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(lines(list.out),
              (std::vector<std::string>{"__.SYMDEF", long_name, "a b", "short.o"}));
    expect_extracts_like_ar(tmp, tmp / "bsd.a", "__.SYMDEF");
}

TEST(ArPeers, DebianPackageListsAndExtracts)
{
    if (!have_tool("dpkg-deb") || !have_tool("ar"))
        GTEST_SKIP() << "no dpkg-deb or ar";
    TempDir tmp;
    sh_ok("mkdir -p pkg/DEBIAN pkg/usr/share/doc/t && "
          "printf 'Package: t\\nVersion: 1.0\\nArchitecture: all\\nMaintainer: M <m@example.org>\\n"
          "Description: test\\n' > pkg/DEBIAN/control && "
          "head -c 5000 /dev/urandom > pkg/usr/share/doc/t/blob && "
          "dpkg-deb --root-owner-group --build pkg t.deb > /dev/null",
          run_in(tmp.path()));
    RunResult list = ravtape({"-tf", tmp / "t.deb"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::vector<std::string> names = lines(list.out);
    ASSERT_EQ(names.size(), 3u) << list.out;
    EXPECT_EQ(names[0], "debian-binary");
    // rfind with position 0 is a prefix test. The suffix is left open because it depends on the
    // compression dpkg-deb uses.
    EXPECT_EQ(names[1].rfind("control.tar", 0), 0u);
    EXPECT_EQ(names[2].rfind("data.tar", 0), 0u);
    expect_extracts_like_ar(tmp, tmp / "t.deb");
}

// ---- What we write, read by the peers -----------------------------------------------

ssize_t to_file(struct ravlo *, void *client_data, const void *buffer, size_t length)
{
    // The client data is the string given to ravlo_write_open, which must outlive the writer.
    // Returning the full length reports the whole block as taken.
    static_cast<std::string *>(client_data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

// The size has to be set before the header is written, because an ar header records it ahead of
// the data. The checks do not stop the function, so the entry is freed even when a write fails.
void add_member(struct ravlo *a, const std::string &name, const std::string &data)
{
    struct ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_copy_pathname(e, name.c_str());
    ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
    ravlo_entry_set_size(e, static_cast<int64_t>(data.size()));
    ravlo_entry_set_mtime(e, 1700000000, 0);
    EXPECT_EQ(ravlo_write_header(a, e), RAVLO_OK) << name << ": " << ravlo_error_string(a);
    EXPECT_EQ(ravlo_write_data(a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ravlo_entry_free(e);
}

// Most significant byte first: 258 becomes 00 00 01 02. The braces build the string from four
// chars, so zero bytes are kept.
std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The bytes a member takes up in the archive: header, data and the padding to an even length.
// Three bytes of data take 60 + 3 + 1 = 64.
int64_t member_span(size_t data_size)
{
    return static_cast<int64_t>(ravlo_ar::HEADER_SIZE + data_size) +
           ravlo_ar::padding_for(static_cast<int64_t>(data_size));
}

TEST(ArPeers, OurGnuArchiveWithSymbolTableReadsInArAndNm)
{
    if (!have_peers())
        GTEST_SKIP() << "no ar, nm or cc";
    TempDir tmp;
    compile_objects(tmp);
    const std::string long_name = "an_object_with_a_long_name.o";
    const std::vector<std::pair<std::string, std::string>> objects = {
        {long_name, read_file(tmp / long_name)}, {"b.o", read_file(tmp / "b.o")}};
    // The number beside each symbol is the index in `objects` of the member that defines it.
    const std::vector<std::pair<std::string, size_t>> symbols = {
        {"a_function_with_a_long_name", 0}, {"bee", 1}, {"bee_data", 1}};

    // The SVR4 symbol table: a count, the offset of each symbol's member
    // header, the names; all before the members, so the offsets count it.
    std::string names;
    // Adding the char '\0' keeps the terminator; a "\0" literal would add nothing.
    for (const auto &s : symbols)
        names += s.first + '\0';
    // A GNU long-name table ends each name with a slash and a newline.
    const std::string table = long_name + "/\n";
    // The table's size is known before its offsets are, as each takes four bytes whatever its
    // value. Here the names take 28 + 4 + 9 = 41 bytes, the symbol table 4 + 12 + 41 = 57 and the
    // long-name table 30, so the first object's header is at 8 + 118 + 90 = 216.
    int64_t offset = static_cast<int64_t>(ravlo_ar::GLOBAL_MAGIC.size()) +
                     member_span(4 + 4 * symbols.size() + names.size()) + member_span(table.size());
    std::vector<int64_t> headers;
    for (const auto &o : objects) {
        headers.push_back(offset);
        offset += member_span(o.second.size());
    }
    std::string symtab = be32(static_cast<uint32_t>(symbols.size()));
    for (const auto &s : symbols)
        symtab += be32(static_cast<uint32_t>(headers[s.second]));
    symtab += names;

    std::string bytes;
    struct ravlo *a = ravlo_write_new();
    ASSERT_EQ(ravlo_write_set_format_ar_svr4(a), RAVLO_OK);
    ASSERT_EQ(ravlo_write_open(a, &bytes, nullptr, to_file, nullptr), RAVLO_OK);
    // The offsets above hold only for this order: symbol table, long-name table, then the objects
    // as listed. The long-name table must also come before the member whose name is looked up in
    // it.
    add_member(a, "/", symtab);
    add_member(a, "//", table);
    // The directory part is there to be dropped: ar must list the bare file names.
    for (const auto &o : objects)
        add_member(a, "objects/" + o.first, o.second);
    EXPECT_EQ(ravlo_write_finish(a), RAVLO_OK);
    write_file(tmp / "ours.a", bytes);

    RunResult list = sh_ok("ar t ours.a", run_in(tmp.path()));
    EXPECT_EQ(lines(list.out), (std::vector<std::string>{long_name, "b.o"}));
    // nm names the member found at each stored offset, so a wrong offset would show up here.
    RunResult index = sh_ok("nm -s ours.a", run_in(tmp.path()));
    EXPECT_NE(index.out.find("Archive index:\na_function_with_a_long_name in " + long_name +
                             "\nbee in b.o\nbee_data in b.o\n"),
              std::string::npos)
        << index.out;
    sh_ok("mkdir x && cd x && ar x ../ours.a && cmp " + q(long_name) + " ../" + q(long_name) +
              " && cmp b.o ../b.o",
          run_in(tmp.path()));
}

TEST(ArPeers, RavtapeWritesBothDialects)
{
    if (!have_tool("ar"))
        GTEST_SKIP() << "no ar";
    TempDir tmp;
    sh_ok("mkdir src && cd src && printf 'odd' > short.o && head -c 999 /dev/urandom > "
          "'a member name longer than sixteen bytes'",
          run_in(tmp.path()));
    // The BSD dialect takes any name; GNU ar reads it too.
    RunResult bsd = ravtape(
        {"-cf", "../bsd.a", "--format", "ar", "short.o", "a member name longer than sixteen bytes"},
        run_in(tmp / "src"));
    EXPECT_EQ(bsd.status, 0) << bsd.err;
    EXPECT_EQ(lines(sh_ok("ar t bsd.a", run_in(tmp.path())).out),
              (std::vector<std::string>{"short.o", "a member name longer than sixteen bytes"}));
    sh_ok("mkdir x && cd x && ar x ../bsd.a && diff -r . ../src", run_in(tmp.path()));
    RunResult back = ravtape({"-tf", "bsd.a"}, run_in(tmp.path()));
    EXPECT_EQ(lines(back.out),
              (std::vector<std::string>{"short.o", "a member name longer than sixteen bytes"}));

    // GNU: short names only, since a long one needs a table the caller
    // writes first; through a pipe, the last block is not padded.
    RunResult gnu = sh("cd src && " + q(RAVTAPE_PATH) + " -cf - --format argnu short.o > ../gnu.a",
                       run_in(tmp.path()));
    EXPECT_EQ(gnu.status, 0) << gnu.err;
    // The magic, then one member: a 60-byte header, the 3 bytes "odd" and 1 byte of padding, with
    // no filling after it.
    EXPECT_EQ(read_file(tmp / "gnu.a").size(), ravlo_ar::GLOBAL_MAGIC.size() + 64);
    EXPECT_EQ(sh_ok("ar t gnu.a", run_in(tmp.path())).out, "short.o\n");
    RunResult refused = ravtape(
        {"-cf", "../refused.a", "--format", "argnu", "a member name longer than sixteen bytes"},
        run_in(tmp / "src"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Can't find string table"), std::string::npos) << refused.err;
}

TEST(ArPeers, DamagedArchivesFailClearly)
{
    TempDir tmp;
    std::string good =
        ar_archive(ar_member("a.o/", std::string(100, 'a')) + ar_member("b.o/", "b"));
    // The first member takes 60 + 100 bytes after the 8-byte magic and ends at 168. Cutting at 150
    // leaves 82 of its 100 data bytes; cutting at 188 leaves 20 bytes of the second header. The
    // last case is complete but has a wrong end marker in its header.
    const std::pair<std::string, std::string> cases[] = {
        {good.substr(0, 150), "Truncated ar archive"},
        {good.substr(0, 8 + 160 + 20), "Truncated ar archive"},
        {ar_archive(ar_member("a.o/", "x", ArFields().with_end_marker("xx"))),
         "Incorrect file header signature"},
    };
    for (const auto &[bytes, message] : cases) {
        write_file(tmp / "bad.a", bytes);
        // Listing has to notice the damage too, even though it does not need the members' data.
        for (const char *mode : {"-tf", "-xf"}) {
            RunResult r = ravtape({mode, tmp / "bad.a", "-C", tmp.path()});
            EXPECT_EQ(r.status, 1) << mode << " " << message;
            EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        }
    }
}

} // namespace
