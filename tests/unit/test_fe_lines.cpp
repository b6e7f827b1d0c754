// Front-end diagnostics and the name-list reader: message layout, exit
// status, line and NUL separation, very long lines, standard input, and a
// read from a pipe that a signal interrupts.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libravlo_fe/ravfe.h"
#include "support/harness.h"

using ravlo_test::TempDir;
using ravlo_test::write_file;

namespace {

// Checks the warning and fatal-error messages, then feeds the name-list reader from temporary
// files and from a pipe on standard input. The file tests hand raw bytes to read_bytes, which
// stores them and lets read_all drain one reader into a list of strings. The pipe tests replace
// descriptor 0 for the whole process, so pipe_to_stdin and restore_stdin have to be called as a
// pair.
std::vector<std::string> read_all(const std::string &path, int nul_separated)
{
    std::vector<std::string> lines;
    struct ravfe_line_reader *lr = ravfe_line_reader(path.c_str(), nul_separated);
    // Each name is copied into its own string before the next call, so the result does not depend
    // on how long the returned pointer stays valid.
    while (const char *line = ravfe_line_reader_next(lr))
        lines.emplace_back(line);
    // The end stays the end.
    EXPECT_EQ(ravfe_line_reader_next(lr), nullptr);
    ravfe_line_reader_free(lr);
    return lines;
}

std::vector<std::string> read_bytes(const std::string &bytes, int nul_separated)
{
    TempDir dir;
    write_file(dir / "list", bytes);
    return read_all(dir / "list", nul_separated);
}

using Lines = std::vector<std::string>;

} // namespace

TEST(FeDiagnostics, WarningLayoutWithAndWithoutErrorText)
{
    ravfe_progname = "ravtape";
    testing::internal::CaptureStderr();
    ravfe_warnc(0, "Removing leading '%c' from member names", '/');
    ravfe_warnc(ENOENT, "%s: Cannot stat", "x");
    std::string err = testing::internal::GetCapturedStderr();
    // The system text comes from strerror, so the test does not depend on the wording of the C
    // library.
    EXPECT_EQ(err, "ravtape: Removing leading '/' from member names\n"
                   "ravtape: x: Cannot stat: " +
                       std::string(strerror(ENOENT)) + "\n");
}

TEST(FeDiagnosticsDeathTest, FatalErrorExitsWithStatusOne)
{
    ravfe_progname = "ravcopy";
    EXPECT_EXIT(ravfe_errc(1, 0, "bad %d", 7), testing::ExitedWithCode(1), "^ravcopy: bad 7\n$");
    EXPECT_EXIT(ravfe_errc(1, EACCES, "x"), testing::ExitedWithCode(1),
                std::string("ravcopy: x: ") + strerror(EACCES));
}

