// The mtree reader: mtree syntax (/set, /unset, continuation lines,
// comments, escapes), keywords and their warnings, merged full paths, the
// current directory, and what is taken from the described files on disk:
// metadata, data, and the care taken in opening them.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"

using namespace ravlo_test;

namespace {

// Holds copies of one entry's header fields and the outcome of reading its data, so a test can
// check them after read_spec has finished the reader handle.
struct Member {
    std::string name{};
    mode_t type = 0;
    mode_t perm = 0;
    int64_t size = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    time_t mtime = 0;
    long mtime_nsec = 0;
    unsigned nlink = 0;
    dev_t rdevmajor = 0, rdevminor = 0;
    std::string symlink{}, hardlink{}, uname{}, gname{};
    // Is RAVLO_OK or RAVLO_WARN in a stored member, because read_spec leaves its loop on other
    // header results before storing anything.
    int status = 0;      // of its header
    std::string error{}; // after its header
    std::string data{};
    int data_status = 0; // of the last data read: RAVLO_EOF when all came
    // Filled only when the last data read returned a negative value; a clean end leaves it empty.
    std::string data_error{};
};

// The entries in the order they were delivered, plus the status and message of the header call
// that ended the loop. A normal end has last_status RAVLO_EOF, which is why tests print `error`
// when that check fails.
struct ReadResult {
    std::vector<Member> members;
    int last_status = 0;
    std::string error;
    // Taken after a header has been delivered, so it stays 0 when the first header call already
    // fails.
    int format_code = 0;
};

// Runs in `dir` for the length of one read: the reader looks for the
// described files relative to the working directory.
class InDirectory {
public:
    // The descriptor is opened in the initializer list, before the chdir in the body; afterwards
    // "." would already name the new directory.
    explicit InDirectory(const std::string &dir) : saved_(open(".", O_RDONLY | O_DIRECTORY))
    {
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    // The working directory belongs to the whole process, so without this return later tests would
    // start in `dir`.
    ~InDirectory()
    {
        EXPECT_EQ(fchdir(saved_), 0);
        close(saved_);
    }

private:
    int saved_;
};

// Feeds `spec` to the reader from memory and collects each entry with its data. Headers with
// RAVLO_WARN count as delivered entries; another status than that or RAVLO_OK ends the read and is
// recorded in the result.
ReadResult read_spec(const std::string &spec, const std::string &dir, size_t read_size = 0)
{
    // Declared first so that it outlives the reader handle: the headers, the data reads and the
    // finish call all run inside `dir`.
    InDirectory here(dir);
    ReadResult result;
    struct ravlo *a = ravlo_read_new();
    EXPECT_EQ(ravlo_read_support_format_all(a), RAVLO_OK);
    EXPECT_EQ(ravlo_read_open_memory2(a, spec.data(), spec.size(), read_size), RAVLO_OK);
    // The bound keeps a reader that never reports an end from hanging the test. If it is reached,
    // last_status is still RAVLO_OK or RAVLO_WARN, so a check for RAVLO_EOF fails.
    for (int guard = 0; guard < 100000; ++guard) {
        struct ravlo_entry *e = nullptr;
        int r = ravlo_read_next_header(a, &e);
        result.last_status = r;
        // RAVLO_EOF leaves the loop here too, not only failures. The message is copied while the
        // handle still exists.
        if (r != RAVLO_OK && r != RAVLO_WARN) {
            result.error = ravlo_error_string(a);
            break;
        }
        result.format_code = ravlo_format(a);
        Member m;
        m.status = r;
        // Copied before the data reads below, so that a message from those ends up in data_error
        // and not here.
        m.error = r == RAVLO_WARN ? ravlo_error_string(a) : "";
        m.name = ravlo_entry_pathname(e);
        m.type = ravlo_entry_filetype(e);
        // Keeps the permission, set-id and sticky bits and drops the file type, which is stored
        // separately.
        m.perm = ravlo_entry_mode(e) & 07777;
        m.size = ravlo_entry_size(e);
        m.uid = ravlo_entry_uid(e);
        m.gid = ravlo_entry_gid(e);
        m.mtime = ravlo_entry_mtime(e);
        m.mtime_nsec = ravlo_entry_mtime_nsec(e);
        m.nlink = ravlo_entry_nlink(e);
        m.rdevmajor = ravlo_entry_rdevmajor(e);
        m.rdevminor = ravlo_entry_rdevminor(e);
        // Building a std::string from a null pointer is undefined, so an absent field becomes "".
        // Tests therefore cannot tell an unset text from an empty one.
        auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
        m.symlink = text(ravlo_entry_symlink(e));
        m.hardlink = text(ravlo_entry_hardlink(e));
        m.uname = text(ravlo_entry_uname(e));
        m.gname = text(ravlo_entry_gname(e));
        // The buffer is deliberately smaller than the test files' contents, so data has to be put
        // together from several calls: 20 bytes need at least three, then one more that returns 0.
        char buf[7];
        ssize_t n;
        while ((n = ravlo_read_data(a, buf, sizeof buf)) > 0)
            m.data.append(buf, static_cast<size_t>(n));
        // A return of 0 is stored as RAVLO_EOF, while a negative return is kept as the error
        // status.
        m.data_status = n == 0 ? RAVLO_EOF : static_cast<int>(n);
        if (n < 0)
            m.data_error = ravlo_error_string(a);
        result.members.push_back(m);
    }
    ravlo_read_finish(a);
    return result;
}

// Keeps order and duplicates, so one comparison checks the number, order and names of the entries.
// Tests make it an ASSERT before indexing into `members`.
std::vector<std::string> names_of(const ReadResult &r)
{
    std::vector<std::string> names;
    for (const Member &m : r.members)
        names.push_back(m.name);
    return names;
}

// Each test runs once per read size given at the end of the file, with a fresh directory each
// time. The expectations do not mention the size, so the results must be the same for all of them.
class MtreeRead : public ::testing::TestWithParam<size_t> {
protected:
    TempDir tmp;
    std::string at(const std::string &name) const { return tmp / name; }
    ReadResult read(const std::string &spec) { return read_spec(spec, tmp.path(), GetParam()); }
};

// ---- Syntax ---------------------------------------------------------------------

TEST_P(MtreeRead, DefaultsAndTheCurrentDirectory)
{
    // The /set line supplies the type for `a`, `b` and `c`. `dir` becomes the current directory,
    // so `b` is delivered as dir/b, and `..` goes back up before `c`. Nothing here exists on disk,
    // so the values come from the keywords.
    ReadResult r = read("#mtree\n/set type=file uid=0 gid=0 mode=0644\na size=3\n"
                        "dir type=dir\nb\n..\nc\n");
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.format_code, RAVLO_FORMAT_MTREE);
    ASSERT_EQ(names_of(r), (std::vector<std::string>{"a", "dir", "dir/b", "c"}));
    const Member &b = r.members[2];
    EXPECT_EQ(b.type, static_cast<mode_t>(RAVLO_IFREG));
    EXPECT_EQ(b.perm, 0644u);
    EXPECT_EQ(b.uid, 0u);
    EXPECT_EQ(r.members[0].size, 3);
    EXPECT_EQ(r.members[1].type, static_cast<mode_t>(RAVLO_IFDIR));
}

TEST_P(MtreeRead, SetReplacesUnsetRemovesAndOwnWordsWin)
{
    // The second /set replaces uid alone, so `a` gets uid 3 with gid 2 and mode 0600 from the
    // first. After `/unset gid mode` those two are 0 for `b`.
    ReadResult r = read("#mtree\n/set type=file uid=1 gid=2 mode=0600\n"
                        "/set uid=3\n"
                        "a\n"
                        "/unset gid mode\n"
                        "b uid=7 uid=8\n"
                        "/unset all\n"
                        "c type=dir\n");
    ASSERT_EQ(names_of(r), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(r.members[0].uid, 3u);
    EXPECT_EQ(r.members[0].gid, 2u);
    EXPECT_EQ(r.members[0].perm, 0600u);
    // When a keyword is repeated on one line the last one counts, and both beat the uid=3 default.
    EXPECT_EQ(r.members[1].uid, 8u);
    EXPECT_EQ(r.members[1].gid, 0u);
    EXPECT_EQ(r.members[1].perm, 0u);
    EXPECT_EQ(r.members[2].uid, 0u);
    // `/unset all` dropped the default type as well; `c` gives its own, so there is no warning
    // about a missing type.
    EXPECT_EQ(r.members[2].status, RAVLO_OK);
}

TEST_P(MtreeRead, ContinuationLinesCommentsAndBlankLines)
{
    // A backslash before the newline joins the lines; an escaped backslash
    // does not, nor does a backslash on a comment line.
    ReadResult r = read("#mtree\n"
                        "   # a comment \\\n"
                        "\n"
                        "\t\n"
                        "\r\n"
                        "a type=file \\\n"
                        "    uid=5 \\\n"
                        "\tgid=6\n"
                        "b\\\\ type=file\n"
                        "c type=file\r\n");
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    // The doubled backslash in the specification stands for a single one in the name.
    ASSERT_EQ(names_of(r), (std::vector<std::string>{"a", "b\\", "c"}));
    EXPECT_EQ(r.members[0].uid, 5u);
    EXPECT_EQ(r.members[0].gid, 6u);
    // The last line ends in a carriage return and newline. If the return were kept as part of the
    // value, the type would not be recognized and the status would be RAVLO_WARN.
    EXPECT_EQ(r.members[2].status, RAVLO_OK);
}

TEST_P(MtreeRead, FullPathsAreMergedAndKeepTheCurrentDirectory)
{
    // A name with a slash is a full path: the three `./x` lines make one entry. The second stands
    // inside `d` without leaving it, so `y` still becomes d/y.
    ReadResult r = read("#mtree\n./x type=file\nd type=dir\n./x uid=5\ny type=file\n..\n"
                        "./x gid=6\n. type=dir\n");
    ASSERT_EQ(names_of(r), (std::vector<std::string>{"./x", "d", "d/y", "."}));
    // Both values are present when the first entry is delivered, although they stand on later
    // lines. The reader must therefore have gone through the later lines before giving out the
    // first header.
    EXPECT_EQ(r.members[0].uid, 5u);
    EXPECT_EQ(r.members[0].gid, 6u);
}

TEST_P(MtreeRead, KeywordValues)
{
    ReadResult r = read("#mtree\n"
                        "t type=file time=100.5 nlink=3 uname=u\\040x gname=g size=12\n"
                        "u type=file time=7.000000005 flags=none\n"
                        "v type=file time=7.1234567891\n"
                        "cd type=char device=native,0x1,0x2\n"
                        "bd type=block device=bsd,010,9\n"
                        "ln type=link link=to\\040there\n"
                        "so type=socket\n"
                        "fi type=fifo ignore md5=abc sha256digest=def tags=x cksum=1\n");
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    ASSERT_EQ(r.members.size(), 8u);
    // Flags, digests, `ignore`, `tags` and `cksum` have no field in Member, but they must be
    // accepted without a warning.
    for (const Member &m : r.members)
        EXPECT_EQ(m.status, RAVLO_OK) << m.name << ": " << m.error;
    EXPECT_EQ(r.members[0].mtime, 100);
    // The digits after the point are a plain count of nanoseconds, not a decimal fraction: 100.5
    // is 100 seconds and 5 nanoseconds.
    EXPECT_EQ(r.members[0].mtime_nsec, 5);
    EXPECT_EQ(r.members[0].nlink, 3u);
    EXPECT_EQ(r.members[0].uname, "u x");
    EXPECT_EQ(r.members[0].gname, "g");
    EXPECT_EQ(r.members[0].size, 12);
    EXPECT_EQ(r.members[1].mtime_nsec, 5);
    // Ten digits were given and only the first nine are used.
    EXPECT_EQ(r.members[2].mtime_nsec, 123456789);
    EXPECT_EQ(r.members[3].type, static_cast<mode_t>(RAVLO_IFCHR));
    EXPECT_EQ(r.members[3].rdevmajor, 1u);
    EXPECT_EQ(r.members[3].rdevminor, 2u);
    EXPECT_EQ(r.members[4].type, static_cast<mode_t>(RAVLO_IFBLK));
    // Numbers follow the C prefixes: 010 is octal and gives 8, as 0x1 above is hexadecimal.
    EXPECT_EQ(r.members[4].rdevmajor, 8u);
    EXPECT_EQ(r.members[4].rdevminor, 9u);
    EXPECT_EQ(r.members[5].symlink, "to there");
    EXPECT_EQ(r.members[6].type, static_cast<mode_t>(RAVLO_IFSOCK));
    EXPECT_EQ(r.members[7].type, static_cast<mode_t>(RAVLO_IFIFO));
}

// One entry with a bad keyword: its warning, and the entry is still given.
struct WarningCase {
    const char *line;
    const char *message;
};

// GoogleTest finds this through the argument's namespace and uses it to show the parameter;
// without it the struct would be printed as raw bytes.
void PrintTo(const WarningCase &c, std::ostream *os) { *os << c.line; }

class MtreeWarnings : public ::testing::TestWithParam<WarningCase> {};

TEST_P(MtreeWarnings, EntryIsDeliveredWithTheWarning)
{
    TempDir tmp;
    const WarningCase &c = GetParam();
    // The faulty line comes first and a good one follows, which shows that reading goes on and
    // that the warning does not stick to the next entry.
    std::string spec = std::string("#mtree\n") + c.line + "\nnext type=file\n";
    ReadResult r = read_spec(spec, tmp.path(), 1);
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.members[0].status, RAVLO_WARN);
    EXPECT_EQ(r.members[0].error, c.message);
    EXPECT_EQ(r.members[1].status, RAVLO_OK) << r.members[1].error;
}

// The messages quote the value as written. A number must be valid to its end, so 12x is refused
// and not read as 12, and an empty size is refused as well. In 1.-5 the seconds are fine, but the
// sign after the point spoils the whole value.
INSTANTIATE_TEST_SUITE_P(
    Keywords, MtreeWarnings,
    ::testing::Values(WarningCase{"m type=file mode=u+x", "Symbolic mode \"u+x\" unsupported"},
                      WarningCase{"d type=char device=5,6", "Malformed device attribute"},
                      WarningCase{"t type=door", "Unrecognized file type \"door\""},
                      WarningCase{"k type=file nochange", "Malformed attribute \"nochange\" (110)"},
                      WarningCase{"k type=file colour=red", "Unrecognized key colour=red"},
                      WarningCase{"notype size=1", "Missing type keyword in mtree specification"},
                      WarningCase{"u type=file uid=12x", "Invalid number \"12x\" for uid"},
                      WarningCase{"s type=file size=", "Invalid number \"\" for size"},
                      WarningCase{"s type=file size=-5", "Invalid number \"-5\" for size"},
                      WarningCase{"t type=file time=1.-5", "Invalid number \"1.-5\" for time"}),
    [](const ::testing::TestParamInfo<WarningCase> &info) {
        // The lines contain spaces and signs that are not allowed in test names, so cases are
        // named by position, such as case0.
        return "case" + std::to_string(info.index);
    });

// Faults in the structure of the mtree file end it.
struct FatalCase {
    // Used directly as the test name, so it may hold only letters, digits and underscores.
    const char *name;
    // A std::string, unlike the other members, because some specifications are built at run time.
    std::string spec;
    const char *message;
};

void PrintTo(const FatalCase &c, std::ostream *os) { *os << c.name; }

class MtreeFatal : public ::testing::TestWithParam<FatalCase> {};

// Only the final status and message are checked; entries delivered before the fault are left open.
TEST_P(MtreeFatal, ReadingStopsWithTheMessage)
{
    TempDir tmp;
    ReadResult r = read_spec(GetParam().spec, tmp.path(), 3);
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_EQ(r.error, GetParam().message);
}

// No `..` follows, so each line goes one directory deeper. The path at depth n has 3n - 1
// characters, which is 17999 for the 6000 levels used below.
std::string nested_dirs(size_t depth)
{
    std::string spec = "#mtree\n";
    for (size_t i = 0; i < depth; ++i)
        spec += "dd type=dir\n";
    return spec;
}

// Puts 65 different keywords, k0 to k64, in one /set. They must differ, since a repeated keyword
// would replace the earlier one.
std::string many_defaults()
{
    std::string spec = "#mtree\n/set";
    for (int i = 0; i < 65; ++i)
        spec += " k" + std::to_string(i) + "=1";
    return spec + "\na type=file\n";
}

INSTANTIATE_TEST_SUITE_P(
    Structure, MtreeFatal,
    ::testing::Values(
        FatalCase{"UnknownDirective", "#mtree\na type=file\n/bogus x\n", "Can't parse line 3"},
        FatalCase{"DirectivePrefix", "#mtree\n/set\\\ntype=file\n/settle\n",
                  "Can't parse line 4"},
        FatalCase{"UnsetWithValue", "#mtree\n/unset uid=0\n", "/unset shall not contain `='"},
        FatalCase{"LongLine", "#mtree\n" + std::string(70000, 'x') + "\n", "Line too long"},
        FatalCase{"LongJoinedLine", "#mtree\nlong \\\n" + std::string(70000, 'y') + "\n",
                  "Line too long"},
        FatalCase{"DeepPath", nested_dirs(6000), "Path too long in mtree specification"},
        FatalCase{"ManyDefaults", many_defaults(), "Too many keywords in /set at line 2"}),
    [](const ::testing::TestParamInfo<FatalCase> &info) { return info.param.name; });

TEST_P(MtreeRead, LinesLongerThanTheOldLimitAreRead)
{
    // Six digests and a long name make lines of several hundred bytes; our
    // own writer puts them out.
    std::string name(300, 'n');
    // The entry line comes to 562 characters: 300 for the name, 224 for the two digests and 38 for
    // the keywords and spaces.
    ReadResult r = read("#mtree\n" + name + " type=file sha512digest=" + std::string(128, 'f') +
                        " sha384digest=" + std::string(96, 'e') + "\n");
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].name, name);
}

