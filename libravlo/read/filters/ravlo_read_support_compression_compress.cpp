// compress (.Z) decoding in the read chain: a bidder for the two magic
// bytes, and an LZW decoder of our own for codes of 9 to 16 bits, packed
// least-significant bit first, with the block-mode reset code.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/ravlo_compress_layout.h"
#include "core/ravlo_endian.h"
#include "read/filters/ravlo_read_filter_deferred.h"
#include "read/ravlo_read_private.h"

namespace {

using namespace ravlo_compress_layout;

constexpr size_t COMPRESS_OUTPUT_SIZE = 65536;
constexpr int COMPRESS_BID_BITS = 16; // the magic
// The longest string is one byte per dictionary code above the bytes,
// plus the byte a code that names the entry being defined adds.
constexpr size_t STRING_STACK_SIZE = 65300;
static_assert(STRING_STACK_SIZE > TABLE_SIZE - 256 + 1);

struct compress_state {
    const unsigned char *in_ptr = nullptr; // inside the upstream look-ahead, already consumed
    size_t in_left = 0;
    uint64_t bit_store = 0; // bits read but not yet used, lowest first
    int bit_count = 0;
    size_t section_bits = 0; // bits of the codes read since the width last changed or a reset

    bool block_mode = false;
    bool finished = false;
    int code_limit = 0; // the dictionary never grows to this code
    int max_width = 0;
    int width_limit_code = 0;
    int width = MIN_WIDTH;
    int previous_code = -1;
    int first_byte = 0; // first byte of the previous string
    int next_free = 0;

    unsigned char last_bytes[TABLE_SIZE];
    uint16_t parent_codes[TABLE_SIZE];
    // A string is built backwards from the end, so that what is still to
    // be handed out is string_stack[stack_top, STRING_STACK_SIZE).
    size_t stack_top = STRING_STACK_SIZE;
    unsigned char string_stack[STRING_STACK_SIZE];

    unsigned char output_buffer[COMPRESS_OUTPUT_SIZE];
    size_t output_size = COMPRESS_OUTPUT_SIZE;
    deferred_failure failure;
};

compress_state *state_of(ravlo_read_filter *self)
{
    return static_cast<compress_state *>(self->data);
}
struct ravlo *handle_of(ravlo_read_filter *self) { return &self->archive->archive; }

int invalid_data(ravlo_read_filter *self)
{
    return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_FILE_FORMAT,
                      "Invalid compressed data");
}

int compress_bidder_bid(ravlo_read_filter_bidder *, ravlo_read_filter *upstream)
{
    ssize_t avail = 0;
    const auto *p =
        static_cast<const unsigned char *>(__ravlo_read_filter_ahead(upstream, 2, &avail));
    if (p == nullptr || p[0] != MAGIC_0 || p[1] != MAGIC_1)
        return 0;
    return COMPRESS_BID_BITS;
}

int compress_bidder_free(ravlo_read_filter_bidder *self)
{
    self->data = nullptr;
    return RAVLO_OK;
}

// Takes the next part of the upstream's output as input. RAVLO_EOF at its
// end; RAVLO_FATAL when the upstream failed (it has said why).
int refill(ravlo_read_filter *self)
{
    compress_state *state = state_of(self);
    // Whatever the upstream has is taken at once; the pointer stays good
    // until the next look-ahead, which only this stage makes.
    ssize_t avail = 0;
    const void *p = __ravlo_read_filter_ahead(self->upstream, 1, &avail);
    if (p == nullptr)
        return avail < 0 ? RAVLO_FATAL : RAVLO_EOF;
    state->in_ptr = static_cast<const unsigned char *>(p);
    state->in_left = static_cast<size_t>(avail);
    __ravlo_read_filter_consume(self->upstream, avail);
    return RAVLO_OK;
}

// Makes at least `n` bits ready. Whole words are taken while the input
// lasts, bytes near its end.
int fill_bits(ravlo_read_filter *self, int n)
{
    compress_state *state = state_of(self);
    while (state->bit_count < n) {
        if (state->in_left == 0) {
            if (int r = refill(self); r != RAVLO_OK)
                return r;
        }
        const unsigned char *in = state->in_ptr;
        size_t take = std::min(state->in_left, static_cast<size_t>(63 - state->bit_count) / 8);
        uint64_t bits = 0;
        if (state->in_left >= 8) {
            bits = ravlo_le64dec(in);
            if (take < 8)
                bits &= (uint64_t{1} << (8 * take)) - 1;
        } else {
            for (size_t i = 0; i < take; i++)
                bits |= uint64_t{in[i]} << (8 * i);
        }
        state->bit_store |= bits << state->bit_count;
        state->bit_count += static_cast<int>(8 * take);
        state->in_ptr = in + take;
        state->in_left -= take;
    }
    return RAVLO_OK;
}

