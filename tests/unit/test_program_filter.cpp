// External programs as filters of the read chain and as the compression
// stage: bidding with and without a signature, the program's words, the
// judgement of how the child ended, output that comes before a failure,
// closing early, sinks that take part of what they are given, the child's
// signal set-up and descriptors, and that no child is ever left unreaped.
#include <cerrno>
#include <dirent.h>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"
#include "support/harness.h"
#include "support/memory_sink.h"
#include "support/stage_run.h"
#include "write/ravlo_write_private.h"

using namespace ravlo_test;

namespace {

// Every test ends with no child of this process left, running or dead.
class ProgramFilter : public ::testing::Test {
protected:
    void TearDown() override
    {
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
        EXPECT_EQ(errno, ECHILD);
    }
    TempDir dir;

    // An executable shell script; its path (which holds a '/') is run as
    // it is, not looked up.
    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = dir / name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    // A tar archive made by GNU tar: two small files, then a larger one.
    std::string sample_tar(size_t large_size = 200000)
    {
        sh("mkdir -p " + shell_quote(dir / "t"));
        write_file(dir / "t/a", "alpha\n");
        write_file(dir / "t/b", std::string(3000, 'b'));
        sh("head -c " + std::to_string(large_size) + " /dev/urandom > " +
           shell_quote(dir / "t/large"));
        RunResult r = sh("cd " + shell_quote(dir / "t") + " && tar cf - a b large");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    std::string through(const std::string &command, const std::string &input)
    {
        write_file(dir / "through.in", input);
        RunResult r = sh(command + " < " + shell_quote(dir / "through.in"));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

using FilterSetup = void (*)(struct ravlo *, const std::string &command);

void program_only(struct ravlo *a, const std::string &command)
{
    ravlo_read_support_compression_program(a, command.c_str());
}

struct Decoded {
    int status = RAVLO_OK; // of the open or of the failing look-ahead
    std::string bytes;
    std::string name; // compression name after open
    std::string error;
    int close_status = RAVLO_OK;
    std::string close_error;
    std::string name_after_close;
};

// Opens `input` through the filters `setup` registers and drains the last
// stage through the look-ahead interface (no format reader involved).
Decoded decode(const std::string &input, const std::string &command, size_t read_size = 0,
               FilterSetup setup = program_only)
{
    Decoded d;
    struct ravlo *a = ravlo_read_new();
    setup(a, command);
    d.status = ravlo_read_open_memory2(a, input.data(), input.size(), read_size);
    if (d.status == RAVLO_OK) {
        d.name = ravlo_compression_name(a);
        ravlo_read *r = ravlo_read_cast(a);
        for (;;) {
            ssize_t avail = 0;
            const void *p = __ravlo_read_ahead(r, 1, &avail);
            if (p == nullptr) {
                if (avail < 0)
                    d.status = RAVLO_FATAL;
                break;
            }
            d.bytes.append(static_cast<const char *>(p), static_cast<size_t>(avail));
            __ravlo_read_consume(r, avail);
        }
    }
    if (d.status != RAVLO_OK)
        d.error = ravlo_error_string(a);
    d.close_status = ravlo_read_close(a);
    if (d.close_status != RAVLO_OK)
        d.close_error = ravlo_error_string(a);
    if (ravlo_compression_name(a) != nullptr)
        d.name_after_close = ravlo_compression_name(a);
    ravlo_read_finish(a);
    return d;
}

struct Member {
    std::string name;
    std::string data;
};

struct Listing {
    std::vector<Member> members;
    int last_status = RAVLO_OK; // of the call that ended the loop
    std::string error;
    int close_status = RAVLO_OK;
    std::string close_error;
};

// Reads the archive in `input` through `command` with every format,
// `max_members` headers at the most (then closes early).
Listing list(const std::string &input, const std::string &command, size_t read_size = 0,
             size_t max_members = 1000)
{
    Listing l;
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_compression_program(a, command.c_str());
    ravlo_read_support_format_all(a);
    l.last_status = ravlo_read_open_memory2(a, input.data(), input.size(), read_size);
    while (l.last_status == RAVLO_OK && l.members.size() < max_members) {
        struct ravlo_entry *entry;
        l.last_status = ravlo_read_next_header(a, &entry);
        if (l.last_status != RAVLO_OK)
            break;
        Member m{ravlo_entry_pathname(entry), ""};
        char buffer[7000];
        ssize_t n;
        while ((n = ravlo_read_data(a, buffer, sizeof buffer)) > 0)
            m.data.append(buffer, static_cast<size_t>(n));
        if (n < 0)
            l.last_status = static_cast<int>(n);
        l.members.push_back(m);
    }
    if (l.last_status != RAVLO_OK && l.last_status != RAVLO_EOF)
        l.error = ravlo_error_string(a);
    l.close_status = ravlo_read_close(a);
    if (l.close_status != RAVLO_OK)
        l.close_error = ravlo_error_string(a);
    ravlo_read_finish(a);
    return l;
}

// ---- Reading ----------------------------------------------------------------

TEST_F(ProgramFilter, DecodesThroughTheProgramWhateverTheReadSize)
{
    std::string tar = sample_tar();
    std::string packed = through("gzip -c", tar);
    for (size_t read_size : {size_t{0}, size_t{1}, size_t{4097}}) {
        SCOPED_TRACE(read_size);
        Decoded d = decode(packed, "gzip -dc", read_size);
        EXPECT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_EQ(d.name, "Program: gzip -dc");
        EXPECT_TRUE(d.bytes == tar) << d.bytes.size() << " bytes instead of " << tar.size();
        EXPECT_EQ(d.close_status, RAVLO_OK) << d.close_error;
        // The handle still names its filter after the stage is gone.
        EXPECT_EQ(d.name_after_close, "Program: gzip -dc");
    }
    Listing l = list(packed, "gzip -dc", 1);
    ASSERT_EQ(l.last_status, RAVLO_EOF) << l.error;
    ASSERT_EQ(l.members.size(), 3u);
    EXPECT_EQ(l.members[0].name, "a");
    EXPECT_EQ(l.members[0].data, "alpha\n");
    EXPECT_EQ(l.members[1].data, std::string(3000, 'b'));
    EXPECT_EQ(l.members[2].data, read_file(dir / "t/large"));
}

TEST_F(ProgramFilter, ItsOutputIsBidOnByOtherFiltersButNotByItself)
{
    std::string tar = sample_tar();
    std::string packed = through("gzip -c", tar);
    // `cat` claims the stream once; were it to bid on its own output it
    // would stack up to the depth limit. The gzip filter then takes the
    // program's output.
    Decoded d = decode(packed, "cat", 1, [](struct ravlo *a, const std::string &command) {
        ravlo_read_support_compression_all(a);
        ravlo_read_support_compression_program(a, command.c_str());
    });
    EXPECT_EQ(d.status, RAVLO_OK) << d.error;
    EXPECT_EQ(d.name, "gzip");
    EXPECT_TRUE(d.bytes == tar);
}

TEST_F(ProgramFilter, SignatureDecidesAndTheLongerOneWins)
{
    std::string tar = sample_tar(1000);
    std::string packed = through("bzip2 -c", tar);
    // Bids are eight per signature byte: "BZh" (24) beats "BZ" (16), in
    // either order of registration; `false` would fail the stream.
    FilterSetup longer_last = [](struct ravlo *a, const std::string &command) {
        ravlo_read_support_compression_program_signature(a, "false", "BZ", 2);
        ravlo_read_support_compression_program_signature(a, command.c_str(), "BZh", 3);
    };
    FilterSetup longer_first = [](struct ravlo *a, const std::string &command) {
        ravlo_read_support_compression_program_signature(a, command.c_str(), "BZh", 3);
        ravlo_read_support_compression_program_signature(a, "false", "BZ", 2);
    };
    for (FilterSetup setup : {longer_last, longer_first}) {
        Decoded d = decode(packed, "bzip2 -dc", 0, setup);
        EXPECT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_EQ(d.name, "Program: bzip2 -dc");
        EXPECT_TRUE(d.bytes == tar);
    }
    // Input without the signature is left as it is, and no child starts.
    Decoded plain = decode(tar, "bzip2 -dc", 0, longer_last);
    EXPECT_EQ(plain.status, RAVLO_OK) << plain.error;
    EXPECT_EQ(plain.name, "none");
    EXPECT_TRUE(plain.bytes == tar);
}

TEST_F(ProgramFilter, CommandIsSplitAtBlanksWithNoShell)
{
    EXPECT_EQ(decode("abc\n", " \ttr  a-z\tA-Z ").bytes, "ABC\n");
    // No expansion of variables or patterns, no quoting.
    Decoded echoed = decode("x", "echo $HOME * 'q'");
    EXPECT_EQ(echoed.bytes, "$HOME * 'q'\n");
}

TEST_F(ProgramFilter, ABadEndIsReportedWithItsCause)
{
    struct Case {
        std::string command;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"false", "Child process exited with status 1"},
        {script("killed", "kill -9 $$"), "Child process exited with signal 9"},
        {"no-such-program-anywhere", "Can't initialise filter: no-such-program-anywhere: "},
        {dir / "missing/prog", "Can't initialise filter"},
        {" \t ", "Can't initialise filter"},
        // Quits at once with status 0: not the decoder of an empty archive.
        {"true", "Child process exited without output, leaving its input unread"},
    };
    std::string input(300000, 'x');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        Decoded d = decode(input, c.command);
        EXPECT_EQ(d.status, RAVLO_FATAL);
        EXPECT_NE(d.error.find(c.message), std::string::npos) << d.error;
        // Reported once, not once for the read and again for the close.
        EXPECT_EQ(d.error.find(c.message), d.error.rfind(c.message)) << d.error;
    }
}

TEST_F(ProgramFilter, OutputBeforeAFailureIsHandedOutFirst)
{
    std::string tar = sample_tar();
    // The first two members (header, data, header, data in 512-byte
    // records) and part of the third, then a failure.
    std::string prog = script("half", "head -c 6144; exit 3");
    Listing l = list(tar, prog, 1);
    ASSERT_GE(l.members.size(), 2u);
    EXPECT_EQ(l.members[0].data, "alpha\n");
    EXPECT_EQ(l.members[1].data, std::string(3000, 'b'));
    EXPECT_EQ(l.last_status, RAVLO_FATAL);
    EXPECT_NE(l.error.find("Child process exited with status 3"), std::string::npos) << l.error;
}

TEST_F(ProgramFilter, ClosingEarlyIsCleanAndTheChildsLastWordCounts)
{
    // Far more than is read on at close: the child is stopped with SIGPIPE,
    // which is no failure.
    std::string tar = sample_tar(8 << 20);
    Listing early = list(tar, "cat", 0, 1);
    EXPECT_EQ(early.members.size(), 1u);
    EXPECT_EQ(early.close_status, RAVLO_OK) << early.close_error;

    // At the end-of-archive marker, long before the end of the filler of
    // 1 MiB records, the reader drains the decoders to their end: the child
    // finishes, and its exit status is the end's result (a decoder that
    // complains there has found damage).
    RunResult r = sh("cd " + shell_quote(dir / "t") + " && tar -b 2048 -cf - a");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 1u << 20);
    Listing late = list(r.out, script("late", "cat; exit 4"));
    ASSERT_EQ(late.members.size(), 1u);
    EXPECT_EQ(late.last_status, RAVLO_FATAL);
    EXPECT_EQ(late.error, "Child process exited with status 4");
}

TEST_F(ProgramFilter, ChildGetsSigpipeAtItsDefaultAndTheCallerKeepsItsOwn)
{
    static volatile sig_atomic_t caught = 0;
    struct sigaction mine {}, saved {}, now {};
    mine.sa_handler = [](int) { caught = 1; };
    sigemptyset(&mine.sa_mask);
    sigaction(SIGPIPE, &mine, &saved);
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_only, &old_mask);

