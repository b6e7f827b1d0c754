// Disk writer: path clean-up, the safety checks against hostile entries,
// creation of each file type, replacing what is in the way, data with holes.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "disk_writer_support.h"

using namespace disk_test;
using ravlo_test::read_file;
using ravlo_test::sh;
using ravlo_test::shell_quote;
using ravlo_test::write_file;

// The disk writer goes back to its start directory after an entry with a
// long path; when that is refused, every later path would land in the deep
// directory instead, so the handle becomes fatal and extraction stops.
// Nothing between the move into the deep directory and the move back waits
// on anything outside, so the failure is brought about here: this program
// provides fchdir itself, and once armed, that fchdir first takes search
// permission away from the directory it returns to (as its owner, the user
// nobody, may) and then asks the kernel, which refuses with EACCES. Unarmed,
// it is the system call.
namespace {
bool lose_search_permission_at_next_fchdir = false;
}

extern "C" int fchdir(int fd)
{
    if (lose_search_permission_at_next_fchdir) {
        lose_search_permission_at_next_fchdir = false;
        fchmod(fd, 0600);
    }
    return static_cast<int>(syscall(SYS_fchdir, fd));
}

namespace {

// ---- Hostile entries ------------------------------------------------------

struct Step {
    const char *path;
    char kind;          // 'f' file, 'd' directory, 'l' symlink, 'h' hard link
    const char *target; // link target; "@OUT@" stands for the outside directory
    const char *data;
};

struct HostileCase {
    const char *name;
    int options;
    std::vector<Step> steps;
    const char *message; // of the last step; status RAVLO_FAILED unless empty
};

std::string expand(const char *text, const std::string &outside)
{
    std::string s = text != nullptr ? text : "";
    for (size_t at; (at = s.find("@OUT@")) != std::string::npos;)
        s.replace(at, 5, outside);
    return s;
}

const HostileCase hostile_cases[] = {
    {"dotdot", SECURE, {{"../outside/victim", 'f', nullptr, "evil"}}, "Path contains '..'"},
    {"inner dotdot", SECURE, {{"a/../../outside/victim", 'f', nullptr, "evil"}},
     "Path contains '..'"},
    {"absolute", SECURE, {{"@OUT@/victim", 'f', nullptr, "evil"}}, "Path is absolute"},
    {"absolute new file", SECURE, {{"@OUT@/new", 'f', nullptr, "evil"}}, "Path is absolute"},
    {"symlink then file through it",
     SECURE,
     {{"l", 'l', "@OUT@", nullptr}, {"l/victim", 'f', nullptr, "evil"}},
     "Cannot extract through symlink l"},
    {"relative symlink to dir then file",
     SECURE,
     {{"l", 'l', "../outside", nullptr}, {"l/victim", 'f', nullptr, "evil"}},
     "Cannot extract through symlink l"},
    {"symlink deeper in the path",
     SECURE,
     {{"a/b", 'd', nullptr, nullptr}, {"a/b/l", 'l', "@OUT@", nullptr},
      {"a/b/l/victim", 'f', nullptr, "evil"}},
     "Cannot extract through symlink a/b/l"},
    {"symlink then new file through it",
     SECURE,
     {{"l", 'l', "@OUT@", nullptr}, {"l/sub/new", 'f', nullptr, "evil"}},
     "Cannot extract through symlink l"},
    {"directory replaced by a symlink",
     SECURE,
     {{"d", 'd', nullptr, nullptr}, {"d", 'l', "@OUT@", nullptr}, {"d/victim", 'f', nullptr, "evil"}},
     "Cannot extract through symlink d"},
    {"file, then symlink in its place, then through it",
     SECURE,
     {{"d", 'f', nullptr, "x"}, {"d", 'l', "@OUT@", nullptr}, {"d/victim", 'f', nullptr, "evil"}},
     "Cannot extract through symlink d"},
    {"hard link to an absolute target",
     SECURE,
     {{"h", 'h', "@OUT@/victim", "evil"}},
     "Path is absolute"},
    {"hard link to an absolute target without data",
     SECURE,
     {{"h", 'h', "@OUT@/victim", nullptr}},
     "Path is absolute"},
    {"hard link through dotdot", SECURE, {{"h", 'h', "../outside/victim", "evil"}},
     "Path contains '..'"},
    {"hard link through a symlink",
     SECURE,
     {{"l", 'l', "@OUT@", nullptr}, {"h", 'h', "l/victim", "evil"}},
     "Cannot extract through symlink l"},
    {"hard link through a symlink, no data",
     SECURE,
     {{"l", 'l', "@OUT@", nullptr}, {"h", 'h', "l/victim", nullptr}},
     "Cannot extract through symlink l"},
    {"hard link to a symlink, with data",
     SECURE,
     {{"l", 'l', "@OUT@/victim", nullptr}, {"h", 'h', "l", "evil"}},
     "Can't create 'h'"},
    {"hard link to a symlink, then write through the new name",
     SECURE,
     {{"l", 'l', "@OUT@", nullptr}, {"h", 'h', "l", nullptr}, {"h/victim", 'f', nullptr, "evil"}},
     "Cannot extract through symlink h"},
    {"dotdot without the dotdot option but with symlink checks",
     RAVLO_DISK_SECURE_SYMLINKS,
     {{"l", 'l', "..", nullptr}, {"l/outside/victim", 'f', nullptr, "evil"}},
     "Cannot extract through symlink l"},
    // A symlink planted at the place of the file itself is removed, not
    // followed: the entry succeeds and the victim stays as it was.
    {"symlink then file of the same name",
     SECURE,
     {{"l", 'l', "@OUT@/victim", nullptr}, {"l", 'f', nullptr, "evil"}},
     ""},
    {"symlink then directory of the same name",
     SECURE | RAVLO_DISK_PERM,
     {{"l", 'l', "@OUT@", nullptr}, {"l", 'd', nullptr, nullptr}},
     ""},
    {"symlink in a trusted directory, then a file of its name, no overwrite",
     SECURE | RAVLO_DISK_NO_OVERWRITE,
     {{"d", 'd', nullptr, nullptr},
      {"d/f", 'f', nullptr, "x"},
      {"d/l", 'l', "@OUT@/victim", nullptr},
      {"d/l", 'f', nullptr, "evil"}},
     ""},
    {"symlink beside a trusted directory, then through it",
     SECURE,
     {{"d/e", 'd', nullptr, nullptr},
      {"d/e/f", 'f', nullptr, "x"},
      {"d/l", 'l', "@OUT@", nullptr},
      {"d/l/victim", 'f', nullptr, "evil"}},
     "Cannot extract through symlink d/l"},
    {"hard link to a symlink in place of a trusted directory, then through it",
     SECURE,
     {{"l", 'l', "@OUT@", nullptr},
      {"e", 'd', nullptr, nullptr},
      {"e", 'h', "l", nullptr},
      {"e/victim", 'f', nullptr, "evil"}},
     "Cannot extract through symlink e"},
    {"symlink inside a directory whose entry comes after it",
     SECURE,
     {{"d/l", 'l', "@OUT@", nullptr}, {"d", 'd', nullptr, nullptr},
      {"d/l/victim", 'f', nullptr, "evil"}},
     "Cannot extract through symlink d/l"},
    {"hard link target under a link made after its directory was trusted",
     SECURE,
     {{"d", 'd', nullptr, nullptr},
      {"d/f", 'f', nullptr, "x"},
      {"d/l", 'l', "@OUT@", nullptr},
      {"h", 'h', "d/l/victim", "evil"}},
     "Cannot extract through symlink d/l"},
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, IsRefusedAndNothingOutsideChanges)
{
    const HostileCase &c = GetParam();
    Scratch s;
    const std::string before = snapshot(s.outside);
    {
        DiskWriter w(c.options | RAVLO_DISK_TIME);
        int r = RAVLO_OK;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &step = c.steps[i];
            Entry e(expand(step.path, s.outside));
            switch (step.kind) {
            case 'd': e.dir(0777); break;
            case 'l': e.symlink(expand(step.target, s.outside)); break;
            case 'h': e.hardlink(expand(step.target, s.outside)).size(0); break;
            default: e.file(); break;
            }
            if (step.data != nullptr)
                e.size(static_cast<int64_t>(strlen(step.data)));
            r = w.put(e, step.data != nullptr ? step.data : "");
            if (i + 1 < c.steps.size()) {
                ASSERT_EQ(r, RAVLO_OK) << "step " << i << ": " << w.header_error;
            }
        }
        if (*c.message == '\0') {
            EXPECT_EQ(r, RAVLO_OK) << w.header_error;
        } else {
            EXPECT_EQ(r, RAVLO_FAILED);
            EXPECT_EQ(w.header_error.rfind(c.message, 0), 0U) << w.header_error;
        }
        EXPECT_EQ(w.close(), RAVLO_OK);
    }
    EXPECT_EQ(snapshot(s.outside), before);
    EXPECT_EQ(read_file(s.outside + "/victim"), "original");
}

