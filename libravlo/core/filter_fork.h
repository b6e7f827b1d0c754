// The child process behind an external-program filter, shared by the read
// chain and the write chain: starting it on two pipes, waiting on them,
// moving bytes through them, and reaping it.
#ifndef RAVLO_FILTER_FORK_H_INCLUDED
#define RAVLO_FILTER_FORK_H_INCLUDED

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "core/ravlo_owners.h"

// Starts `command`, split into words at blanks (no shell, no expansion; the
// first word is looked up along PATH), with its standard input and output on
// two pipes. Returns the child's id and the parent's ends of the pipes, both
// non-blocking and close-on-exec; or -1 with errno set and no descriptor
// left open.
pid_t __ravlo_create_child(const char *command, int *to_child, int *from_child);

// Waits, without a time limit, until the child can take input on `in` or has
// output (or has hung up) on `out`; either may be -1 to leave it out.
void __ravlo_check_child(int in, int out);

// One child and the parent's ends of its pipes. Whatever way the owner goes,
// the child is reaped: the destructor hangs up and waits for it.
struct ravlo_filter_child {
    pid_t child_pid = -1;
    unique_fd to_child;   // the child's standard input; none once closed
    unique_fd from_child; // the child's standard output; none once closed
    int wait_status = 0;  // from waitpid, once reaped
    pid_t wait_result = 0; // waitpid's return once reaped; 0 before

    ravlo_filter_child() = default;
    ravlo_filter_child(const ravlo_filter_child &) = delete;
    ravlo_filter_child &operator=(const ravlo_filter_child &) = delete;
    ~ravlo_filter_child();

    // Starts the child; false (errno set) when it could not be started.
    bool start(const char *command);
    bool reaped() const { return wait_result != 0; }
    // How the reaped child ended, when that was a failure: "Child process
    // exited with status N", "... with signal N" or "... badly". Empty for
    // a clean exit, and for SIGPIPE: a child whose reader stopped early has
    // done nothing wrong.
    std::string failure_text() const;

    // One write(2) of input to the child, retried when a signal interrupts
    // it; SIGPIPE is ignored for its length, so a child that is gone shows
    // as EPIPE instead of ending this process.
    ssize_t write_input(const void *bytes, size_t length);
    // One read(2) of the child's output, retried when a signal interrupts it.
    ssize_t read_output(void *buffer, size_t size);

    // The end of one direction: the other descriptor goes back to blocking
    // mode, since only it is left to wait on.
    void close_input();
    void close_output();

    // Closes both pipes and waits for the child (once; later calls keep
    // the first result).
    void reap();
    // Gives up on a child whose output is no longer wanted: it is stopped
    // with SIGPIPE, the signal it would get from its next write anyway, so
    // that it cannot see its input end early and report that as damage.
    // A child that has already ended keeps its own status.
    void hang_up();
};

#endif