    // Run directly: a shell would set up its own signal mask.
    Decoded d = decode("", "grep -E ^Sig(Blk|Ign): /proc/self/status");
    // Writing to a child that has closed its input must not raise SIGPIPE
    // here; what the child writes afterwards still counts.
    Decoded closed = decode(std::string(1 << 20, 'x'),
                            script("closed", "exec 0<&-; sleep 0.2; echo done"));

    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &saved, &now);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    EXPECT_EQ(caught, 0);
    EXPECT_EQ(closed.status, RAVLO_OK) << closed.error;
    EXPECT_EQ(closed.bytes, "done\n");

    ASSERT_EQ(d.status, RAVLO_OK) << d.error;
    // A handler does not survive exec; the block mask would, so the child
    // must have had it cleared.
    for (const char *field : {"SigBlk:", "SigIgn:"}) {
        size_t at = d.bytes.find(field);
        ASSERT_NE(at, std::string::npos) << d.bytes;
        unsigned long long bits = std::stoull(d.bytes.substr(at + strlen(field)), nullptr, 16);
        EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << field;
    }
}

// Inodes of the pipes open in this process.
std::set<std::string> own_pipes()
{
    std::set<std::string> pipes;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return pipes;
    while (struct dirent *e = readdir(d)) {
        char target[256];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("pipe:", 0) == 0)
            pipes.insert(std::string(target, static_cast<size_t>(n)));
    }
    closedir(d);
    return pipes;
}