INSTANTIATE_TEST_SUITE_P(Table, Hostile, ::testing::ValuesIn(hostile_cases),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; ++p)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(DiskWriterSafety, SymlinkReplacedByFileIsRemovedWithNotice)
{
    Scratch s;
    DiskWriter w(SECURE);
    Entry l("l");
    l.symlink(s.outside + "/victim");
    ASSERT_EQ(w.put(l), RAVLO_OK);
    Entry f("l");
    f.file();
    ASSERT_EQ(w.put(f, "new"), RAVLO_OK);
    EXPECT_EQ(w.header_error, "Removing symlink l");
    EXPECT_TRUE(S_ISREG(lstat_of("l").st_mode));
    EXPECT_EQ(read_file("l"), "new");
}

TEST(DiskWriterSafety, UnlinkOptionRemovesInterveningSymlink)
{
    Scratch s;
    DiskWriter w(SECURE | RAVLO_DISK_UNLINK);
    Entry l("dir");
    l.symlink(s.outside);
    ASSERT_EQ(w.put(l), RAVLO_OK);
    Entry f("dir/victim");
    ASSERT_EQ(w.put(f, "mine"), RAVLO_OK) << w.header_error;
    EXPECT_TRUE(S_ISDIR(lstat_of("dir").st_mode));
    EXPECT_EQ(read_file("dir/victim"), "mine");
    EXPECT_EQ(read_file(s.outside + "/victim"), "original");
}

