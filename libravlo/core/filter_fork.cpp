// Starting, feeding, draining and reaping the child process of an
// external-program filter (see filter_fork.h).
#include "core/filter_fork.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The command's words: the text with its blanks turned into terminators,
// and the argument vector pointing into it.
struct argument_vector {
    malloc_ptr<char[]> text;
    malloc_ptr<char *[]> words;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits at runs of blanks. False (errno set) when there is no word or no
// memory.
bool split_words(const char *command, argument_vector *argv)
{
    size_t count = 0;
    for (const char *p = command; *p != '\0'; ++p)
        if (!is_blank(*p) && (p == command || is_blank(p[-1])))
            ++count;
    if (count == 0) {
        errno = EINVAL;
        return false;
    }
    argv->text.reset(strdup(command));
    argv->words.reset(static_cast<char **>(calloc(count + 1, sizeof(char *))));
    if (argv->text == nullptr || argv->words == nullptr) {
        errno = ENOMEM;
        return false;
    }
    size_t n = 0;
    for (char *p = argv->text.get(); *p != '\0'; ++p) {
        if (is_blank(*p))
            *p = '\0';
        else if (p == argv->text.get() || p[-1] == '\0')
            argv->words[n++] = p;
    }
    return true;
}

void set_nonblocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return;
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// A pipe whose ends are both above the standard descriptors, so that
// putting one end on 0 or 1 in the child can never overwrite the other
// (which happens when this process runs with 0 or 1 closed). Both ends are
// close-on-exec: no other child, of this filter or another, inherits them
// and keeps a pipe open that should have reached its end.
struct pipe_ends {
    unique_fd read_end;
    unique_fd write_end;
};

bool make_pipe(pipe_ends *ends)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    unique_fd made[2] = {unique_fd(fds[0]), unique_fd(fds[1])};
    for (unique_fd &fd : made) {
        if (fd.get() > STDERR_FILENO)
            continue;
        int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0)
            return false;
        fd.reset(moved);
    }
    ends->read_end = std::move(made[0]);
    ends->write_end = std::move(made[1]);
    return true;
}

// Ignores SIGPIPE for its lifetime and then puts back what was there.
// Linux keeps an ignored signal pending while it is blocked, so when the
// caller blocks SIGPIPE, one that a write raises meanwhile is taken off
// again (unless one was pending already, which is the caller's own).
class sigpipe_ignored {
public:
    sigpipe_ignored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        restore_ = sigaction(SIGPIPE, &ignore, &saved_) == 0;
        sigset_t mask;
        if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1)
            take_back_ = !pending();
    }
    sigpipe_ignored(const sigpipe_ignored &) = delete;
    sigpipe_ignored &operator=(const sigpipe_ignored &) = delete;
    ~sigpipe_ignored()
    {
        if (take_back_ && pending()) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const struct timespec no_wait {};
            sigtimedwait(&pipe_only, nullptr, &no_wait);
        }
        if (restore_)
            sigaction(SIGPIPE, &saved_, nullptr);
    }

private:
    static bool pending()
    {
        sigset_t set;
        return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
    }

    struct sigaction saved_ {};
    bool restore_ = false;
    bool take_back_ = false;
};

// The child's signal set-up: SIGPIPE at its default action and unblocked,
// whatever this process does with it, so that a compressor whose reader
// has gone away ends the way it would in a shell pipeline.
class spawn_settings {
public:
    spawn_settings()
    {
        ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        if (!ok_)
            return;
        attr_ok_ = posix_spawnattr_init(&attr_) == 0;
        ok_ = attr_ok_;
    }
    spawn_settings(const spawn_settings &) = delete;
    spawn_settings &operator=(const spawn_settings &) = delete;
    ~spawn_settings()
    {
        if (attr_ok_)
            posix_spawnattr_destroy(&attr_);
        posix_spawn_file_actions_destroy(&actions_);
    }