TEST_F(ProgramFilter, NoChildInheritsThePipesOfAnother)
{
    // A child holding the writing end of its own input never sees that
    // input end: fail rather than wait for it.
    alarm(60);
    std::set<std::string> before = own_pipes();
    // A first child, still running while the second starts.
    std::string input(1 << 20, 'y');
    struct ravlo *first = ravlo_read_new();
    ravlo_read_support_compression_program(first, "cat");
    ASSERT_EQ(ravlo_read_open_memory(first, input.data(), input.size()), RAVLO_OK);
    EXPECT_EQ(own_pipes().size(), before.size() + 2);

    std::string prog = script("fds", "for f in /proc/$$/fd/*; do n=${f##*/}; "
                                     "[ \"$n\" -gt 2 ] && readlink \"$f\"; done; exit 0");
    Decoded d = decode("", prog);
    ASSERT_EQ(d.status, RAVLO_OK) << d.error;
    size_t at = 0;
    while ((at = d.bytes.find("pipe:", at)) != std::string::npos) {
        size_t end = d.bytes.find('\n', at);
        std::string pipe = d.bytes.substr(at, end - at);
        // Only what this process itself let be inherited may show.
        EXPECT_EQ(before.count(pipe), 1u) << pipe << " leaked into the child";
        at = end;
    }
    ravlo_read_finish(first);
    alarm(0);
}