TEST(DiskWriterSafety, WithoutTheOptionsPathsAreTakenAsGiven)
{
    Scratch s;
    DiskWriter w(0);
    // Absolute names are honoured when nothing refuses them.
    Entry abs(s.outside + "/made");
    ASSERT_EQ(w.put(abs, "abs"), RAVLO_OK) << w.header_error;
    EXPECT_EQ(read_file(s.outside + "/made"), "abs");
    // ".." stays in the path and is never resolved by the writer: a/../b
    // creates a (as a side effect) and then b.
    Entry dd("a/../b");
    ASSERT_EQ(w.put(dd, "b"), RAVLO_OK) << w.header_error;
    EXPECT_TRUE(S_ISDIR(lstat_of("a").st_mode));
    EXPECT_EQ(read_file("b"), "b");
}

TEST(DiskWriterSafety, ArchiveBeingReadIsNeverOverwritten)
{
    Scratch s;
    write_file("archive.tar", "archive bytes");
    struct stat st = lstat_of("archive.tar");
    ASSERT_EQ(link("archive.tar", "other-name"), 0);
    DiskWriter w(SECURE);
    ravlo_write_disk_set_skip_file(w.get(), st.st_dev, static_cast<int64_t>(st.st_ino));

    Entry same("archive.tar");
    EXPECT_EQ(w.put(same, "evil"), RAVLO_FAILED);
    EXPECT_EQ(w.header_error, "Refusing to overwrite archive");
    Entry alias("other-name");
    EXPECT_EQ(w.put(alias, "evil"), RAVLO_FAILED);
    Entry link_entry("h");
    link_entry.hardlink("archive.tar").size(4);
    EXPECT_EQ(w.put(link_entry, "evil"), RAVLO_FAILED);
    EXPECT_EQ(w.header_error, "Refusing to overwrite archive");
    Entry sym("archive.tar");
    sym.symlink("elsewhere");
    EXPECT_EQ(w.put(sym), RAVLO_FAILED);
    EXPECT_EQ(read_file("archive.tar"), "archive bytes");

    // With the unlink option the old name goes first (the open archive is
    // unharmed) and the entry is made normally.
    ravlo_write_disk_set_options(w.get(), SECURE | RAVLO_DISK_UNLINK);
    Entry again("other-name");
    EXPECT_EQ(w.put(again, "fresh"), RAVLO_OK) << w.header_error;
    EXPECT_EQ(read_file("other-name"), "fresh");
    EXPECT_EQ(read_file("archive.tar"), "archive bytes");
}

// d, then a symlink d -> outside, then d/victim: the last safe path "d"
// must not be trusted once d became a link. Checked with a long shared
// prefix too, where the cache would skip most of the path.
TEST(DiskWriterSafety, SymlinkCacheIsNotTrustedAfterALinkAppears)
{
    Scratch s;
    DiskWriter w(SECURE);
    Entry d1("deep/er/d");
    d1.dir();
    ASSERT_EQ(w.put(d1), RAVLO_OK);
    Entry f1("deep/er/d/file");
    ASSERT_EQ(w.put(f1, "x"), RAVLO_OK);
    // Replacing the (non-empty) directory fails; replacing an empty one works.
    Entry d2("deep/er/e");
    d2.dir();
    ASSERT_EQ(w.put(d2), RAVLO_OK);
    Entry l("deep/er/e");
    l.symlink(s.outside);
    ASSERT_EQ(w.put(l), RAVLO_OK) << w.header_error;
    Entry f2("deep/er/e/victim");
    EXPECT_EQ(w.put(f2, "evil"), RAVLO_FAILED);
    EXPECT_EQ(w.header_error, "Cannot extract through symlink deep/er/e");
    EXPECT_EQ(read_file(s.outside + "/victim"), "original");
}

// An entry that failed before making its directories leaves that path
// checked but empty; a link made there afterwards must not inherit the trust.
TEST(DiskWriterSafety, LinkWhereAFailedEntryLeftItsDirectoryChecked)
{
    Scratch s;
    DiskWriter w(SECURE | RAVLO_DISK_NO_AUTODIR);
    Entry f1("l/victim");
    EXPECT_EQ(w.put(f1, "x"), RAVLO_FAILED);
    Entry l("l");
    l.symlink(s.outside);
    ASSERT_EQ(w.put(l), RAVLO_OK) << w.header_error;
    Entry f2("l/victim");
    EXPECT_EQ(w.put(f2, "evil"), RAVLO_FAILED);
    EXPECT_EQ(w.header_error, "Cannot extract through symlink l");
    EXPECT_EQ(read_file(s.outside + "/victim"), "original");
}