// The next `n` bits (9 to 16) into `*value`; RAVLO_EOF at the end of the
// input, RAVLO_FATAL when the upstream failed.
inline int getbits(ravlo_read_filter *self, int n, int *value)
{
    compress_state *state = state_of(self);
    if (state->bit_count < n) {
        if (int r = fill_bits(self, n); r != RAVLO_OK)
            return r;
    }
    *value = static_cast<int>(state->bit_store & ((uint64_t{1} << n) - 1));
    state->bit_store >>= n;
    state->bit_count -= n;
    state->section_bits += static_cast<size_t>(n);
    return RAVLO_OK;
}

// Skips the filler after the code that ended a section early, up to where
// the section of 8 codes would have ended.
int skip_section_filler(ravlo_read_filter *self)
{
    compress_state *state = state_of(self);
    size_t skip = section_filler_bits(state->section_bits, state->width);
    state->section_bits = 0;
    // The bits at hand first (they end on a byte boundary), then whole
    // bytes of the input.
    size_t held = std::min(skip, static_cast<size_t>(state->bit_count));
    state->bit_store >>= held;
    state->bit_count -= static_cast<int>(held);
    skip -= held;
    while (skip > 0) {
        if (state->in_left == 0) {
            if (int r = refill(self); r != RAVLO_OK)
                return r;
        }
        size_t bytes = std::min(state->in_left, (skip + 7) / 8);
        state->in_ptr += bytes;
        state->in_left -= bytes;
        skip -= std::min(skip, 8 * bytes);
    }
    return RAVLO_OK;
}

void start_width(compress_state *state, int width)
{
    state->width = width;
    state->width_limit_code = width_limit_code(width, state->max_width, state->code_limit);
}

// Reads the next code that is not a reset (the resets before it clear the
// dictionary). A loop, so that a run of resets cannot exhaust the stack.
int read_code(ravlo_read_filter *self, int *code)
{
    compress_state *state = state_of(self);
    for (;;) {
        if (int r = getbits(self, state->width, code); r != RAVLO_OK)
            return r;
        if (*code != RESET_CODE || !state->block_mode)
            return RAVLO_OK;
        if (int r = skip_section_filler(self); r != RAVLO_OK)
            return r;
        start_width(state, MIN_WIDTH);
        state->next_free = FIRST_FREE_CODE;
        state->previous_code = -1;
    }
}

// Decodes one code onto the string stack and adds the dictionary entry it
// completes.
int next_code(ravlo_read_filter *self)
{
    compress_state *state = state_of(self);
    int code = 0;
    if (int r = read_code(self, &code); r != RAVLO_OK)
        return r;
    const int read = code;

    // A code may name only the entries made so far and the one being made
    // now, which needs a previous string to be made from.
    if (code > state->next_free || (code == state->next_free && state->previous_code < 0))
        return invalid_data(self);

    size_t top = STRING_STACK_SIZE;
    if (code == state->next_free) {
        // The string being defined: the previous one plus its first byte.
        state->string_stack[--top] = static_cast<unsigned char>(state->first_byte);
        code = state->previous_code;
    }
    // Every entry's parent is an older entry, so the walk ends within the
    // stack; the check only guards against a broken table.
    while (code >= 256) {
        if (top == 0)
            return invalid_data(self);
        state->string_stack[--top] = state->last_bytes[code];
        code = state->parent_codes[code];
    }
    state->string_stack[--top] = static_cast<unsigned char>(code);
    state->first_byte = code;
    state->stack_top = top;

    if (state->next_free < state->code_limit && state->previous_code >= 0) {
        state->parent_codes[state->next_free] = static_cast<uint16_t>(state->previous_code);
        state->last_bytes[state->next_free] = static_cast<unsigned char>(state->first_byte);
        state->next_free++;
    }
    if (state->next_free > state->width_limit_code) {
        // The encoder pads the section at a width change as at a reset;
        // in block mode the section is always full there, so this skips
        // nothing, but streams without block mode change width mid-section.
        if (int r = skip_section_filler(self); r != RAVLO_OK)
            return r;
        start_width(state, state->width + 1);
    }
    state->previous_code = read;
    return RAVLO_OK;
}