// ---- Writing -------------------------------------------------------------------

using Written = StageRun;

struct WriteSettings {
    int bytes_per_block = 10240;
    size_t accept_at_most = 0;
    int fail_after = -1;
};

// Pushes `data` through the program stage alone (no format writer), with
// the padding to whole blocks that the tar and cpio writers ask for.
void compress(const std::string &command, const std::string &data, const WriteSettings &s,
              Written *w)
{
    struct ravlo *a = ravlo_write_new();
    ASSERT_EQ(ravlo_write_set_compression_program(a, command.c_str()), RAVLO_OK);
    ASSERT_EQ(ravlo_write_set_bytes_per_block(a, s.bytes_per_block), RAVLO_OK);
    ravlo_write_cast(a)->pad_to_block = 1;
    w->sink.accept_at_most = s.accept_at_most;
    w->sink.fail_after = s.fail_after;
    run_stage(a, data, w);
}

TEST_F(ProgramFilter, CompressesEveryByteWhateverTheSinkTakes)
{
    std::string data;
    for (int i = 0; i < 30000; i++)
        data += "line " + std::to_string(i * 7919 % 10007) + "\n";
    const WriteSettings settings[] = {{10240, 0, -1}, {10240, 777, -1}, {512, 1, -1}};
    for (const WriteSettings &s : settings) {
        SCOPED_TRACE(testing::Message() << s.bytes_per_block << "/" << s.accept_at_most);
        // `cat` shows the exact bytes: the input, zero-padded to a whole
        // number of blocks, in order and complete.
        Written plain;
        compress("cat", data, s, &plain);
        ASSERT_EQ(plain.close_status, RAVLO_OK) << plain.error;
        std::string expected = data;
        expected.resize((data.size() + s.bytes_per_block - 1) / s.bytes_per_block *
                            s.bytes_per_block,
                        '\0');
        EXPECT_TRUE(plain.sink.bytes == expected)
            << plain.sink.bytes.size() << " bytes instead of " << expected.size();
        EXPECT_EQ(plain.raw_position, static_cast<int64_t>(expected.size()));
        for (size_t call : plain.sink.calls)
            ASSERT_LE(call, static_cast<size_t>(s.bytes_per_block));
        EXPECT_EQ(plain.name_after_close, "Program: cat");

        // A real compressor's output, read back by the peer tool.
        Written packed;
        compress("gzip -c -6", data, s, &packed);
        ASSERT_EQ(packed.close_status, RAVLO_OK) << packed.error;
        EXPECT_TRUE(through("gzip -dc", packed.sink.bytes) == expected);
    }
}

TEST_F(ProgramFilter, CompressorFailuresAreFatal)
{
    struct Case {
        std::string command;
        WriteSettings settings;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no-such-program-anywhere", {}, "Can't initialise filter"},
        // Reads everything, then fails or dies: the close says so.
        {script("fails", "cat >/dev/null; exit 1"), {}, "Filter exited with failure."},
        {script("dies", "cat >/dev/null; kill -9 $$"), {}, "Filter exited with failure."},
        // Stops reading early: the writes that follow fail.
        {"head -c 10", {}, "Can't write to filter"},
        // The sink refuses: its own message stands, and the child is
        // stopped rather than waited on forever.
        {"cat", {10240, 0, 0}, "Write error"},
    };
    std::string data(2 << 20, 'z');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        Written w;
        compress(c.command, data, c.settings, &w);
        bool failed = w.open_status == RAVLO_FATAL || w.write_status == RAVLO_FATAL ||
                      w.close_status == RAVLO_FATAL;
        EXPECT_TRUE(failed);
        EXPECT_EQ(w.error.rfind(c.message, 0), 0u) << w.error;
    }
}

} // namespace
