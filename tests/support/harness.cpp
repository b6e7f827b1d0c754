// Implementation of the test helpers: fork/exec with pipes for the three
// standard streams, polled so that large outputs never deadlock.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ravlo_test {

namespace {

int remove_one(const char *path, const struct stat *, int type, struct FTW *)
{
    // Make directories writable first so that read-only fixtures go too.
    // Never through a symbolic link: chmod follows it, to whatever it names.
    if (type != FTW_SL && type != FTW_SLN)
        chmod(path, 0700);
    return remove(path);
}

int make_writable(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D || type == FTW_DNR || (st != nullptr && S_ISDIR(st->st_mode)))
        chmod(path, 0700);
    return 0;
}

} // namespace

namespace {

// A program run as an unprivileged user must be reachable by that user: the
// build tree may lie in a directory only root can enter (a clone under
// /root). Such runs use a copy in a world-readable scratch directory, made
// once per program and test process, under the program's own name (its
// messages start with it).
struct ProgramCopies {
    pid_t owner = getpid();
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> made;
};

ProgramCopies *program_copies = nullptr;

// Removed at exit by the process that made them: a forked child (a death
// test) that exits must not take them from its parent.
void remove_program_copies()
{
    if (program_copies != nullptr && program_copies->owner == getpid())
        delete program_copies;
}

std::string reachable_copy(const std::string &program)
{
    if (program_copies == nullptr) {
        program_copies = new ProgramCopies;
        std::atexit(remove_program_copies);
    }
    for (const auto &[source, copy] : program_copies->made)
        if (source == program)
            return copy;
    const std::string folder = program_copies->dir / std::to_string(program_copies->made.size());
    const std::string copy = folder + "/" + program.substr(program.rfind('/') + 1);
    std::ifstream in(program, std::ios::binary);
    if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0 || !in)
        throw std::runtime_error("cannot copy " + program + " for an unprivileged run");
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    if (!out || chmod(copy.c_str(), 0755) != 0)
        throw std::runtime_error("cannot copy " + program + " for an unprivileged run");
    program_copies->made.emplace_back(program, copy);
    return copy;
}

} // namespace

namespace {

std::string default_temp_base()
{
    const char *base = getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

} // namespace

TempDir::TempDir() : TempDir(default_temp_base()) {}

TempDir::TempDir(const std::string &base)
{
    std::string tmpl = base + "/ravlo-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    chmod(path_.c_str(), 0755); // unprivileged runs must be able to enter it
}

TempDir::~TempDir()
{
    nftw(path_.c_str(), make_writable, 64, FTW_PHYS);
    nftw(path_.c_str(), remove_one, 64, FTW_DEPTH | FTW_PHYS);
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &options)
{
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings = {"LC_ALL=C", "TZ=UTC"};
    for (char **e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "LC_ALL=", 7) != 0 && strncmp(*e, "TZ=", 3) != 0 &&
            strncmp(*e, "TAPE=", 5) != 0)
            env_strings.push_back(*e);
    }
    for (const auto &e : options.env) {
        std::string name = e.substr(0, e.find('='));
        for (auto it = env_strings.begin(); it != env_strings.end();) {
            if (it->compare(0, name.size() + 1, name + "=") == 0)
                it = env_strings.erase(it);
            else
                ++it;
        }
        if (e.find('=') != std::string::npos)
            env_strings.push_back(e);
    }
    std::vector<char *> envp;
    for (auto &e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    if (options.unprivileged && args[0].find('/') != std::string::npos)
        args[0] = reachable_copy(args[0]);
    std::vector<char *> argp;
    for (auto &a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    uid_t nobody_uid = 65534;
    gid_t nobody_gid = 65534;
    if (options.unprivileged) {
        if (struct passwd *pw = getpwnam("nobody")) {
            nobody_uid = pw->pw_uid;
            nobody_gid = pw->pw_gid;
        }
    }

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (options.unprivileged) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0)
                _exit(126);
        }
        signal(SIGPIPE, SIG_DFL);
        if (strchr(argp[0], '/') != nullptr)
            execve(argp[0], argp.data(), envp.data());
        else
            execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    size_t written = 0;
    if (options.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    time_t deadline = time(nullptr) + options.timeout_seconds;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open || in[1] >= 0) {
        struct pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) { fds[n] = {out[0], POLLIN, 0}; out_i = n++; }
        if (err_open) { fds[n] = {err[0], POLLIN, 0}; err_i = n++; }
        if (in[1] >= 0) { fds[n] = {in[1], POLLOUT, 0}; in_i = n++; }
        int r = poll(fds, n, 1000);
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        if (r <= 0)
            continue;
        if (out_i >= 0 && fds[out_i].revents != 0) {
            ssize_t got = read(out[0], buf, sizeof buf);
            if (got > 0) result.out.append(buf, static_cast<size_t>(got));
            else out_open = false;
        }
        if (err_i >= 0 && fds[err_i].revents != 0) {
            ssize_t got = read(err[0], buf, sizeof buf);
            if (got > 0) result.err.append(buf, static_cast<size_t>(got));
            else err_open = false;
        }
        if (in_i >= 0 && fds[in_i].revents != 0) {
            ssize_t put = write(in[1], options.input.data() + written, options.input.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            if (put < 0 && errno != EAGAIN) written = options.input.size();
            if (written >= options.input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

RunResult ravtape(const std::vector<std::string> &args, const RunOptions &options)
{
    std::vector<std::string> argv = {RAVTAPE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

RunResult ravcopy(const std::vector<std::string> &args, const RunOptions &options)
{
    std::vector<std::string> argv = {RAVCOPY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

RunResult sh(const std::string &command, const RunOptions &options)
{
    return run({"/bin/sh", "-c", command}, options);
}

RunResult sh_ok(const std::string &command, const RunOptions &options)
{
    RunResult r = sh(command, options);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    return r;
}

bool have_tool(const std::string &name)
{
    return sh("command -v " + shell_quote(name) + " >/dev/null 2>&1").status == 0;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &contents)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << contents;
}

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

} // namespace ravlo_test
