// An external program as the compression stage: the format writer's bytes
// go to the program's standard input, and what it writes to its standard
// output goes to the client sink as it comes.
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <sys/wait.h>

#include "core/filter_fork.h"
#include "write/filters/ravlo_write_compression_stage.h"
#include "write/ravlo_write_sink.h"

namespace {

using namespace ravlo_compression_stage;

// Kept from selection until the handle is freed: the description is the
// handle's compression name, which callers may still ask for after close.
struct program_config {
    ravlo_string_owner command;
    ravlo_string_owner description; // "Program: " and the command
};

// The relay buffer is the output buffer of stage_output: one block, or
// several for a sink that takes many at once (a regular file, where the
// size of each write means nothing to a reader and small ones only cost);
// what the sink has not yet accepted waits at its front.
struct program_stage : stage_output {
    ravlo_filter_child child;
    size_t relay_used = 0;
};

program_stage *stage_of(ravlo_write *a) { return static_cast<program_stage *>(a->compressor.data); }
program_config *config_of(ravlo_write *a)
{
    return static_cast<program_config *>(a->compressor.config);
}

int free_program_config(ravlo_write *a)
{
    program_config *config = config_of(a);
    if (config != nullptr && a->archive.compression_name == config->description.c_str())
        a->archive.compression_name = nullptr;
    delete config;
    a->compressor.config = nullptr;
    a->compressor.free_config = nullptr;
    return RAVLO_OK;
}

// How much of a failed child's output is read (and dropped) while waiting
// for it to end, so that how it ended can be told.
constexpr size_t FAILED_CHILD_DRAIN = 1024 * 1024;

// A write to the child failed with `error` (0: its input is closed). A child
// that stopped reading has usually ended, and how it ended is the reason
// given: its output (no use now) is drained for a while so that it is not
// stopped by our hanging up before it can exit.
int filter_write_failed(ravlo_write *a, ravlo_filter_child &child, int error)
{
    if (error == EPIPE || error == 0) {
        child.close_input();
        unsigned char dropped[16384];
        size_t drained = 0;
        while (child.from_child && drained < FAILED_CHILD_DRAIN) {
            ssize_t n = child.read_output(dropped, sizeof dropped);
            if (n <= 0)
                break;
            drained += static_cast<size_t>(n);
        }
        child.reap();
        const std::string failure = child.failure_text();
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Can't write to filter: %s",
                          failure.empty() ? "Child process stopped reading its input"
                                          : failure.c_str());
    }
    return ravlo_fail(&a->archive, RAVLO_FATAL, error, "Can't write to filter");
}

// Offers what the relay holds to the sink once; the accepted bytes leave
// its front. RAVLO_FATAL when the sink refused (it has said why).
int offer_relay(ravlo_write *a, program_stage *state)
{
    size_t accepted = 0;
    if (flush_full_block(a, state->output_buffer, state->relay_used, &accepted) != RAVLO_OK)
        return RAVLO_FATAL;
    state->relay_used -= accepted;
    return RAVLO_OK;
}

// Moves what the child has written so far into the relay and on to the
// sink, without waiting. Sets `*wait` when there was nothing to move.
int relay_output(ravlo_write *a, program_stage *state, bool *wait)
{
    ravlo_filter_child &child = state->child;
    *wait = false;
    if (state->relay_used == state->output_size)
        return offer_relay(a, state);
    ssize_t n = child.read_output(state->output_buffer + state->relay_used,
                                  state->output_size - state->relay_used);
    if (n == 0 || (n < 0 && errno == EPIPE)) {
        child.close_output();
        return RAVLO_OK;
    }
    if (n < 0 && errno == EAGAIN) {
        *wait = true;
        return RAVLO_OK;
    }
    if (n < 0)
        return ravlo_fail(&a->archive, RAVLO_FATAL, errno, "Read from filter failed unexpectedly.");
    state->relay_used += static_cast<size_t>(n);
    return offer_relay(a, state);
}

// Writes some of `length` bytes to the child (`*written` of them), taking
// its output whenever its input pipe is full, so that neither can block
// the other.
int child_write(ravlo_write *a, program_stage *state, const unsigned char *bytes, size_t length,
                size_t *written)
{
    ravlo_filter_child &child = state->child;
    *written = 0;
    if (!child.to_child || length == 0)
        return filter_write_failed(a, child, 0);
    length = std::min<size_t>(length, SSIZE_MAX);
    for (;;) {
        ssize_t n = child.write_input(bytes, length);
        if (n > 0) {
            *written = static_cast<size_t>(n);
            return RAVLO_OK;
        }
        if (n == 0) {
            child.close_input();
            return filter_write_failed(a, child, 0);
        }
        // EPIPE among them: a compressor that stopped reading cannot have
        // compressed the rest.
        if (errno != EAGAIN)
            return filter_write_failed(a, child, errno);
        if (!child.from_child) {
            // Its output has ended (and the input pipe is blocking again).
            __ravlo_check_child(child.to_child.get(), -1);
            continue;
        }
        bool wait = false;
        if (relay_output(a, state, &wait) != RAVLO_OK)
            return RAVLO_FATAL;
        if (wait)
            __ravlo_check_child(child.to_child.get(), child.from_child.get());
    }
}

