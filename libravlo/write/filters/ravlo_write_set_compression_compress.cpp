// The compress (.Z) compression stage: an LZW encoder of our own with codes
// of 9 to 16 bits in block mode, which clears its dictionary with the reset
// code once the compression ratio stops improving.
#include <cstring>

#include "core/ravlo_compress_layout.h"
#include "write/filters/ravlo_write_compression_stage.h"

namespace {

using namespace ravlo_compress_layout;
using namespace ravlo_compression_stage;

// Open addressing over a prime number of slots, twice as many as there are
// codes: once the dictionary is full, most bytes of data it does not fit
// are lookups that fail, and at the 95 percent load of 69001 slots a
// failing lookup probes about 18 slots (at half load, 2). The size of the
// table changes only the speed, never the codes written.
constexpr int HASH_SLOTS = 131071;
constexpr int CODE_CEILING = 1 << MAX_WIDTH; // no code at or above is assigned
// The ratio is looked at every so many input bytes once the dictionary is
// full; a ratio that did not improve since the last look resets it.
constexpr int64_t CHECK_GAP = 10000;
constexpr unsigned char HEADER_FLAGS = FLAG_BLOCK_MODE | MAX_WIDTH;

// The masks of 0 to 8 low bits.
constexpr unsigned char rmask[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};

struct compress_stage : stage_output {
    int64_t bytes_out = 0; // compressed bytes produced, the header included
    int64_t next_check = 0;
    int width = MIN_WIDTH;
    int width_limit_code = 0;
    int code_ceiling = CODE_CEILING;
    int32_t hash_keys[HASH_SLOTS];   // byte << 16 | prefix code; -1 marks an empty slot
    uint16_t hash_codes[HASH_SLOTS]; // the code of the key in the same slot
    int next_free = FIRST_FREE_CODE;
    int64_t best_ratio = 0; // since the last reset
    int current_code = 0;   // the string matched so far
    int section_bits = 0;   // bits written in the current section of 8 codes
    unsigned char pending_bits = 0;
    size_t output_used = 0;