// ---- Path clean-up ----------------------------------------------------------

TEST(DiskWriterPaths, CleanupAndEmptyName)
{
    Scratch s;
    DiskWriter w(SECURE);
    Entry empty("");
    EXPECT_EQ(w.put(empty), RAVLO_FAILED);
    EXPECT_EQ(w.header_error, "Invalid empty pathname");
    EXPECT_EQ(ravlo_errno(w.get()), -1);

    Entry messy("a//b/./c/");
    messy.dir();
    EXPECT_EQ(w.put(messy), RAVLO_OK) << w.header_error;
    EXPECT_TRUE(S_ISDIR(lstat_of("a/b/c").st_mode));
    Entry dot("./");
    dot.dir();
    EXPECT_EQ(w.put(dot), RAVLO_OK) << w.header_error;
    Entry f("x/./y//z");
    EXPECT_EQ(w.put(f, "z"), RAVLO_OK) << w.header_error;
    EXPECT_EQ(read_file("x/y/z"), "z");

    DiskWriter insecure(0);
    Entry slash("/./");
    slash.dir();
    EXPECT_EQ(insecure.put(slash), RAVLO_OK) << insecure.header_error;
}

TEST(DiskWriterPaths, LongPathIsCreatedAndCwdIsRestored)
{
    Scratch s;
    std::string path;
    for (int i = 0; i < 60; ++i)
        path += std::string(48, static_cast<char>('a' + i % 26)) + "/";
    path += "file"; // about 2950 bytes
    {
        DiskWriter w(SECURE | RAVLO_DISK_TIME | RAVLO_DISK_PERM);
        Entry d(path.substr(0, path.size() - 5));
        d.dir(0700).mtime(1000000000, 0);
        ASSERT_EQ(w.put(d), RAVLO_OK) << w.header_error;
        Entry f(path);
        f.mtime(1000000000, 0);
        ASSERT_EQ(w.put(f, "deep"), RAVLO_OK) << w.header_error;
        EXPECT_EQ(fs::current_path().string(), fs::canonical(s.root).string());
        // A relative hard-link target resolves from the extraction root,
        // not from the deep directory the writer changed into.
        write_file("top", "top data");
        Entry h(path + "-link");
        h.hardlink("top").size(0);
        EXPECT_EQ(w.put(h), RAVLO_OK) << w.header_error;
        EXPECT_EQ(w.close(), RAVLO_OK);
    }
    EXPECT_EQ(fs::current_path().string(), fs::canonical(s.root).string());
    EXPECT_EQ(read_file(path), "deep");
    EXPECT_EQ(read_file(path + "-link"), "top data");
    struct stat st = lstat_of(path);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    // The deep directory's fix-up reached it through the long path.
    struct stat dst = lstat_of(path.substr(0, path.size() - 5));
    EXPECT_EQ(dst.st_mode & 07777, 0700U);
    EXPECT_EQ(dst.st_mtim.tv_sec, 1000000000);
}

