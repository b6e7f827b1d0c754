// The pass-through stage: no compression, only blocking. It collects the
// format writer's bytes into blocks of the handle's block size and is the
// only caller of the client's write callback.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "write/ravlo_write_private.h"
#include "write/ravlo_write_sink.h"

namespace {

struct none_stage_state {
    unsigned char *buffer = nullptr; // owned; buffer_size bytes
    size_t buffer_size = 0;          // 0: no blocking
    size_t block_size = 0;           // one output block; buffer_size is a multiple
    unsigned char *next = nullptr;   // where the next byte goes
    size_t avail = 0;                // free bytes left in the buffer
    // Once the client refused bytes the stream has a gap; writing on would
    // hand out an archive that looks whole but is not.
    bool failed = false;

    ~none_stage_state() { free(buffer); }
    size_t used() const { return buffer_size - avail; }
    void reset()
    {
        next = buffer;
        avail = buffer_size;
    }
};

constexpr size_t GATHER_BYTES = RAVLO_SINK_GATHER_BYTES;

constexpr const char *NO_WRITER_MESSAGE =
    "No write callback is registered?  This is probably an internal programming error.";

none_stage_state *stage_of(ravlo_write *a) { return static_cast<none_stage_state *>(a->compressor.data); }

// Hands `length` bytes to the client, calling it again with the rest when it
// accepts only part of them.
int deliver(ravlo_write *a, none_stage_state *state, const unsigned char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = a->client_writer(&a->archive, a->client_data, bytes, length);
        if (n <= 0) {
            state->failed = true;
            return RAVLO_FATAL;
        }
        size_t accepted = std::min(static_cast<size_t>(n), length);
        a->archive.raw_position += static_cast<int64_t>(accepted);
        bytes += accepted;
        length -= accepted;
    }
    return RAVLO_OK;
}

// Blocking for a sink that takes many blocks at once: the buffer holds
// several blocks and goes out whole; long runs of the caller's bytes go out
// straight from its memory, many blocks per call, once the buffer has been
// sent up to a block boundary. The bytes and their order are those of
// one-block blocking; only the calls are fewer.
int gather_write(ravlo_write *a, none_stage_state *state, const unsigned char *p, size_t remaining)
{
    const size_t block = state->block_size;
    while (remaining > 0) {
        size_t used = state->used();
        if (used == 0 && remaining > state->buffer_size) {
            // The last block, whole or not, is kept back as in one-block mode.
            size_t direct = (remaining - 1) / block * block;
            if (deliver(a, state, p, direct) != RAVLO_OK)
                return RAVLO_FATAL;
            p += direct;
            remaining -= direct;
            continue;
        }
        size_t to_copy;
        bool send;
        if (used > 0 && remaining > state->avail) {
            // Not all of it fits: close the buffer at a block boundary so
            // that the rest may go straight out.
            to_copy = (block - used % block) % block;
            send = true;
        } else {
            to_copy = remaining;
            send = to_copy == state->avail;
        }
        memcpy(state->next, p, to_copy);
        state->next += to_copy;
        state->avail -= to_copy;
        p += to_copy;
        remaining -= to_copy;
        if (send) {
            if (deliver(a, state, state->buffer, state->used()) != RAVLO_OK)
                return RAVLO_FATAL;
            state->reset();
        }
    }
    return RAVLO_OK;
}

