// Extraction through a read handle: ravlo_read_extract with its progress
// callback and the protection of the archive being read, hostile archives
// made by python3's tarfile, and ravlo_read_data_into_fd with holes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "disk_writer_support.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"
#include "support/tarfile_script.h"

using namespace disk_test;
using ravlo_test::have_tool;
using ravlo_test::read_file;
using ravlo_test::RunResult;
using ravlo_test::sh;
using ravlo_test::shell_quote;
using ravlo_test::TempDir;
using ravlo_test::write_file;

namespace {

// Owns one read handle for a scope. Copying is deleted because the destructor finishes the handle,
// and two owners would finish it twice. A constructor cannot return a failure, so callers must
// check ok() before reading headers.
class Reader {
public:
    explicit Reader(const std::string &archive) : a_(ravlo_read_new())
    {
        ravlo_read_support_format_all(a_);
        ok_ = ravlo_read_open_filename(a_, archive.c_str(), 10240) == RAVLO_OK;
    }
    ~Reader() { ravlo_read_finish(a_); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    bool ok() const { return ok_; }
    struct ravlo *get() { return a_; }

private:
    struct ravlo *a_;
    bool ok_ = false;
};

// Result of one member. The message is a std::string copy, so it outlives the handle that
// extract_all finishes on return, and it is empty when status is RAVLO_OK.
struct Outcome {
    std::string path;
    int status;
    std::string message;
};

// Extracts every entry with `flags`; returns what happened to each.
std::vector<Outcome> extract_all(const std::string &archive, int flags,
                                 ravlo_extract_progress_callback *progress = nullptr,
                                 void *progress_data = nullptr)
{
    std::vector<Outcome> out;
    Reader r(archive);
    // EXPECT plus an explicit return, because gtest's ASSERT macros only work in functions that
    // return void. An archive that does not open gives an empty vector.
    EXPECT_TRUE(r.ok()) << ravlo_error_string(r.get());
    if (!r.ok())
        return out;
    if (progress != nullptr)
        ravlo_read_extract_set_progress_callback(r.get(), progress, progress_data);
    struct ravlo_entry *entry;
    int h;
    // Any header result other than RAVLO_OK ends the loop, including a warning, so the check after
    // the loop has to tell a normal end from an error.
    while ((h = ravlo_read_next_header(r.get(), &entry)) == RAVLO_OK) {
        Outcome o;
        o.path = ravlo_entry_pathname(entry);
        o.status = ravlo_read_extract(r.get(), entry, flags);
        o.message = o.status == RAVLO_OK ? "" : ravlo_error_string(r.get());
        out.push_back(o);
        // A warning only affects its own member and the loop goes on. After a fatal result h still
        // holds RAVLO_OK, so breaking here also makes the RAVLO_EOF check below fail.
        if (o.status == RAVLO_FATAL)
            break;
    }
    EXPECT_EQ(h, RAVLO_EOF) << ravlo_error_string(r.get());
    EXPECT_EQ(ravlo_read_close(r.get()), RAVLO_OK);
    return out;
}

// `data` is the caller's int, which has to stay alive for the whole extraction.
void count_progress(void *data) { ++*static_cast<int *>(data); }

TEST(Extract, TreeFromGnuTarWithModesTimesAndLinks)
{
    Scratch s;
    const std::string src = s.tmp / "src";
    // The order matters: sub gets its time after everything in ro exists, and ro turns read-only
    // last, since an ordinary user could not add entries to it afterwards. The posix format is
    // needed because its extended headers can carry the fraction of a second. The last chmod makes
    // the source tree writable again once it is archived.
    std::string cmd = "set -e; mkdir -p " + shell_quote(src) + "/ro/sub; cd " + shell_quote(src) +
                      "; printf 'hello' > ro/file; head -c 200000 /dev/urandom > ro/big;"
                      " ln -s file ro/link; ln ro/file ro/hard;"
                      " touch -d '2001-02-03 04:05:06.123456789' ro/file ro/sub;"
                      " chmod 0555 ro/sub; chmod 0555 ro;"
                      " tar --format=posix -cf " +
                      shell_quote(s.tmp / "a.tar") + " ro; chmod 0755 ro ro/sub";
    ASSERT_EQ(sh(cmd).status, 0);
    int progress = 0;
    auto outcomes = extract_all(s.tmp / "a.tar",
                                SECURE | RAVLO_DISK_TIME | RAVLO_DISK_PERM | RAVLO_DISK_OWNER,
                                count_progress, &progress);
    for (auto &o : outcomes)
        EXPECT_EQ(o.status, RAVLO_OK) << o.path << ": " << o.message;
    // More than one call is required, so a callback that fires just once for the whole archive
    // would not pass.
    EXPECT_GT(progress, 1);
    EXPECT_EQ(read_file("ro/file"), "hello");
    EXPECT_EQ(read_file("ro/big"), read_file(src + "/ro/big"));
    EXPECT_EQ(fs::read_symlink("ro/link").string(), "file");
    // Equal inode numbers prove a real hard link; a second copy with the same content would fail
    // here.
    EXPECT_EQ(lstat_of("ro/hard").st_ino, lstat_of("ro/file").st_ino);
    // tar stores a directory ahead of its contents, so ro is created first and its children after
    // it. Finding both the children and mode 0555 shows that the final mode did not keep them from
    // being written.
    EXPECT_EQ(lstat_of("ro").st_mode & 07777, 0555U);
    EXPECT_EQ(lstat_of("ro/sub").st_mode & 07777, 0555U);
    struct stat f = lstat_of("ro/file");
    EXPECT_EQ(f.st_mtim.tv_nsec, 123456789);
    // touch gave both the same time, so comparing them avoids converting the local date in the
    // command to an epoch value.
    EXPECT_EQ(lstat_of("ro/sub").st_mtim.tv_sec, f.st_mtim.tv_sec);
    // Gives back write permission so that an ordinary user can delete the extracted tree.
    chmod("ro/sub", 0755);
    chmod("ro", 0755);
}

// Hostile tar archives, made with python3's tarfile (GNU tar will not write
// most of these). Each hostile member is refused with a warning and the
// outside directory stays untouched.
TEST(Extract, HostileTarArchives)
{
    Scratch s;
    if (!ravlo_test::have_tool("python3"))
        GTEST_SKIP() << "python3 not installed";
    // Order is part of the test. Link l must exist before l/victim and h3 try to pass through it,
    // and d changes from directory to symlink and back to directory, with d/victim tried while it
    // is a symlink.
    const std::string script = ravlo_test::tarfile_script(R"PY(add("../outside/victim", "f", data=b"evil")
add("a/../../outside/victim", "f", data=b"evil")
add(outside + "/victim", "f", data=b"evil")
add("l", "l", outside)
add("l/victim", "f", data=b"evil")
add("h1", "h", outside + "/victim")
add("h2", "h", "../outside/victim")
add("h3", "h", "l/victim")
add("d", "d")
add("d", "l", outside)
add("d/victim", "f", data=b"evil")
add("d", "d")
add("ok", "f", data=b"fine")
)PY");
    write_file(s.tmp / "make.py", script);
    ASSERT_EQ(sh("python3 " + shell_quote(s.tmp / "make.py") + " " +
                 shell_quote(s.tmp / "evil.tar") + " " + shell_quote(s.outside))
                  .status,
              0);
    const std::string before = snapshot(s.outside);
    auto outcomes = extract_all(s.tmp / "evil.tar", SECURE | RAVLO_DISK_TIME | RAVLO_DISK_PERM);
    // Row i belongs to the i-th add() call. Creating a symlink that points outside is accepted;
    // writing or hard-linking through it is refused. h1, h2 and h3 have harmless names of their
    // own, so their messages come from checking the link target.
    const std::vector<std::pair<int, std::string>> expected = {
        {RAVLO_WARN, "Path contains '..'"},
        {RAVLO_WARN, "Path contains '..'"},
        {RAVLO_WARN, "Path is absolute"},
        {RAVLO_OK, ""},
        {RAVLO_WARN, "Cannot extract through symlink l"},
        {RAVLO_WARN, "Path is absolute"},
        {RAVLO_WARN, "Path contains '..'"},
        {RAVLO_WARN, "Cannot extract through symlink l"},
        {RAVLO_OK, ""},
        {RAVLO_OK, ""},
        {RAVLO_WARN, "Cannot extract through symlink d"},
        {RAVLO_OK, ""},
        {RAVLO_OK, ""},
    };
    // Must be an ASSERT, as the loop indexes outcomes by the size of expected. It also shows that
    // no refusal ended the extraction early.
    ASSERT_EQ(outcomes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(outcomes[i].status, expected[i].first) << outcomes[i].path;
        EXPECT_EQ(outcomes[i].message, expected[i].second) << outcomes[i].path;
    }
    EXPECT_EQ(snapshot(s.outside), before);
    EXPECT_EQ(read_file("ok"), "fine");
    // lstat does not follow links, so a leftover symlink to the outside directory would not count
    // as a directory here.
    EXPECT_TRUE(S_ISDIR(lstat_of("d").st_mode));
}

TEST(Extract, ArchiveBeingReadIsNotReplaced)
{
    Scratch s;
    // The transform stores victim under the name self.tar, so extracting it in the current
    // directory aims at the very archive being read.
    ASSERT_EQ(sh("tar -cf self.tar.tmp --transform 's,.*,self.tar,' -C " +
                 shell_quote(s.outside) + " victim && mv self.tar.tmp self.tar")
                  .status,
              0);
    const std::string original = read_file("self.tar");
    auto outcomes = extract_all("self.tar", SECURE);
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0].status, RAVLO_WARN);
    EXPECT_EQ(outcomes[0].message, "Refusing to overwrite archive");
    EXPECT_EQ(read_file("self.tar"), original);
}