TEST_P(MtreeRead, EscapesInNames)
{
    ReadResult r = read("#mtree\n"
                        "a\\040b type=file\n"
                        "h\\#x type=file\n"
                        "caf\\M-C\\M-) type=file\n"
                        "c\\^A\\sd type=file\n"
                        "t\\tu\\\\v type=file\n"
                        "nul\\000cut type=file\n"
                        "odd\\q\\9 type=file\n");
    // `\M-` sets the high bit, so C (0x43) becomes 0xC3 and `)` (0x29) becomes 0xA9. `\^A` is byte
    // 1 and `\s` a space. A decoded zero byte ends the name, leaving "nul", and unknown escapes
    // such as `\q` and `\9` keep their backslash.
    ASSERT_EQ(names_of(r), (std::vector<std::string>{"a b", "h#x", "caf\xC3\xA9", "c\001 d",
                                                     "t\tu\\v", "nul", "odd\\q\\9"}));
}

TEST_P(MtreeRead, MtreeFileWithoutTheSignatureLine)
{
    // What other writers put out: comments first, then /set and entries.
    ReadResult r = read("#\t   user: root\n#\t   tree: /x\n\n# .\n"
                        "/set type=file uid=0 gid=0 mode=0644 nlink=1 flags=none\n"
                        ".               type=dir mode=0755 nlink=2 time=1.0\n"
                        "    f           size=0 time=1.0\n");
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    // The indentation is not part of the name, and an entry inside `.` is called "f", not "./f".
    EXPECT_EQ(names_of(r), (std::vector<std::string>{".", "f"}));
}