int feed(ravlo_write *a, program_stage *state, const unsigned char *p, size_t length)
{
    state->bytes_in += static_cast<int64_t>(length);
    while (length > 0) {
        size_t written = 0;
        if (child_write(a, state, p, length, &written) != RAVLO_OK)
            return RAVLO_FATAL;
        p += written;
        length -= written;
    }
    return RAVLO_OK;
}

int ravlo_compressor_program_write(ravlo_write *a, const void *buff, size_t length)
{
    return write_through(a, stage_of(a), buff, length, feed);
}

// After the child's input has ended: everything it still writes goes to
// the sink, to the last byte the sink has not taken yet.
int drain_output(ravlo_write *a, program_stage *state)
{
    ravlo_filter_child &child = state->child;
    while (child.from_child) {
        bool wait = false;
        if (relay_output(a, state, &wait) != RAVLO_OK)
            return RAVLO_FATAL;
        if (wait) // cannot happen once blocking, but costs nothing to allow
            __ravlo_check_child(-1, child.from_child.get());
    }
    while (state->relay_used > 0)
        if (offer_relay(a, state) != RAVLO_OK)
            return RAVLO_FATAL;
    return RAVLO_OK;
}

bool exited_cleanly(const ravlo_filter_child &child)
{
    return child.wait_result > 0 && WIFEXITED(child.wait_status) &&
           WEXITSTATUS(child.wait_status) == 0;
}

int ravlo_compressor_program_finish(ravlo_write *a)
{
    program_stage *state = stage_of(a);
    int r = RAVLO_OK;
    if (state != nullptr) {
        r = end_input(a, state, feed);
        state->child.close_input();
        if (r == RAVLO_OK)
            r = drain_output(a, state);
        state->child.reap();
        if (!exited_cleanly(state->child) && r == RAVLO_OK)
            r = ravlo_fail(&a->archive, RAVLO_FATAL, EIO, "Filter exited with failure.");
        delete state;
    }
    a->compressor.data = nullptr;
    a->compressor.write = nullptr;
    a->compressor.finish = nullptr;
    return r;
}

constexpr size_t GATHER_BYTES = RAVLO_SINK_GATHER_BYTES;

bool widen_relay(ravlo_write *a, program_stage *state)
{
    size_t block = state->output_size;
    if (!a->sink_takes_many_blocks || block >= GATHER_BYTES)
        return true;
    size_t size = GATHER_BYTES / block * block;
    auto *wider = static_cast<unsigned char *>(realloc(state->output_buffer, size));
    if (wider == nullptr)
        return false;
    state->output_buffer = wider;
    state->output_size = size;
    return true;
}

int ravlo_compressor_program_init(ravlo_write *a)
{
    if (int r = open_client(a); r != 0)
        return r;
    if (a->bytes_per_block <= 0)
        return refuse_empty_block(a, "Program");
    program_config *config = config_of(a);
    a->archive.compression_code = RAVLO_COMPRESSION_PROGRAM;
    a->archive.compression_name = config->description.c_str();

    int status = RAVLO_OK;
    program_stage *state = new_stage<program_stage>(a, &status);
    if (state == nullptr)
        return status;
    if (!widen_relay(a, state)) {
        delete state;
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for compression buffer");
    }
    if (!state->child.start(config->command.c_str())) {
        int error_number = errno;
        delete state;
        return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL, "Can't initialise filter: %s: %s",
                          config->command.c_str(), strerror(error_number));
    }
    install_stage(a, state, ravlo_compressor_program_write, ravlo_compressor_program_finish);
    // The child compresses on its own core already; its pipes and the
    // SIGPIPE disposition around writes to it stay with the caller's thread.
    a->compressor.may_move = false;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_write_set_compression_program(struct ravlo *_a, const char *command)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_program");
    ravlo_write *a = ravlo_write_cast(_a);
    if (a->compressor.free_config != nullptr)
        a->compressor.free_config(a);
    program_config *config = new (std::nothrow) program_config;
    if (config == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Out of memory");
    ravlo_string_set_text(config->command.get(), command != nullptr ? command : "");
    ravlo_string_set_text(config->description.get(), "Program: ");
    ravlo_string_append_text(config->description.get(), config->command.c_str());
    a->compressor.config = config;
    a->compressor.free_config = free_program_config;
    a->compressor.init = ravlo_compressor_program_init;
    a->compressor.options = nullptr;
    a->compressor.finish = ravlo_compressor_program_finish;
    _a->compression_code = RAVLO_COMPRESSION_PROGRAM;
    _a->compression_name = config->description.c_str();
    return RAVLO_OK;
}