// Data into a descriptor: holes become seeks on a file and zeros on a pipe,
// and a trailing hole still counts.
TEST(Extract, DataIntoFdKeepsHoles)
{
    Scratch s;
    const std::string src = s.tmp / "holes";
    // The file is 8 MiB of hole with six bytes at offset 4194304. Without conv=notrunc, dd would
    // cut it off at the seek offset and the trailing hole would be lost.
    ASSERT_EQ(sh("set -e; truncate -s 8M " + shell_quote(src) + "; printf 'middle' | dd of=" +
                 shell_quote(src) + " bs=1 seek=4194304 conv=notrunc status=none; tar -C " +
                 shell_quote(s.tmp.path()) + " --sparse -cf " + shell_quote(s.tmp / "s.tar") + " holes")
                  .status,
              0);
    const std::string expected = read_file(src);

    {
        Reader r(s.tmp / "s.tar");
        ASSERT_TRUE(r.ok());
        struct ravlo_entry *entry;
        ASSERT_EQ(ravlo_read_next_header(r.get(), &entry), RAVLO_OK) << ravlo_error_string(r.get());
        int fd = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ravlo_read_data_into_fd(r.get(), fd), RAVLO_OK) << ravlo_error_string(r.get());
        close(fd);
    }
    struct stat st = lstat_of("out");
    // The last data ends at 4194310, so a size of 8388608 is reached only if the trailing hole is
    // applied too.
    EXPECT_EQ(st.st_size, 8 << 20);
    // st_blocks counts 512-byte units. Under 1 MiB allocated for an 8 MiB file means the zeros
    // were not written out, which needs a file system that supports holes.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    EXPECT_EQ(read_file("out"), expected);

    // Through a pipe, where no seek is possible.
    {
        Reader r(s.tmp / "s.tar");
        ASSERT_TRUE(r.ok());
        struct ravlo_entry *entry;
        ASSERT_EQ(ravlo_read_next_header(r.get(), &entry), RAVLO_OK);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // A separate process has to drain the pipe: 8 MiB is far more than a pipe buffers by
        // default, so a single process would block in its own write.
        pid_t pid = fork();
        if (pid == 0) {
            // While the child holds a write end itself, read() would never report end of file.
            close(p[1]);
            int out = open("piped", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            char buf[65536];
            ssize_t n;
            while ((n = read(p[0], buf, sizeof buf)) > 0)
                if (write(out, buf, static_cast<size_t>(n)) != n)
                    _exit(1);
            // _exit skips the destructors and the test framework's exit work, which belong to the
            // parent.
            _exit(0);
        }
        close(p[0]);
        EXPECT_EQ(ravlo_read_data_into_fd(r.get(), p[1]), RAVLO_OK) << ravlo_error_string(r.get());
        // Has to come before waitpid: the child stops only at end of file, so waiting with this
        // end open would hang both processes.
        close(p[1]);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(read_file("piped"), expected);
}

// The same sparse member extracted to disk keeps its holes.
TEST(Extract, SparseMemberIsWrittenWithHoles)
{
    Scratch s;
    const std::string src = s.tmp / "holes";
    ASSERT_EQ(sh("set -e; truncate -s 32M " + shell_quote(src) + "; printf 'x' | dd of=" +
                 shell_quote(src) + " bs=1 seek=1000000 conv=notrunc status=none; tar -C " +
                 shell_quote(s.tmp.path()) + " --sparse --format=posix -cf " + shell_quote(s.tmp / "s.tar") +
                 " holes")
                  .status,
              0);
    auto outcomes = extract_all(s.tmp / "s.tar", SECURE | RAVLO_DISK_SPARSE);
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0].status, RAVLO_OK) << outcomes[0].message;
    struct stat st = lstat_of("holes");
    // The single data byte sits at offset 1000000, so nearly all of the 33554432 bytes are the
    // trailing hole.
    EXPECT_EQ(st.st_size, 32 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    EXPECT_EQ(read_file("holes"), read_file(src));
}

