// The disk writer goes back to its start directory after an entry with a
// long path; when that is refused, every later path would land in the deep
// directory instead, so the handle becomes fatal and extraction stops.
//
// Nothing between the move into the deep directory and the move back waits
// on anything outside, so the failure is brought about here: this program
// provides fchdir itself, and once armed, that fchdir first takes search
// permission away from the directory it returns to (as its owner, the user
// nobody, may) and then asks the kernel, which refuses with EACCES.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "disk_writer_support.h"

using namespace disk_test;
using ravlo_test::read_file;
using ravlo_test::sh;
using ravlo_test::shell_quote;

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
        text += std::string(" ") + ravlo_error_string(a) + " (" + std::to_string(ravlo_errno(a)) + ")";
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
                      "far: -30 chdir() failure (" + std::to_string(EACCES) + ")\n"
                      "after: -30 chdir() failure (" + std::to_string(EACCES) + ")\n"
                      "close: -30 chdir() failure (" + std::to_string(EACCES) + ")\n");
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
)") + " " + shell_quote(deep), in_dir(start.path)).status, 0);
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
    EXPECT_EQ(report, "first: 0\n" + far + ": -30" + failure +
                      "after: -30" + failure + "close: -30" + failure);
    chmod(start.path.c_str(), 0700);
    EXPECT_EQ(read_file(start.path + "/first"), "first");
    EXPECT_FALSE(start.has("after"));
    EXPECT_FALSE(start.has(deep + "/after"));
}

} // namespace
