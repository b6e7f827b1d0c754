// Test helpers: scratch directories, running the built programs and shell
// commands (peer tools that make fixtures), and reading files back.
#ifndef RAVLO_TEST_HARNESS_H
#define RAVLO_TEST_HARNESS_H

#include <string>
#include <vector>

namespace ravlo_test {

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents
// when the object goes away.
class TempDir {
public:
    TempDir();
    // A fresh directory under `base` instead.
    explicit TempDir(const std::string &base);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunOptions {
    std::string cwd;                     // empty: the current directory
    std::string input;                   // bytes fed to standard input
    std::vector<std::string> env;        // extra NAME=value settings
    bool unprivileged = false;           // run as the user "nobody"
    int timeout_seconds = 120;
};

struct RunResult {
    int status = -1;       // exit status, or 128 + signal number
    std::string out;       // standard output
    std::string err;       // standard error
};

// A run in directory `cwd`, fed `input` on standard input.
inline RunOptions run_in(const std::string &cwd, const std::string &input = "")
{
    RunOptions o;
    o.cwd = cwd;
    o.input = input;
    return o;
}

// Runs argv[0] (a path, or a name looked up in PATH) with the arguments.
// LC_ALL=C and TZ=UTC are set unless `env` overrides them.
RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});
// The built programs.
RunResult ravtape(const std::vector<std::string> &args, const RunOptions &options = {});
RunResult ravcopy(const std::vector<std::string> &args, const RunOptions &options = {});
// `sh -c command`; same conventions as run().
RunResult sh(const std::string &command, const RunOptions &options = {});
// sh() for a step that must succeed: a failure is a test failure that shows
// the command and what it said.
RunResult sh_ok(const std::string &command, const RunOptions &options = {});

// True when a program of that name is on PATH.
bool have_tool(const std::string &name);

// How many times `what` occurs in `text` (a message that must come once).
size_t occurrences(const std::string &text, const std::string &what);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string &text);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);
// Quotes a string for sh.
std::string shell_quote(const std::string &s);

} // namespace ravlo_test

#endif