// A sparse member (data, a hole, data, a trailing hole) written by GNU tar.
std::string make_sparse_tar(const TempDir &tmp)
{
    const std::string src = tmp / "src";
    const std::string tar = tmp / "sparse.tar";
    // Gives 300000 bytes: "head" at 0, a hole, "mid" at 150000, and a hole to the end. dd's
    // statistics are discarded so that made.err shows only real errors.
    const RunResult made = sh("mkdir -p " + shell_quote(src) + " && cd " + shell_quote(src) +
                              " && printf head > f && truncate -s 200000 f"
                              " && printf mid | dd of=f bs=1 seek=150000 conv=notrunc 2>/dev/null"
                              " && truncate -s 300000 f"
                              " && tar --sparse --format=pax -cf " +
                              shell_quote(tar) + " f");
    EXPECT_EQ(made.status, 0) << made.err;
    return tar;
}

// Reads the first member of `tar` into `fd` with ravlo_read_data_into_fd.
int extract_first_into(const std::string &tar, int fd)
{
    // r keeps the first failure and the later steps are skipped, while the handle is finished on
    // every path. The descriptor stays open and belongs to the caller.
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    int r = ravlo_read_open_filename(a, tar.c_str(), 10240);
    struct ravlo_entry *entry = nullptr;
    if (r == RAVLO_OK)
        r = ravlo_read_next_header(a, &entry);
    if (r == RAVLO_OK)
        r = ravlo_read_data_into_fd(a, fd);
    ravlo_read_finish(a);
    return r;
}