TEST(DiskWriterPaths, VeryLongPathBeyondTheSystemLimit)
{
    Scratch s;
    std::string path;
    for (int i = 0; i < 100; ++i)
        path += std::string(60, static_cast<char>('a' + i % 26)) + "/";
    path += "file"; // over 6000 bytes, beyond PATH_MAX
    DiskWriter w(SECURE | RAVLO_DISK_TIME);
    Entry f(path);
    f.mtime(1200000000, 0);
    ASSERT_EQ(w.put(f, "very deep"), RAVLO_OK) << w.header_error;
    EXPECT_EQ(w.finish_status, RAVLO_OK) << w.error();
    EXPECT_EQ(fs::current_path().string(), fs::canonical(s.root).string());
    // Read it back through relative steps.
    std::string rest = path;
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    while (rest.find('/') != std::string::npos) {
        std::string head = rest.substr(0, rest.find('/'));
        int next = openat(fd, head.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        rest = rest.substr(rest.find('/') + 1);
    }
    struct stat st;
    ASSERT_EQ(fstatat(fd, rest.c_str(), &st, 0), 0);
    close(fd);
    EXPECT_EQ(st.st_size, 9);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    // The scratch clean-up cannot walk paths this long; rm can.
    ravlo_test::sh("rm -rf " + ravlo_test::shell_quote(s.root + "/" + path.substr(0, 60)));
}

// ---- Creation of each type ---------------------------------------------------

TEST(DiskWriterCreate, EveryFileType)
{
    Scratch s;
    DiskWriter w(SECURE | RAVLO_DISK_PERM);
    Entry f("dir/file");
    f.file(0640);
    ASSERT_EQ(w.put(f, "hello"), RAVLO_OK) << w.header_error;
    Entry fifo("fifo");
    fifo.fifo(0600);
    ASSERT_EQ(w.put(fifo), RAVLO_OK) << w.header_error;
    Entry sym("sym");
    sym.symlink("dir/file");
    ASSERT_EQ(w.put(sym), RAVLO_OK) << w.header_error;
    Entry hard("hard");
    hard.hardlink("dir/file").size(0);
    ASSERT_EQ(w.put(hard), RAVLO_OK) << w.header_error;
    Entry chr("null");
    chr.mode(RAVLO_IFCHR | 0666);
    ravlo_entry_set_rdev(chr.get(), makedev(1, 3));
    ASSERT_EQ(w.put(chr), RAVLO_OK) << w.header_error;
    EXPECT_EQ(w.close(), RAVLO_OK);

    EXPECT_EQ(read_file("dir/file"), "hello");
    EXPECT_EQ(lstat_of("dir/file").st_mode & 07777, 0640U);
    EXPECT_TRUE(S_ISDIR(lstat_of("dir").st_mode));
    EXPECT_TRUE(S_ISFIFO(lstat_of("fifo").st_mode));
    EXPECT_EQ(lstat_of("fifo").st_mode & 0777, 0600U);
    EXPECT_TRUE(S_ISLNK(lstat_of("sym").st_mode));
    EXPECT_EQ(fs::read_symlink("sym").string(), "dir/file");
    EXPECT_EQ(lstat_of("hard").st_ino, lstat_of("dir/file").st_ino);
    struct stat n = lstat_of("null");
    EXPECT_TRUE(S_ISCHR(n.st_mode));
    EXPECT_EQ(n.st_rdev, makedev(1, 3));
}

TEST(DiskWriterCreate, HeaderWithoutDataSetsCallerSizeToZero)
{
    Scratch s;
    DiskWriter w(SECURE);
    Entry d("d");
    d.dir().size(512);
    ASSERT_EQ(ravlo_write_header(w.get(), d.get()), RAVLO_OK);
    EXPECT_EQ(ravlo_entry_size(d.get()), 0);
    EXPECT_EQ(ravlo_write_data(w.get(), "x", 1), RAVLO_WARN);
    EXPECT_EQ(w.error(), "Attempt to write to an empty file");
    EXPECT_EQ(ravlo_write_finish_entry(w.get()), RAVLO_OK);
}

TEST(DiskWriterCreate, HardLinkWithDataWritesIntoTheLinkedFile)
{
    Scratch s;
    DiskWriter w(SECURE | RAVLO_DISK_PERM);
    Entry f("orig");
    f.file(0600);
    ASSERT_EQ(w.put(f, "old contents"), RAVLO_OK);
    Entry h("alias");
    h.hardlink("orig").size(3);
    ASSERT_EQ(w.put(h, "new"), RAVLO_OK) << w.header_error;
    EXPECT_EQ(read_file("orig"), "new");
    EXPECT_EQ(lstat_of("alias").st_ino, lstat_of("orig").st_ino);

    // Without data the link leaves the file's metadata alone.
    chmod("orig", 0604);
    Entry h0("alias2");
    h0.hardlink("orig").size(0).mode(RAVLO_IFREG | 0777);
    ASSERT_EQ(w.put(h0), RAVLO_OK) << w.header_error;
    EXPECT_EQ(lstat_of("orig").st_mode & 07777, 0604U);
    EXPECT_EQ(read_file("orig"), "new");

    // A link to a FIFO with data neither hangs nor writes.
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    Entry hp("alias3");
    hp.hardlink("pipe").size(3);
    EXPECT_EQ(w.put(hp, "abc"), RAVLO_FAILED);
    // A link to itself does not destroy the file.
    Entry self("orig");
    self.hardlink("orig").size(0);
    EXPECT_EQ(w.put(self), RAVLO_OK) << w.header_error;
    EXPECT_EQ(read_file("orig"), "new");
    ravlo_write_disk_set_options(w.get(), SECURE | RAVLO_DISK_UNLINK);
    EXPECT_EQ(w.put(self), RAVLO_OK) << w.header_error;
    EXPECT_EQ(read_file("orig"), "new");
}

TEST(DiskWriterCreate, ReplacingWhatIsInTheWay)
{
    Scratch s;
    DiskWriter w(SECURE);
    // An empty directory in the way of a file is removed.
    mkdir("emptydir", 0755);
    Entry f1("emptydir");
    EXPECT_EQ(w.put(f1, "file now"), RAVLO_OK) << w.header_error;
    EXPECT_EQ(read_file("emptydir"), "file now");
    // A non-empty one cannot be.
    mkdir("full", 0755);
    write_file("full/x", "x");
    Entry f2("full");
    EXPECT_EQ(w.put(f2, "file"), RAVLO_FAILED);
    EXPECT_EQ(w.header_error, "Can't remove already-existing dir");
    // A file in the way of a directory entry, and of a parent directory.
    write_file("wasfile", "x");
    Entry d("wasfile");
    d.dir();
    EXPECT_EQ(w.put(d), RAVLO_OK) << w.header_error;
    EXPECT_TRUE(S_ISDIR(lstat_of("wasfile").st_mode));
    write_file("parent", "x");
    Entry child("parent/child");
    EXPECT_EQ(w.put(child, "c"), RAVLO_OK) << w.header_error;
    EXPECT_EQ(read_file("parent/child"), "c");
}

TEST(DiskWriterCreate, OverwriteOptions)
{
    Scratch s;
    write_file("keep", "old");
    {
        DiskWriter w(SECURE | RAVLO_DISK_NO_OVERWRITE);
        Entry e("keep");
        EXPECT_EQ(w.put(e, "new"), RAVLO_FAILED);
        EXPECT_EQ(w.header_error, "Already exists");
        EXPECT_EQ(ravlo_errno(w.get()), EEXIST);
        write_file("pfile", "x");
        Entry c("pfile/child");
        EXPECT_EQ(w.put(c, "c"), RAVLO_FAILED);
        EXPECT_EQ(w.header_error, "Can't create directory 'pfile'");
    }
    EXPECT_EQ(read_file("keep"), "old");

    struct timespec t[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    utimensat(AT_FDCWD, "keep", t, 0);
    {
        DiskWriter w(SECURE | RAVLO_DISK_NO_OVERWRITE_NEWER);
        Entry older("keep");
        older.mtime(1999999999, 999999999);
        EXPECT_EQ(w.put(older, "new"), RAVLO_FAILED);
        EXPECT_EQ(w.header_error, "File on disk is not older; skipping.");
        Entry same("keep");
        same.mtime(2000000000, 0);
        EXPECT_EQ(w.put(same, "new"), RAVLO_FAILED);
        Entry newer("keep");
        newer.mtime(2000000000, 1);
        EXPECT_EQ(w.put(newer, "newer"), RAVLO_OK) << w.header_error;
    }
    EXPECT_EQ(read_file("keep"), "newer");

    {
        DiskWriter w(SECURE | RAVLO_DISK_NO_AUTODIR);
        Entry e("missing/parent/file");
        EXPECT_EQ(w.put(e, "x"), RAVLO_FAILED);
        EXPECT_EQ(w.header_error, "Can't create 'missing/parent/file'");
        EXPECT_EQ(ravlo_errno(w.get()), ENOENT);
    }
}

// ---- Data ------------------------------------------------------------------

TEST(DiskWriterData, BlocksAtOffsetsLeaveHoles)
{
    Scratch s;
    const int64_t size = 64LL * 1024 * 1024;
    DiskWriter w(SECURE);
    Entry e("sparse");
    e.size(size);
    ASSERT_EQ(ravlo_write_header(w.get(), e.get()), RAVLO_OK);
    std::string block(4096, 'x');
    ASSERT_EQ(ravlo_write_data_block(w.get(), block.data(), block.size(), 0), RAVLO_OK);
    ASSERT_EQ(ravlo_write_data_block(w.get(), block.data(), block.size(), 32LL << 20), RAVLO_OK);
    // The tail is a hole: a block of no bytes at the end marks it, and
    // finish entry gives the file its size.
    ASSERT_EQ(ravlo_write_data_block(w.get(), nullptr, 0, size), RAVLO_OK);
    ASSERT_EQ(ravlo_write_finish_entry(w.get()), RAVLO_OK) << w.error();
    struct stat st = lstat_of("sparse");
    EXPECT_EQ(st.st_size, size);
    EXPECT_LT(st.st_blocks * 512, size / 16);
    std::string contents = read_file("sparse");
    EXPECT_EQ(contents.substr(0, 4096), block);
    EXPECT_EQ(contents.substr(32 << 20, 4096), block);
    EXPECT_EQ(contents[4096], '\0');
}

TEST(DiskWriterData, SparseOptionSkipsZeroRuns)
{
    Scratch s;
    const size_t size = 16 << 20;
    std::string data(size, '\0');
    data.replace(0, 5, "start");
    data.replace(size - 3, 3, "end");
    DiskWriter w(SECURE | RAVLO_DISK_SPARSE);
    Entry e("zeros");
    ASSERT_EQ(w.put(e, data), RAVLO_OK);
    EXPECT_EQ(w.data_status, RAVLO_OK);
    EXPECT_EQ(w.finish_status, RAVLO_OK);
    struct stat st = lstat_of("zeros");
    EXPECT_EQ(st.st_size, static_cast<off_t>(size));
    EXPECT_LT(st.st_blocks * 512, static_cast<blkcnt_t>(size / 16));
    EXPECT_EQ(read_file("zeros"), data);
}

// Data that stops short of the declared size (an archive cut inside the
// member) leaves only what arrived: never a file of the size the header
// claims, which could be any size at all. Holes inside the data that did
// arrive, and zero runs skipped for a sparse file, still count.
TEST(DiskWriterData, ShortDataKeepsWhatArrivedAndLongDataIsClipped)
{
    Scratch s;
    DiskWriter w(SECURE);
    Entry e("short");
    e.size(10000);
    ASSERT_EQ(w.put(e, std::string(4096, 'a')), RAVLO_OK);
    EXPECT_EQ(lstat_of("short").st_size, 4096);

    Entry huge("huge");
    huge.size(int64_t{1} << 40);
    ASSERT_EQ(ravlo_write_header(w.get(), huge.get()), RAVLO_OK);
    ASSERT_EQ(ravlo_write_data_block(w.get(), "head", 4, 0), RAVLO_OK);
    ASSERT_EQ(ravlo_write_data_block(w.get(), "tail", 4, 1 << 20), RAVLO_OK);
    ASSERT_EQ(ravlo_write_finish_entry(w.get()), RAVLO_OK);
    EXPECT_EQ(lstat_of("huge").st_size, (1 << 20) + 4);

    DiskWriter sparse(SECURE | RAVLO_DISK_SPARSE);
    Entry z("zeros");
    z.size(20000);
    std::string data = "x" + std::string(12287, '\0');
    ASSERT_EQ(sparse.put(z, data), RAVLO_OK);
    EXPECT_EQ(read_file("zeros"), data);

    Entry l("long");
    l.size(4);
    ASSERT_EQ(ravlo_write_header(w.get(), l.get()), RAVLO_OK);
    EXPECT_EQ(ravlo_write_data(w.get(), "abcdefgh", 8), 4);
    EXPECT_EQ(ravlo_write_data_block(w.get(), "xy", 2, 3), RAVLO_WARN);
    EXPECT_EQ(w.error(), "Write request too large");
    EXPECT_EQ(ravlo_write_finish_entry(w.get()), RAVLO_OK);
    EXPECT_EQ(read_file("long"), "abcx");
}

// A write that fails (here: the file-size limit standing in for a full
// disk) is reported, the handle goes on, and what was extracted stays.
TEST(DiskWriterData, WriteFailureLeavesTheHandleUsable)
{
    Scratch s;
    int rc = in_child(
        [] {
            signal(SIGXFSZ, SIG_IGN);
            DiskWriter w(SECURE);
            Entry first("first");
            if (w.put(first, "kept") != RAVLO_OK)
                return 1;
            struct rlimit lim = {1 << 20, 1 << 20};
            setrlimit(RLIMIT_FSIZE, &lim);
            Entry big("big");
            if (w.put(big, std::string(2 << 20, 'b')) != RAVLO_OK)
                return 2;
            if (w.data_status != RAVLO_WARN || w.data_error != "Write failed: File too large")
                return 3;
            Entry after("after");
            if (w.put(after, "fine") != RAVLO_OK)
                return 4;
            if (w.close() != RAVLO_OK)
                return 5;
            return 0;
        },
        false);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file("first"), "kept");
    EXPECT_EQ(read_file("after"), "fine");
}

TEST(DiskWriterData, PermissionErrorNamesTheEntryAndGoesOn)
{
    Scratch s;
    ASSERT_EQ(chmod(s.root.c_str(), 0777), 0);
    mkdir("locked", 0555);
    mkdir("sealed", 0);
    int rc = in_child(
        [] {
            DiskWriter w(SECURE);
            // A path the symlink check cannot examine is refused, not passed.
            Entry hidden("sealed/x/y");
            if (w.put(hidden, "x") != RAVLO_FAILED)
                return 5;
            if (w.header_error != "Could not stat sealed/x" || ravlo_errno(w.get()) != EACCES)
                return 6;
            Entry bad("locked/file");
            if (w.put(bad, "x") != RAVLO_FAILED)
                return 1;
            if (w.header_error != "Can't create 'locked/file'" || ravlo_errno(w.get()) != EACCES)
                return 2;
            Entry good("open");
            if (w.put(good, "y") != RAVLO_OK)
                return 3;
            return w.close() == RAVLO_OK ? 0 : 4;
        },
        true);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file("open"), "y");
}