    // 0 or an error number.
    int prepare(int child_input, int child_output)
    {
        if (!ok_)
            return ENOMEM;
        sigset_t defaults, mask;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigdelset(&mask, SIGPIPE);
        if (int r = posix_spawn_file_actions_adddup2(&actions_, child_input, STDIN_FILENO))
            return r;
        if (int r = posix_spawn_file_actions_adddup2(&actions_, child_output, STDOUT_FILENO))
            return r;
        if (int r = posix_spawnattr_setsigdefault(&attr_, &defaults))
            return r;
        if (int r = posix_spawnattr_setsigmask(&attr_, &mask))
            return r;
        return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }

    const posix_spawn_file_actions_t *actions() const { return &actions_; }
    const posix_spawnattr_t *attributes() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool ok_ = false;
    bool attr_ok_ = false;
};

} // namespace

pid_t __ravlo_create_child(const char *command, int *to_child, int *from_child)
{
    argument_vector argv;
    if (!split_words(command, &argv))
        return -1;
    pipe_ends input, output;
    if (!make_pipe(&input) || !make_pipe(&output))
        return -1;

    // posix_spawnp reports a program that cannot be run as its own error
    // (the child it made has then already gone), and never runs anything
    // in the child but the descriptor moves and the exec.
    pid_t pid = -1;
    spawn_settings settings;
    int r = settings.prepare(input.read_end.get(), output.write_end.get());
    if (r == 0)
        r = posix_spawnp(&pid, argv.words[0], settings.actions(), settings.attributes(),
                         argv.words.get(), environ);
    if (r != 0) {
        errno = r;
        return -1;
    }
    set_nonblocking(input.write_end.get(), true);
    set_nonblocking(output.read_end.get(), true);
    *to_child = input.write_end.release();
    *from_child = output.read_end.release();
    return pid;
}

void __ravlo_check_child(int in, int out)
{
    struct pollfd fds[2];
    nfds_t n = 0;
    if (in >= 0)
        fds[n++] = {in, POLLOUT, 0};
    if (out >= 0)
        fds[n++] = {out, POLLIN, 0};
    if (n == 0)
        return;
    // An interrupted wait simply returns: every caller tries its read or
    // write again and comes back here if there is still nothing to do.
    poll(fds, n, -1);
}

ravlo_filter_child::~ravlo_filter_child() { reap(); }

bool ravlo_filter_child::start(const char *command)
{
    int in = -1, out = -1;
    child_pid = __ravlo_create_child(command, &in, &out);
    to_child.reset(in);
    from_child.reset(out);
    return child_pid > 0;
}

ssize_t ravlo_filter_child::write_input(const void *bytes, size_t length)
{
    sigpipe_ignored guard;
    ssize_t n;
    do
        n = write(to_child.get(), bytes, length);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t ravlo_filter_child::read_output(void *buffer, size_t size)
{
    ssize_t n;
    do
        n = read(from_child.get(), buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

void ravlo_filter_child::close_input()
{
    to_child.reset();
    if (from_child)
        set_nonblocking(from_child.get(), false);
}

void ravlo_filter_child::close_output()
{
    from_child.reset();
    if (to_child)
        set_nonblocking(to_child.get(), false);
}

std::string ravlo_filter_child::failure_text() const
{
    if (wait_result < 0)
        return "Child process exited badly";
    char text[64];
    if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) != SIGPIPE) {
        std::snprintf(text, sizeof text, "Child process exited with signal %d",
                      WTERMSIG(wait_status));
        return text;
    }
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
        std::snprintf(text, sizeof text, "Child process exited with status %d",
                      WEXITSTATUS(wait_status));
        return text;
    }
    return {};
}

void ravlo_filter_child::reap()
{
    to_child.reset();
    from_child.reset();
    if (child_pid <= 0 || reaped())
        return;
    pid_t r;
    do
        r = waitpid(child_pid, &wait_status, 0);
    while (r < 0 && errno == EINTR);
    wait_result = r;
    child_pid = -1;
}

void ravlo_filter_child::hang_up()
{
    from_child.reset();
    // The child is not reaped yet, so its id cannot have been reused.
    if (child_pid > 0 && !reaped())
        kill(child_pid, SIGPIPE);
    reap();
}