// The end of the input: a clean end leaves fewer than 8 bits unused (the
// last byte's padding); a whole byte or more is part of a code cut short,
// unless it is zero: the zeros a tape block or our own last block was
// filled with, which decode as codes 0 up to the end.
int end_of_input(ravlo_read_filter *self)
{
    compress_state *state = state_of(self);
    state->finished = true;
    if (state->bit_count >= 8 && state->bit_store != 0)
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_FILE_FORMAT,
                          "Truncated compress (.Z) input");
    return RAVLO_OK;
}

// Fills the output block from the string stack, decoding as it empties.
int compress_fill(ravlo_read_filter *self, size_t &used)
{
    compress_state *state = state_of(self);
    while (used < state->output_size && !state->finished) {
        size_t pending = STRING_STACK_SIZE - state->stack_top;
        if (pending > 0) {
            // Most strings are a few bytes long: a loop beats a call.
            size_t n = std::min(pending, state->output_size - used);
            const unsigned char *from = state->string_stack + state->stack_top;
            unsigned char *to = state->output_buffer + used;
            if (n <= 16) {
                for (size_t i = 0; i < n; i++)
                    to[i] = from[i];
            } else {
                memcpy(to, from, n);
            }
            state->stack_top += n;
            used += n;
            continue;
        }
        int r = next_code(self);
        if (r == RAVLO_EOF)
            return end_of_input(self);
        if (r != RAVLO_OK)
            return RAVLO_FATAL;
    }
    return RAVLO_OK;
}

ssize_t compress_filter_read(ravlo_read_filter *self, const void **p)
{
    compress_state *state = state_of(self);
    *p = nullptr;
    if (state->failure.pending())
        return state->failure.release(handle_of(self));
    if (state->finished)
        return 0;
    size_t used = 0;
    int status = compress_fill(self, used);
    if (used > 0)
        *p = state->output_buffer;
    return state->failure.result(handle_of(self), status, used);
}

int compress_filter_close(ravlo_read_filter *self)
{
    delete state_of(self);
    self->data = nullptr;
    return RAVLO_OK;
}

// Reads the header. A largest width above 16 would index past the tables,
// and one below 9 leaves no room for a single dictionary entry: neither is
// a stream any compressor writes.
int read_header(ravlo_read_filter *self)
{
    compress_state *state = state_of(self);
    ssize_t avail = 0;
    const auto *h = static_cast<const unsigned char *>(
        __ravlo_read_filter_ahead(self->upstream, HEADER_SIZE, &avail));
    if (h == nullptr) {
        if (avail < 0)
            return RAVLO_FATAL;
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_FILE_FORMAT,
                          "Truncated compress (.Z) header");
    }
    const int max_width = h[2] & FLAG_WIDTH_MASK;
    state->block_mode = (h[2] & FLAG_BLOCK_MODE) != 0;
    __ravlo_read_filter_consume(self->upstream, HEADER_SIZE);
    if (max_width < MIN_WIDTH || max_width > MAX_WIDTH)
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_FILE_FORMAT,
                          "Unsupported compress (.Z) code width %d "
                          "(codes of 9 to 16 bits can be read)",
                          max_width);
    state->max_width = max_width;
    state->code_limit = 1 << max_width;
    return RAVLO_OK;
}

int compress_bidder_init(ravlo_read_filter *self)
{
    self->code = RAVLO_COMPRESSION_COMPRESS;
    self->name = "compress (.Z)";
    compress_state *state = new (std::nothrow) compress_state;
    if (state == nullptr)
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for %s decompression", self->name);
    self->data = state;
    if (read_header(self) != RAVLO_OK) {
        delete state;
        self->data = nullptr;
        return RAVLO_FATAL;
    }
    self->read = compress_filter_read;
    self->skip = nullptr;
    self->close = compress_filter_close;

    state->next_free = state->block_mode ? FIRST_FREE_CODE : RESET_CODE;
    start_width(state, MIN_WIDTH);
    for (int code = 0; code < 256; code++) {
        state->parent_codes[code] = 0;
        state->last_bytes[code] = static_cast<unsigned char>(code);
    }
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_compression_compress(struct ravlo *_a)
{
    ravlo_read_filter_bidder *bidder =
        __ravlo_read_register_bidder(_a, "ravlo_read_support_compression_compress", compress_bidder_bid, compress_bidder_init);
    bidder->free = compress_bidder_free;
    return RAVLO_OK;
}