// ---- Returning to the start directory ----------------------------------------------------

constexpr uid_t nobody = 65534;

std::string long_dir()
{
    std::string path;
    for (int i = 0; i < 60; ++i)
        path += std::string(48, static_cast<char>('a' + i % 26)) + "/";
    return path.substr(0, path.size() - 1); // about 2900 bytes
}

// A start directory that belongs to nobody; the test runs inside it.
class StartDir {
public:
    StartDir()
    {
        path = tmp / "start";
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(chown(path.c_str(), nobody, nobody), 0);
        saved_ = open(".", O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~StartDir()
    {
        EXPECT_EQ(fchdir(saved_), 0);
        close(saved_);
        chmod(path.c_str(), 0700);
        sh("rm -rf " + shell_quote(path));
    }
    StartDir(const StartDir &) = delete;
    StartDir &operator=(const StartDir &) = delete;
    bool has(const std::string &name) const { return lstat_of(path + "/" + name).st_mode != 0; }

    ravlo_test::TempDir tmp;
    std::string path;

private:
    int saved_ = -1;
};

// Runs `body` as nobody and returns what it reported, one line per check.
std::string as_nobody(const std::function<void(std::string &)> &body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int status = in_child(
        [&] {
            close(fds[0]);
            std::string report;
            body(report);
            ssize_t n = write(fds[1], report.data(), report.size());
            return n == static_cast<ssize_t>(report.size()) ? 0 : 1;
        },
        true);
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(status, 0);
    return out;
}

ravlo_test::RunOptions in_dir(const std::string &cwd)
{
    ravlo_test::RunOptions o;
    o.cwd = cwd;
    return o;
}

std::string line(const std::string &what, int status, struct ravlo *a)
{
    std::string text = what + ": " + std::to_string(status);
    if (status != RAVLO_OK)
        text +=
            std::string(" ") + ravlo_error_string(a) + " (" + std::to_string(ravlo_errno(a)) + ")";
    return text + "\n";
}

TEST(DiskWriterStartDir, RefusedReturnMakesTheHandleFatal)
{
    StartDir start;
    const std::string deep = long_dir();
    std::string report = as_nobody([&](std::string &out) {
        DiskWriter w(SECURE | RAVLO_DISK_TIME);
        Entry before("before");
        out += line("before", w.put(before, "b"), w.get());
        Entry far(deep + "/far");
        lose_search_permission_at_next_fchdir = true;
        out += line("far", ravlo_write_header(w.get(), far.get()), w.get());
        Entry after("after");
        out += line("after", ravlo_write_header(w.get(), after.get()), w.get());
        out += line("close", w.close(), w.get());
    });
    EXPECT_EQ(report, "before: 0\n"
                      "far: -30 chdir() failure (" +
                          std::to_string(EACCES) +
                          ")\n"
                          "after: -30 chdir() failure (" +
                          std::to_string(EACCES) +
                          ")\n"
                          "close: -30 chdir() failure (" +
                          std::to_string(EACCES) + ")\n");
    chmod(start.path.c_str(), 0700);
    EXPECT_EQ(read_file(start.path + "/before"), "b");
    EXPECT_TRUE(start.has(deep + "/far"));
    // Nothing went on to be made, here or in the deep directory.
    EXPECT_FALSE(start.has("after"));
    EXPECT_FALSE(start.has(deep + "/after"));
}

// Through a read handle: the extraction of the long entry fails, and so
// does every later one, instead of landing in the deep directory.
TEST(DiskWriterStartDir, ExtractionStopsAfterARefusedReturn)
{
    if (!ravlo_test::have_tool("python3"))
        GTEST_SKIP() << "python3 makes the archive";
    StartDir start;
    const std::string deep = long_dir();
    ASSERT_EQ(sh("python3 -c " + shell_quote(R"(
import io, sys, tarfile
with tarfile.open("in.tar", "w", format=tarfile.PAX_FORMAT) as t:
    for name in ["first", sys.argv[1] + "/far", "after"]:
        data = name[-5:].encode()
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)") + " " + shell_quote(deep),
                 in_dir(start.path))
                  .status,
              0);
    ASSERT_EQ(chown((start.path + "/in.tar").c_str(), nobody, nobody), 0);
    std::string report = as_nobody([&](std::string &out) {
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_format_all(a);
        // Open before the start directory loses its permission.
        if (ravlo_read_open_filename(a, "in.tar", 10240) != RAVLO_OK) {
            out += "open failed\n";
            return;
        }
        struct ravlo_entry *e;
        while (ravlo_read_next_header(a, &e) == RAVLO_OK) {
            std::string name = ravlo_entry_pathname(e);
            if (name.size() > 10)
                name = name.substr(name.size() - 10);
            lose_search_permission_at_next_fchdir = name.ends_with("/far");
            out += line(name, ravlo_read_extract(a, e, SECURE | RAVLO_DISK_TIME), a);
        }
        // Closing runs the writer's close, whose fix-ups are left undone: the
        // read handle says why.
        out += line("close", ravlo_read_close(a), a);
        ravlo_read_finish(a);
    });
    const std::string failure = " chdir() failure (" + std::to_string(EACCES) + ")\n";
    const std::string far = deep.substr(deep.size() - 6) + "/far";
    EXPECT_EQ(report, "first: 0\n" + far + ": -30" + failure + "after: -30" + failure +
                          "close: -30" + failure);
    chmod(start.path.c_str(), 0700);
    EXPECT_EQ(read_file(start.path + "/first"), "first");
    EXPECT_FALSE(start.has("after"));
    EXPECT_FALSE(start.has(deep + "/after"));
}

} // namespace
