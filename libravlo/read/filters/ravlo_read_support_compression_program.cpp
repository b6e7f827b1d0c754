// External programs as decoders in the read chain: a bidder that claims the
// stream by a signature (or, without one, once and unconditionally), and a
// stage that pipes the upstream bytes through the program.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "core/filter_fork.h"
#include "read/filters/ravlo_read_filter_deferred.h"
#include "read/ravlo_read_private.h"

// Turns `self` into a stage that decodes through `command`.
int __ravlo_read_program(ravlo_read_filter *self, const char *command);

namespace {

constexpr size_t PROGRAM_OUTPUT_SIZE = 65536;
// What closing the stage still reads (and throws away) so that a child
// which has nearly finished can finish: the filler after the end of an
// archive is far smaller, and the child's own last checks (a checksum at
// the end of its stream) then decide its exit status. Past this much the
// child is stopped instead.
constexpr size_t DRAIN_LIMIT = size_t{1} << 20;

struct program_bidder_state {
    ravlo_string_owner command;
    ravlo_string_owner magic_bytes;
    size_t magic_len = 0;
    bool already_bid = false;
};

struct program_filter_state {
    ravlo_string_owner description; // "Program: " and the command; the stage's name
    ravlo_filter_child child;
    std::unique_ptr<unsigned char[]> output_buffer;
    size_t output_size = PROGRAM_OUTPUT_SIZE;
    deferred_failure failure;
    int64_t bytes_out = 0;
    bool input_left = false; // the child stopped taking input that was there
};

program_filter_state *state_of(ravlo_read_filter *self)
{
    return static_cast<program_filter_state *>(self->data);
}
struct ravlo *handle_of(ravlo_read_filter *self) { return &self->archive->archive; }

// ---- The bidder ---------------------------------------------------------------

int program_bidder_bid(ravlo_read_filter_bidder *bidder, ravlo_read_filter *upstream)
{
    auto *state = static_cast<program_bidder_state *>(bidder->data);
    if (state->magic_len == 0) {
        // Claimed once, so that the program's output is not handed to the
        // same program again.
        if (state->already_bid)
            return 0;
        state->already_bid = true;
        return INT_MAX;
    }
    // A signature no look-ahead can hold never matches (and must not
    // fail the stream by asking).
    if (state->magic_len > RAVLO_READ_AHEAD_MAX)
        return 0;
    ssize_t avail = 0;
    const void *p = __ravlo_read_filter_ahead(upstream, state->magic_len, &avail);
    if (p == nullptr || memcmp(p, state->magic_bytes.str.s, state->magic_len) != 0)
        return 0;
    return static_cast<int>(state->magic_len * 8);
}

int program_bidder_init(ravlo_read_filter *self)
{
    auto *state = static_cast<program_bidder_state *>(self->bidder->data);
    return __ravlo_read_program(self, state->command.c_str());
}

int program_bidder_free(ravlo_read_filter_bidder *bidder)
{
    delete static_cast<program_bidder_state *>(bidder->data);
    bidder->data = nullptr;
    return RAVLO_OK;
}

// ---- The stage ----------------------------------------------------------------

// How the child ended: RAVLO_OK, or RAVLO_WARN with the reason in `*why`.
int judge_child(const program_filter_state *state, ravlo_string *why)
{
    const std::string failure = state->child.failure_text();
    if (!failure.empty()) {
        ravlo_string_set_text(why, failure.c_str());
        return RAVLO_WARN;
    }
    // A program that quits at once (true, or a decoder that found nothing
    // it knows) would otherwise pass for the decoder of an empty archive.
    if (state->bytes_out == 0 && state->input_left) {
        ravlo_string_set_text(why, "Child process exited without output, leaving its input unread");
        return RAVLO_WARN;
    }
    return RAVLO_OK;
}

// Reaps the child (once) and judges how it ended. The reason for a bad end
// is reported unless the handle already holds a report (this one, from an
// earlier call, or the failure that led here).
int child_stop(ravlo_read_filter *self)
{
    program_filter_state *state = state_of(self);
    state->child.reap();
    ravlo_string_owner why;
    int r = judge_child(state, why.get());
    if (r != RAVLO_OK && handle_of(self)->error == nullptr)
        ravlo_set_error(handle_of(self), RAVLO_ERRNO_MISC, "%s", why.c_str());
    return r;
}

// Whether the upstream still has bytes for a child that has stopped
// taking them.
void note_input_left(ravlo_read_filter *self)
{
    program_filter_state *state = state_of(self);
    if (state->input_left || state->bytes_out > 0 || !state->child.to_child)
        return;
    ssize_t avail = 0;
    state->input_left = __ravlo_read_filter_ahead(self->upstream, 1, &avail) != nullptr;
}

// Hands the child more input from upstream, or ends its input when the
// upstream has ended. Negative when the upstream failed or the write did.
ssize_t feed_child(ravlo_read_filter *self)
{
    ravlo_filter_child &child = state_of(self)->child;
    ssize_t avail = 0;
    const void *p = __ravlo_read_filter_ahead(self->upstream, 1, &avail);
    if (p == nullptr) {
        child.close_input();
        return avail < 0 ? avail : 0;
    }
    ssize_t written = child.write_input(p, static_cast<size_t>(avail));
    if (written > 0) {
        __ravlo_read_filter_consume(self->upstream, written);
        return 0;
    }
    if (written < 0 && errno == EAGAIN) {
        __ravlo_check_child(child.to_child.get(), child.from_child.get());
        return 0;
    }
    // A child that stopped reading has all the input it wants; what it
    // writes still counts, and its exit status says whether it was content.
    if (written == 0 || errno == EPIPE) {
        state_of(self)->input_left = true;
        child.close_input();
        return 0;
    }
    int error_number = errno;
    child.close_input();
    return ravlo_fail(handle_of(self), RAVLO_FATAL, error_number, "Can't write to filter");
}

// The next bytes of the child's output: a count, 0 once the child has ended
// well, or negative (with the reason in the handle).
ssize_t child_read(ravlo_read_filter *self, unsigned char *buffer, size_t size)
{
    ravlo_filter_child &child = state_of(self)->child;
    size = std::min<size_t>(size, INT_MAX);
    for (;;) {
        ssize_t n = child.read_output(buffer, size);
        if (n > 0) {
            state_of(self)->bytes_out += n;
            return n;
        }
        if (n == 0 || errno == EPIPE) {
            note_input_left(self);
            return child_stop(self) == RAVLO_OK ? 0 : -1;
        }
        if (errno != EAGAIN)
            return ravlo_fail(handle_of(self), RAVLO_FATAL, errno,
                              "Read from filter failed unexpectedly.");
        if (!child.to_child) {
            __ravlo_check_child(-1, child.from_child.get());
            continue;
        }
        if (ssize_t r = feed_child(self); r < 0)
            return r;
    }
}

ssize_t program_filter_read(ravlo_read_filter *self, const void **p)
{
    program_filter_state *state = state_of(self);
    *p = nullptr;
    if (state->failure.pending())
        return state->failure.release(handle_of(self));
    unsigned char *buffer = state->output_buffer.get();
    size_t total = 0;
    int status = RAVLO_OK;
    while (state->child.from_child && total < state->output_size) {
        ssize_t n = child_read(self, buffer + total, state->output_size - total);
        if (n < 0) {
            status = RAVLO_FATAL;
            break;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    if (total > 0)
        *p = buffer;
    return state->failure.result(handle_of(self), status, total);
}

// Reads on (discarding) up to DRAIN_LIMIT bytes, so that a child that is
// nearly done ends by itself.
void drain_child(ravlo_read_filter *self)
{
    program_filter_state *state = state_of(self);
    size_t drained = 0;
    while (state->child.from_child && drained < DRAIN_LIMIT) {
        ssize_t n = child_read(self, state->output_buffer.get(), state->output_size);
        if (n <= 0)
            break;
        drained += static_cast<size_t>(n);
    }
}

int program_filter_close(ravlo_read_filter *self)
{
    program_filter_state *state = state_of(self);
    if (state == nullptr)
        return RAVLO_OK;
    if (!state->child.reaped() && !state->failure.pending() && !self->upstream->fatal)
        drain_child(self);
    if (!state->child.reaped())
        state->child.hang_up();
    int r = child_stop(self);
    delete state;
    self->data = nullptr;
    return r;
}

} // namespace

int __ravlo_read_program(ravlo_read_filter *self, const char *command)
{
    auto *state = new (std::nothrow) program_filter_state;
    if (state != nullptr)
        state->output_buffer.reset(new (std::nothrow) unsigned char[PROGRAM_OUTPUT_SIZE]);
    if (state == nullptr || state->output_buffer == nullptr) {
        delete state;
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM, "Can't allocate input data");
    }
    ravlo_string_set_text(state->description.get(), "Program: ");
    ravlo_string_append_text(state->description.get(), command);
    self->code = RAVLO_COMPRESSION_PROGRAM;
    self->name = state->description.c_str();

    if (!state->child.start(command)) {
        int error_number = errno;
        delete state;
        self->name = nullptr;
        return ravlo_fail(handle_of(self), RAVLO_FATAL, EINVAL, "Can't initialise filter: %s: %s",
                          command, strerror(error_number));
    }
    self->data = state;
    self->read = program_filter_read;
    // The child's pipes and the SIGPIPE disposition around writes to it
    // belong to the thread that opened the handle (the child decodes on
    // its own core anyway).
    self->thread_bound = true;
    self->skip = nullptr;
    self->close = program_filter_close;
    return RAVLO_OK;
}

extern "C" int ravlo_read_support_compression_program_signature(struct ravlo *_a,
                                                                const char *command,
                                                                const void *signature,
                                                                size_t signature_len)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_read_support_compression_program_signature");
    ravlo_read *a = ravlo_read_cast(_a);
    ravlo_read_filter_bidder *bidder = __ravlo_read_get_bidder(a);
    if (bidder == nullptr)
        return RAVLO_FATAL;
    auto *state = new (std::nothrow) program_bidder_state;
    if (state == nullptr)
        return RAVLO_FATAL;
    ravlo_string_set_text(state->command.get(), command != nullptr ? command : "");
    if (signature != nullptr && signature_len > 0) {
        __ravlo_string_append(state->magic_bytes.get(), static_cast<const char *>(signature),
                              signature_len);
        state->magic_len = signature_len;
    }
    bidder->data = state;
    bidder->bid = program_bidder_bid;
    bidder->init = program_bidder_init;
    bidder->options = nullptr;
    bidder->free = program_bidder_free;
    return RAVLO_OK;
}

extern "C" int ravlo_read_support_compression_program(struct ravlo *a, const char *command)
{
    return ravlo_read_support_compression_program_signature(a, command, nullptr, 0);
}