TEST(MtreeBid, OtherTextIsNotTakenForAnMtreeFile)
{
    // Each text comes close to some feature of the format: a key=value pair, a leading slash, a
    // comment or a `..` line. None of these is enough by itself.
    for (const char *text : {"hello world\nthis is text\n", "a b=c\n", "/etc/passwd\n",
                             "# only a comment\n", "name\n..\n"}) {
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_format_mtree(a);
        ASSERT_EQ(ravlo_read_open_memory(a, text, strlen(text)), RAVLO_OK);
        struct ravlo_entry *e;
        // Opening succeeds and the refusal comes with the first header, when no enabled format
        // accepts the text.
        EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_FATAL) << text;
        ravlo_read_finish(a);
    }
}

// ---- The described files --------------------------------------------------------

TEST_P(MtreeRead, MetadataAndDataComeFromTheDisk)
{
    write_file(at("f"), std::string(20, 'z'));
    // Set explicitly because the mode of a newly created file depends on the umask.
    ASSERT_EQ(chmod(at("f").c_str(), 0640), 0);
    // `f` and `g` are now one file with two names, which explains the link count of 2 and the hard
    // link expected below.
    ASSERT_EQ(link(at("f").c_str(), at("g").c_str()), 0);
    ASSERT_EQ(mkdir(at("d").c_str(), 0700), 0);
    ASSERT_EQ(symlink("f", at("l").c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(at("f").c_str(), &st), 0);

    // The size and uid given for `f` both disagree with the disk, to show which side wins for
    // each. The symbolic mode for `g` cannot be used.
    ReadResult r = read("#mtree\nf type=file size=10 uid=77\ng type=file mode=u+x\n"
                        "d type=dir\n..\nl type=link\n");
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    ASSERT_EQ(r.members.size(), 4u);
    const Member &f = r.members[0];
    EXPECT_EQ(f.size, 20); // the disk's size replaces the keyword's
    EXPECT_EQ(f.data, std::string(20, 'z'));
    EXPECT_EQ(f.data_status, RAVLO_EOF);
    EXPECT_EQ(f.uid, 77u); // a keyword wins over the disk
    EXPECT_EQ(f.perm, 0640u);
    EXPECT_EQ(f.nlink, 2u);
    EXPECT_EQ(f.mtime, st.st_mtim.tv_sec);
    EXPECT_EQ(f.mtime_nsec, st.st_mtim.tv_nsec);
    // The second name of the file is a hard link to the first and keeps
    // its size and data.
    EXPECT_EQ(r.members[1].hardlink, "f");
    // A value that cannot be used leaves the field to the disk.
    EXPECT_EQ(r.members[1].status, RAVLO_WARN);
    // The rejected u+x does not leave 0 behind; the mode comes from the file that `g` shares with
    // `f`.
    EXPECT_EQ(r.members[1].perm, 0640u);
    EXPECT_EQ(r.members[1].size, 20);
    EXPECT_EQ(r.members[2].perm, 0700u);
    EXPECT_EQ(r.members[2].size, 0);
    EXPECT_EQ(r.members[3].symlink, "f"); // read from the disk when not given
    // Links and directories are given size 0, whatever lstat reports; for this link that would be
    // 1, the length of "f".
    EXPECT_EQ(r.members[3].size, 0);
}

TEST_P(MtreeRead, ContentNamesAnotherFile)
{
    write_file(at("other"), "from other");
    write_file(at("own"), "own data");
    // `x` does not exist on disk; its data comes from the file named by `content`. `contents` is
    // accepted as another spelling of that keyword.
    ReadResult r = read("#mtree\nx type=file content=other\nown type=file\n"
                        "y type=file contents=missing\n");
    ASSERT_EQ(r.members.size(), 3u);
    EXPECT_EQ(r.members[0].data, "from other");
    EXPECT_EQ(r.members[1].data, "own data");
    // A named content file that is not there is worth a warning.
    EXPECT_EQ(r.members[2].status, RAVLO_WARN);
    // The message names the content file, not the entry `y`.
    EXPECT_EQ(r.members[2].error, "Can't open missing");
}

TEST_P(MtreeRead, OptionalEntriesAndMissingFiles)
{
    ASSERT_EQ(mkdir(at("isdir").c_str(), 0755), 0);
    // `optional` drops an entry silently both when the file is missing (`gone`) and when its type
    // differs on disk (the first `isdir`). The later `isdir` line lacks the keyword, so it is
    // delivered with a warning.
    ReadResult r = read("#mtree\ngone type=file optional\nisdir type=file optional\n"
                        "absent type=file size=4 uid=3\nempty type=file\n"
                        "isdir type=file size=2\n");
    ASSERT_EQ(names_of(r), (std::vector<std::string>{"absent", "empty", "isdir"}));
    // Without "optional" a missing file is given with the keyword values.
    const Member &absent = r.members[0];
    EXPECT_EQ(absent.status, RAVLO_OK);
    EXPECT_EQ(absent.size, 4);
    EXPECT_EQ(absent.uid, 3u);
    // Its data cannot be had: reading it fails instead of giving nothing,
    // which a copy would turn into four zero bytes.
    EXPECT_LT(absent.data_status, 0);
    EXPECT_EQ(absent.data_error, "No data for absent: the described file could not be read");
    // `empty` is missing on disk as well, but it declares no size, so no data is owed and the read
    // ends normally.
    EXPECT_EQ(r.members[1].data_status, RAVLO_EOF);
    EXPECT_EQ(r.members[2].status, RAVLO_WARN);
    EXPECT_EQ(r.members[2].error, "mtree specification has different type for isdir");
}

TEST_P(MtreeRead, FifosDevicesAndLinksAreNeverOpened)
{
    // A FIFO with no writer would block an open for reading; a final
    // symbolic link would lead the data anywhere. Each is seen for what it
    // is and no data is read from it.
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    write_file(at("secret"), "secret");
    ASSERT_EQ(symlink("secret", at("link").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", at("zero").c_str()), 0);
    std::string up;
    // One "../" per character of the path is more than its number of directories. Going up from
    // the root stays at the root, so the name below reaches /dev/null wherever the temporary
    // directory lies.
    for (size_t i = 0; i < tmp.path().size(); ++i)
        up += "../";
    // `fifo` is listed twice: first with the wrong type, which must warn, and last with the right
    // one, which must not.
    ReadResult r = read("#mtree\nfifo type=file\nlink type=file\nzero type=file\n./" + up +
                        "dev/null type=file\nfifo type=fifo\n");
    ASSERT_EQ(r.members.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.members[i].status, RAVLO_WARN) << r.members[i].name;
        EXPECT_EQ(r.members[i].error,
                  "mtree specification has different type for " + r.members[i].name);
        EXPECT_EQ(r.members[i].data, "");
        // The data ends normally instead of failing, unlike the missing file with a declared size
        // in the test above.
        EXPECT_EQ(r.members[i].data_status, RAVLO_EOF);
    }
    EXPECT_EQ(r.members[4].status, RAVLO_OK);
    EXPECT_EQ(r.members[4].type, static_cast<mode_t>(RAVLO_IFIFO));
}

TEST_P(MtreeRead, AFileThatShrinksIsReported)
{
    write_file(at("f"), std::string(100, 'a'));
    // Entered by hand instead of through read(), which would read the data at once; here the file
    // has to change between the header and the data. The relative truncate below depends on this
    // directory too.
    InDirectory here(tmp.path());
    std::string spec = "#mtree\nf type=file\n";
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_mtree(a);
    ASSERT_EQ(ravlo_read_open_memory2(a, spec.data(), spec.size(), GetParam()), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
    EXPECT_EQ(ravlo_entry_size(e), 100);
    // The header has already fixed the size at 100, so cutting the file to 40 leaves 60 bytes
    // missing.
    ASSERT_EQ(truncate("f", 40), 0);
    char buf[200];
    // The buffer could hold the whole file, yet the call returns the warning and not the count of
    // 40 bytes that are still there.
    EXPECT_EQ(ravlo_read_data(a, buf, sizeof buf), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(a), "f shrank by 60 bytes while it was read");
    ravlo_read_finish(a);
}

// Gives the variants by0, by1 and by5 of each MtreeRead test. The warning and fatal suites are not
// affected; they pass fixed sizes of 1 and 3.
INSTANTIATE_TEST_SUITE_P(ReadSizes, MtreeRead, ::testing::Values(0, 1, 5),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return "by" + std::to_string(info.param);
                         });

} // namespace