int none_write(ravlo_write *a, const void *buff, size_t length)
{
    none_stage_state *state = stage_of(a);
    if (a->client_writer == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER, "%s",
                          NO_WRITER_MESSAGE);
    if (state == nullptr || state->failed)
        return RAVLO_FATAL;

    const unsigned char *p = static_cast<const unsigned char *>(buff);
    size_t remaining = length;

    if (state->buffer_size == 0) {
        if (deliver(a, state, p, remaining) != RAVLO_OK)
            return RAVLO_FATAL;
        a->archive.file_position += static_cast<int64_t>(length);
        return RAVLO_OK;
    }

    if (state->buffer_size > state->block_size) {
        if (gather_write(a, state, p, remaining) != RAVLO_OK)
            return RAVLO_FATAL;
        a->archive.file_position += static_cast<int64_t>(length);
        return RAVLO_OK;
    }

    // Top up a partly filled buffer first; a full buffer goes out only now
    // that more bytes (possibly none) arrived, or at finish.
    if (state->avail < state->buffer_size) {
        size_t to_copy = std::min(remaining, state->avail);
        if (to_copy > 0) {
            memcpy(state->next, p, to_copy);
            state->next += to_copy;
            state->avail -= to_copy;
            p += to_copy;
            remaining -= to_copy;
        }
        if (state->avail == 0) {
            if (deliver(a, state, state->buffer, state->buffer_size) != RAVLO_OK)
                return RAVLO_FATAL;
            state->reset();
        }
    }

    // Whole blocks go straight from the caller's memory. Exactly one block's
    // worth is kept back so that the final block can still be padded.
    while (remaining > state->buffer_size) {
        if (deliver(a, state, p, state->buffer_size) != RAVLO_OK)
            return RAVLO_FATAL;
        p += state->buffer_size;
        remaining -= state->buffer_size;
    }

    if (remaining > 0) {
        memcpy(state->next, p, remaining);
        state->next += remaining;
        state->avail -= remaining;
    }
    a->archive.file_position += static_cast<int64_t>(length);
    return RAVLO_OK;
}

// The length of the final write: the whole blocks held, then the last
// block's bytes rounded up to the padding unit when one was chosen, else to
// a whole block.
size_t last_block_length(const ravlo_write *a, const none_stage_state *state)
{
    size_t held = state->used();
    size_t whole = held / state->block_size * state->block_size;
    size_t n = held - whole;
    if (n == 0)
        return held;
    size_t target;
    if (a->bytes_in_last_block > 0) {
        size_t unit = static_cast<size_t>(a->bytes_in_last_block);
        target = (n + unit - 1) / unit * unit;
    } else {
        target = state->block_size;
    }
    target = std::min(target, state->block_size);
    return whole + std::max(n, target);
}

int none_finish(ravlo_write *a)
{
    none_stage_state *state = stage_of(a);
    int r = RAVLO_OK;
    if (a->client_writer == nullptr) {
        r = ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER, "%s", NO_WRITER_MESSAGE);
    } else if (state != nullptr && state->failed) {
        r = RAVLO_FATAL;
    } else if (state != nullptr && state->used() > 0) {
        size_t n = state->used();
        size_t target = last_block_length(a, state);
        if (target > n)
            memset(state->buffer + n, 0, target - n);
        r = deliver(a, state, state->buffer, target);
    }
    delete state;
    a->compressor.data = nullptr;
    a->compressor.write = nullptr;
    a->compressor.finish = nullptr;
    return r;
}

int ravlo_compressor_none_init(ravlo_write *a)
{
    a->archive.compression_code = RAVLO_COMPRESSION_NONE;
    a->archive.compression_name = "none";
    if (a->client_opener != nullptr) {
        int r = a->client_opener(&a->archive, a->client_data);
        if (r != 0)
            return r;
    }
    none_stage_state *state = new (std::nothrow) none_stage_state;
    if (state == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for output buffering");
    state->block_size = a->bytes_per_block > 0 ? static_cast<size_t>(a->bytes_per_block) : 0;
    state->buffer_size = state->block_size;
    if (a->sink_takes_many_blocks && state->block_size > 0 && state->block_size < GATHER_BYTES)
        state->buffer_size = GATHER_BYTES / state->block_size * state->block_size;
    if (state->buffer_size != 0) {
        state->buffer = static_cast<unsigned char *>(malloc(state->buffer_size));
        if (state->buffer == nullptr) {
            delete state;
            return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate output buffer");
        }
    }
    state->reset();
    a->compressor.data = state;
    a->compressor.write = none_write;
    a->compressor.finish = none_finish;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_write_set_compression_none(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_none");
    ravlo_write *a = ravlo_write_cast(_a);
    // Switching stages drops the configuration of the one chosen before.
    if (a->compressor.free_config != nullptr)
        a->compressor.free_config(a);
    a->compressor.config = nullptr;
    a->compressor.free_config = nullptr;
    a->compressor.options = nullptr;
    a->compressor.init = ravlo_compressor_none_init;
    return RAVLO_OK;
}