// Seeking over holes on a descriptor opened for appending would move the data
// after each hole forward (appends ignore the offset): it must get zeros.
TEST(DataIntoFd, AppendingDescriptorKeepsHolesInPlace)
{
    if (!have_tool("tar"))
        GTEST_SKIP() << "GNU tar not installed";
    TempDir tmp;
    const std::string tar = make_sparse_tar(tmp);
    const std::string expected = read_file(tmp / "src/f");
    ASSERT_EQ(expected.size(), 300000u);

    const std::string out = tmp / "appended";
    write_file(out, "prefix");
    const int fd = open(out.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // With the prefix, "mid" belongs at 6 + 150000 = 150006. If the first hole were only seeked
    // over, the append would put it right after "head", at offset 10.
    EXPECT_EQ(extract_first_into(tar, fd), RAVLO_OK);
    close(fd);
    const std::string got = read_file(out);
    EXPECT_EQ(got.size(), expected.size() + 6);
    // Compared inside EXPECT_TRUE so that a failure does not print two 300 KB strings.
    EXPECT_TRUE(got == "prefix" + expected) << "data moved out of place";
}

TEST(DataIntoFd, PlainDescriptorStillGetsHoles)
{
    if (!have_tool("tar"))
        GTEST_SKIP() << "GNU tar not installed";
    TempDir tmp;
    const std::string tar = make_sparse_tar(tmp);
    const std::string out = tmp / "plain";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(extract_first_into(tar, fd), RAVLO_OK);
    close(fd);
    EXPECT_TRUE(read_file(out) == read_file(tmp / "src/f"));
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // Less strict than the tests above: it is enough that some part of the 300000 bytes was left
    // unallocated.
    EXPECT_LT(st.st_blocks * 512, st.st_size);
}

} // namespace