    void clear_dictionary() { memset(hash_keys, 0xFF, sizeof hash_keys); }
};

compress_stage *stage_of(ravlo_write *a)
{
    return static_cast<compress_stage *>(a->compressor.data);
}

int output_byte(ravlo_write *a, compress_stage *state, unsigned char c)
{
    state->output_buffer[state->output_used++] = c;
    state->bytes_out++;
    if (state->output_used < state->output_size)
        return RAVLO_OK;
    size_t room = 0;
    if (flush_full_block(a, state->output_buffer, state->output_size, &room) != RAVLO_OK)
        return RAVLO_FATAL;
    state->output_used = state->output_size - room;
    return RAVLO_OK;
}

// Pads the current section to its full `width` bytes: the decoder notices a
// width change or a reset only at a section's end.
int pad_section(ravlo_write *a, compress_stage *state)
{
    if (state->section_bits > 0) {
        if (output_byte(a, state, state->pending_bits) != RAVLO_OK)
            return RAVLO_FATAL;
        for (state->section_bits += 8; state->section_bits < 8 * state->width;
             state->section_bits += 8) {
            if (output_byte(a, state, 0) != RAVLO_OK)
                return RAVLO_FATAL;
        }
    }
    state->pending_bits = 0;
    state->section_bits = 0;
    return RAVLO_OK;
}

// Writes one code of the current width, lowest bit first, and changes the
// width after a reset or when the dictionary has outgrown it.
int output_code(ravlo_write *a, compress_stage *state, int code)
{
    const bool reset = code == RESET_CODE;
    const int offset = state->section_bits % 8;
    int bits = state->width;

    state->pending_bits = static_cast<unsigned char>(
        state->pending_bits | ((code << offset) & 0xFF));
    if (output_byte(a, state, state->pending_bits) != RAVLO_OK)
        return RAVLO_FATAL;
    code >>= 8 - offset;
    bits -= 8 - offset;
    if (bits >= 8) {
        if (output_byte(a, state, static_cast<unsigned char>(code & 0xFF)) != RAVLO_OK)
            return RAVLO_FATAL;
        code >>= 8;
        bits -= 8;
    }
    state->section_bits += state->width;
    state->pending_bits = static_cast<unsigned char>(code & rmask[bits]);
    if (state->section_bits == 8 * state->width)
        state->section_bits = 0;

    if (!reset && state->next_free <= state->width_limit_code)
        return RAVLO_OK;
    if (pad_section(a, state) != RAVLO_OK)
        return RAVLO_FATAL;
    state->width = reset ? MIN_WIDTH : state->width + 1;
    state->width_limit_code = width_limit_code(state->width, MAX_WIDTH, state->code_ceiling);
    return RAVLO_OK;
}

// Output bytes are fractions of the input scaled by 256; past 0x7FFFFF
// input bytes the output is scaled down instead, so nothing overflows.
int64_t compression_ratio(const compress_stage *state)
{
    if (state->bytes_in <= 0x7FFFFF)
        return state->bytes_in * 256 / state->bytes_out;
    int64_t r = state->bytes_out / 256;
    return r == 0 ? 0x7FFFFFFF : state->bytes_in / r;
}

// With the dictionary full: every CHECK_GAP input bytes, a ratio that has
// not improved means the frozen dictionary no longer fits the data.
int check_ratio(ravlo_write *a, compress_stage *state)
{
    if (state->bytes_in < state->next_check)
        return RAVLO_OK;
    state->next_check = state->bytes_in + CHECK_GAP;
    int64_t ratio = compression_ratio(state);
    if (ratio > state->best_ratio) {
        state->best_ratio = ratio;
        return RAVLO_OK;
    }
    state->best_ratio = 0;
    state->clear_dictionary();
    state->next_free = FIRST_FREE_CODE;
    return output_code(a, state, RESET_CODE);
}

// The slot of `key` (found), or the empty slot where it belongs.
int find_slot(const compress_stage *state, int32_t key, int c, bool *found)
{
    int i = (c << 9) ^ state->current_code; // at most 2^17 - 1
    if (i >= HASH_SLOTS)
        i -= HASH_SLOTS;
    // The secondary step of G. Knott's open addressing.
    const int displacement = i == 0 ? 1 : HASH_SLOTS - i;
    for (;;) {
        if (state->hash_keys[i] == key) {
            *found = true;
            return i;
        }
        if (state->hash_keys[i] < 0) {
            *found = false;
            return i;
        }
        i -= displacement;
        if (i < 0)
            i += HASH_SLOTS;
    }
}

// Counts and encodes `length` bytes of the uncompressed stream.
int feed(ravlo_write *a, compress_stage *state, const unsigned char *p, size_t length)
{
    if (length == 0)
        return RAVLO_OK;
    if (state->bytes_in == 0) {
        state->current_code = *p++;
        state->bytes_in++;
        length--;
    }
    for (; length > 0; length--) {
        const int c = *p++;
        state->bytes_in++;
        const int32_t key = (c << 16) + state->current_code;
        bool found = false;
        int slot = find_slot(state, key, c, &found);
        if (found) {
            state->current_code = state->hash_codes[slot];
            continue;
        }
        if (output_code(a, state, state->current_code) != RAVLO_OK)
            return RAVLO_FATAL;
        state->current_code = c;
        if (state->next_free < state->code_ceiling) {
            state->hash_keys[slot] = key;
            state->hash_codes[slot] = static_cast<uint16_t>(state->next_free++);
            continue;
        }
        if (check_ratio(a, state) != RAVLO_OK)
            return RAVLO_FATAL;
    }
    return RAVLO_OK;
}

int ravlo_compressor_compress_write(ravlo_write *a, const void *buff, size_t length)
{
    return write_through(a, stage_of(a), buff, length, feed);
}

int ravlo_compressor_compress_finish(ravlo_write *a)
{
    compress_stage *state = stage_of(a);
    int r = RAVLO_OK;
    if (state != nullptr) {
        r = end_input(a, state, feed);
        // An empty input leaves the header alone, which decodes to nothing
        // (a first code would make one byte of nothing).
        if (r == RAVLO_OK && state->bytes_in > 0)
            r = output_code(a, state, state->current_code);
        if (r == RAVLO_OK && state->section_bits % 8 != 0)
            r = output_byte(a, state, state->pending_bits);
        if (r == RAVLO_OK)
            r = write_last_block(a, state->output_buffer, state->output_size,
                                 state->output_used);
        delete state;
    }
    release_stage(a);
    return r;
}

int ravlo_compressor_compress_init(ravlo_write *a)
{
    a->archive.compression_code = RAVLO_COMPRESSION_COMPRESS;
    a->archive.compression_name = "compress";
    // The header must go out in the first block.
    if (a->bytes_per_block < static_cast<int>(HEADER_SIZE) + 1)
        return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL,
                          "Can't write Compress header as single block");
    if (int r = open_client(a); r != 0)
        return r;

    int status = RAVLO_OK;
    compress_stage *state = new_stage<compress_stage>(a, &status);
    if (state == nullptr)
        return status;
    state->bytes_out = HEADER_SIZE;
    state->next_check = CHECK_GAP;
    state->width_limit_code = width_limit_code(MIN_WIDTH, MAX_WIDTH, CODE_CEILING);
    state->clear_dictionary();
    state->output_buffer[0] = MAGIC_0;
    state->output_buffer[1] = MAGIC_1;
    state->output_buffer[2] = HEADER_FLAGS;
    state->output_used = HEADER_SIZE;
    install_stage(a, state, ravlo_compressor_compress_write, ravlo_compressor_compress_finish);
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_write_set_compression_compress(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_compress");
    return select_unconfigured_stage(ravlo_write_cast(_a), ravlo_compressor_compress_init,
                                     ravlo_compressor_compress_finish,
                                     RAVLO_COMPRESSION_COMPRESS, "compress");
}