TEST(FeLineReader, LineAndNulSeparation)
{
    struct Case {
        const char *name;
        std::string bytes;
        int nul;
        Lines expected;
    };
    // Inputs with a NUL inside need an explicit length, because a plain literal would stop at the
    // first NUL. In NUL mode a terminator ends a name without starting another: "x\0" gives one
    // name, while "a\0\0b" gives an empty one in the middle.
    const std::vector<Case> cases = {
        {"blank lines and CR LF skipped", std::string("a\n\nb\r\nc"), 0, {"a", "b", "c"}},
        {"empty input", "", 0, {}},
        {"only line ends", "\n\r\n\n", 0, {}},
        {"last line unterminated", "one\ntwo", 0, {"one", "two"}},
        {"NUL mode keeps empty names", std::string("a\0\0b", 4), 1, {"a", "", "b"}},
        {"NUL mode: LF is ordinary", std::string("a\nb\0c\r", 6), 1, {"a\nb", "c\r"}},
        {"NUL mode: terminated last name", std::string("x\0", 2), 1, {"x"}},
        {"NUL mode: leading NUL", std::string("\0y", 2), 1, {"", "y"}},
        {"NUL inside a line ends the string", std::string("ab\0cd\nz", 7), 0, {"ab", "z"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read_bytes(c.bytes, c.nul), c.expected) << c.name;
}

TEST(FeLineReader, LinesLongerThanAnyBuffer)
{
    // Lines that straddle buffer boundaries, and one line many times the
    // initial buffer without a terminator.
    std::string huge(100000, 'q');
    // One different byte makes a misplaced piece visible, which a run of equal letters would hide.
    huge[54321] = 'r';
    std::string bytes;
    Lines expected;
    for (int i = 0; i < 3000; ++i) {
        // Between 0 and 12 extra letters vary the line lengths, so line ends do not fall at
        // regular offsets; i = 14 gives "name-14x".
        std::string line = "name-" + std::to_string(i) + std::string(i % 13, 'x');
        bytes += line + "\n";
        expected.push_back(line);
    }
    bytes += huge;
    expected.push_back(huge);
    EXPECT_EQ(read_bytes(bytes, 0), expected);
    EXPECT_EQ(read_bytes(huge, 1), Lines{huge});
    // Exactly one buffer's worth, so the terminator needs the reserve byte.
    std::string exact(8192, 'e');
    EXPECT_EQ(read_bytes(exact, 0), Lines{exact});
    // One byte less, so that the text and its terminator together come to 8192.
    EXPECT_EQ(read_bytes(std::string(8191, 'f'), 0), Lines{std::string(8191, 'f')});
}

TEST(FeLineReaderDeathTest, UnopenablePathIsFatal)
{
    ravfe_progname = "ravtape";
    // The file is opened by ravfe_line_reader itself, so the exit comes before a first line is
    // asked for.
    EXPECT_EXIT(ravfe_line_reader("/nonexistent/list", 0), testing::ExitedWithCode(1),
                std::string("^ravtape: Couldn't open /nonexistent/list: ") + strerror(ENOENT));
}

namespace {

// Does nothing, but having a handler keeps SIGUSR2 from ending the process and lets it interrupt a
// blocked read.
void on_alarm(int) {}

// Puts a pipe on standard input; returns the write end.
int pipe_to_stdin(int *saved_stdin)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    *saved_stdin = dup(0);
    // Descriptor 0 is now the read end, so its first number can be closed.
    dup2(fds[0], 0);
    close(fds[0]);
    // Changing the descriptor does not reset the stream's end-of-file and error flags, so a flag
    // left by an earlier test is cleared here.
    clearerr(stdin);
    return fds[1];
}

// The dup2 also closes the pipe's read end, so writing to the pipe has to be over by now.
void restore_stdin(int saved)
{
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

} // namespace

TEST(FeLineReader, StandardInputStaysOpen)
{
    int saved;
    int w = pipe_to_stdin(&saved);
    ASSERT_EQ(write(w, "a\nb", 3), 3);
    // Without this close the third call below would wait for more input instead of seeing the end.
    close(w);
    struct ravfe_line_reader *lr = ravfe_line_reader("-", 0);
    EXPECT_STREQ(ravfe_line_reader_next(lr), "a");
    EXPECT_STREQ(ravfe_line_reader_next(lr), "b");
    EXPECT_EQ(ravfe_line_reader_next(lr), nullptr);
    ravfe_line_reader_free(lr);
    // F_GETFD fails with -1 on a closed descriptor, so this shows that freeing the reader left
    // standard input open.
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    restore_stdin(saved);
}

TEST(FeLineReader, SignalDuringPipeReadIsNotAnError)
{
    // A handler without SA_RESTART, so that the blocked read really fails
    // with EINTR; the reader must retry rather than report "Can't read".
    struct sigaction sa {}, old {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &old);

    int saved;
    int w = pipe_to_stdin(&saved);
    // Taken here because inside the lambda pthread_self would name the writer.
    pthread_t reader_thread = pthread_self();
    std::thread writer([w, reader_thread] {
        // The pauses give the reader time to block in its read before each signal, and the second
        // signal catches a reader that retries just once.
        usleep(100000);
        pthread_kill(reader_thread, SIGUSR2);
        usleep(100000);
        pthread_kill(reader_thread, SIGUSR2);
        usleep(100000);
        (void)!write(w, "first\0second", 12);
        // The 12 bytes leave out the final NUL, so "second" is ended by this close.
        close(w);
    });
    struct ravfe_line_reader *lr = ravfe_line_reader("-", 1);
    Lines got;
    while (const char *line = ravfe_line_reader_next(lr))
        got.emplace_back(line);
    ravfe_line_reader_free(lr);
    writer.join();
    restore_stdin(saved);
    // The old handler returns after the join, when the writer can send no more signals.
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(got, (Lines{"first", "second"}));
}
