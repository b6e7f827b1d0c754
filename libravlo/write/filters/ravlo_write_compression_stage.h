// What the compression stages share: their selector, their start, the level
// and thread options, the write path, the steps of finish that come before
// and after the encoder's own, handing a full output block to the client
// sink, and the last block.
#ifndef RAVLO_WRITE_COMPRESSION_STAGE_H_INCLUDED
#define RAVLO_WRITE_COMPRESSION_STAGE_H_INCLUDED

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ravlo_frame_layout.h"
#include "core/ravlo_option_values.h"
#include "write/ravlo_write_private.h"

namespace ravlo_compression_stage {

constexpr const char *NO_WRITER_MESSAGE =
    "No write callback is registered?  This is probably an internal programming error.";

// The configuration of every stage: the level, and the threads of the
// stages that can use them (1, the default, keeps them single-threaded and
// their output as it always was; 0 asks for one per core). Read once by init.
struct stage_config {
    int level;
    int threads = 1;
    // gzip: the header carries the time of writing ("!timestamp": 0, no
    // time, so that the same input always gives the same bytes).
    bool timestamp = true;
};

// The part of every stage's state that the shared steps work on. Each
// stage adds its encoder (ended by its own destructor, before this one
// frees the buffer) and `used()`, the bytes of the buffer filled so far.
struct stage_output {
    int64_t bytes_in = 0;
    unsigned char *output_buffer = nullptr; // bytes_per_block bytes
    size_t output_size = 0;
    // Set once the sink or the encoder failed: the compressed stream has a
    // gap, and anything written after it would only look whole.
    bool failed = false;

    stage_output() = default;
    stage_output(const stage_output &) = delete;
    stage_output &operator=(const stage_output &) = delete;
    ~stage_output() { free(output_buffer); }
};

inline int free_stage_config(ravlo_write *a)
{
    delete static_cast<stage_config *>(a->compressor.config);
    a->compressor.config = nullptr;
    a->compressor.free_config = nullptr;
    return RAVLO_OK;
}

inline int configured_level(const ravlo_write *a, int default_level)
{
    const auto *config = static_cast<const stage_config *>(a->compressor.config);
    return config != nullptr ? config->level : default_level;
}

inline void set_configured_level(ravlo_write *a, int level)
{
    static_cast<stage_config *>(a->compressor.config)->level = level;
}

// The body of the selector of a stage without options or configuration:
// the configuration of the stage chosen before goes with it.
inline int select_unconfigured_stage(ravlo_write *a, int (*init)(ravlo_write *),
                                     int (*finish)(ravlo_write *), int code, const char *name)
{
    if (a->compressor.free_config != nullptr)
        a->compressor.free_config(a);
    a->compressor.config = nullptr;
    a->compressor.free_config = nullptr;
    a->compressor.init = init;
    a->compressor.options = nullptr;
    a->compressor.finish = finish;
    a->archive.compression_code = code;
    a->archive.compression_name = name;
    return RAVLO_OK;
}

inline int configured_threads(const ravlo_write *a)
{
    const auto *config = static_cast<const stage_config *>(a->compressor.config);
    return config != nullptr ? config->threads : 1;
}

// "threads=N" for the stages that take it: RAVLO_OK, or RAVLO_WARN for
// another key or a value that is no thread count (left unchanged then).
inline int set_threads_option(ravlo_write *a, const char *key, const char *value)
{
    int threads = 0;
    if (key == nullptr || strcmp(key, "threads") != 0 || !__ravlo_option_threads(value, &threads))
        return RAVLO_WARN;
    static_cast<stage_config *>(a->compressor.config)->threads = threads;
    return RAVLO_OK;
}

// The body of every selector once the handle is validated: a fresh
// configuration with the default level, the stage's slots, code and name.
inline int select_stage(ravlo_write *a, int default_level, int (*init)(ravlo_write *),
                        int (*options)(ravlo_write *, const char *, const char *),
                        int (*finish)(ravlo_write *), int code, const char *name)
{
    stage_config *config = new (std::nothrow) stage_config{default_level};
    if (config == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Out of memory");
    select_unconfigured_stage(a, init, finish, code, name);
    a->compressor.config = config;
    a->compressor.free_config = free_stage_config;
    a->compressor.options = options;
    return RAVLO_OK;
}

// The client's opener, which every stage calls first: its non-zero result
// is the stage's.
inline int open_client(ravlo_write *a)
{
    if (a->client_opener == nullptr)
        return 0;
    return a->client_opener(&a->archive, a->client_data);
}

// A zeroed stage state with its output buffer of one block; nullptr after
// a failure, which has been reported and whose status is in `*status`.
template <typename Stage>
Stage *new_stage(ravlo_write *a, int *status)
{
    Stage *state = new (std::nothrow) Stage;
    if (state == nullptr) {
        *status = ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                             "Can't allocate data for compression");
        return nullptr;
    }
    state->output_size = static_cast<size_t>(a->bytes_per_block);
    state->output_buffer = static_cast<unsigned char *>(malloc(state->output_size));
    if (state->output_buffer == nullptr) {
        delete state;
        *status = ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                             "Can't allocate data for compression buffer");
        return nullptr;
    }
    return state;
}

// Makes a started state the handle's stage.
inline void install_stage(ravlo_write *a, void *state,
                          int (*write)(ravlo_write *, const void *, size_t),
                          int (*finish)(ravlo_write *))
{
    a->compressor.data = state;
    a->compressor.write = write;
    a->compressor.finish = finish;
    // An encoder with threads of its own already works beside the caller.
    a->compressor.may_move = configured_threads(a) == 1;
}

// The end of every finish, whether or not the stage started: no stage
// left, and the configuration freed.
inline void release_stage(ravlo_write *a)
{
    a->compressor.data = nullptr;
    a->compressor.write = nullptr;
    a->compressor.finish = nullptr;
    free_stage_config(a);
}

// The stages' one option. Returns the digit, or -1 for another key or for
// a value that is not exactly one decimal digit.
inline int parse_level_option(const char *key, const char *value)
{
    if (key == nullptr || strcmp(key, "compression-level") != 0)
        return -1;
    if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0')
        return -1;
    return value[0] - '0';
}

// The level option of the stages whose levels go past one digit: the key
// "compression-level" or "level" and a decimal number within [minimum,
// maximum]. Returns false (and changes nothing) for anything else.
inline bool parse_wide_level_option(const char *key, const char *value, int minimum, int maximum,
                                    int *level)
{
    if (key == nullptr || (strcmp(key, "compression-level") != 0 && strcmp(key, "level") != 0))
        return false;
    return __ravlo_option_integer(value, minimum, maximum, level);
}

// Hands the whole output buffer to the sink. What the sink did not take
// moves to the front so that it leads the next block; `*room` becomes the
// free space after it. RAVLO_FATAL when the sink refused (it has said why).
inline int flush_full_block(ravlo_write *a, unsigned char *buffer, size_t size, size_t *room)
{
    ssize_t n = a->client_writer(&a->archive, a->client_data, buffer, size);
    if (n <= 0)
        return RAVLO_FATAL;
    size_t accepted = std::min(static_cast<size_t>(n), size);
    if (accepted < size)
        memmove(buffer, buffer + accepted, size - accepted);
    a->archive.raw_position += static_cast<int64_t>(accepted);
    *room = accepted;
    return RAVLO_OK;
}

// What a stage's drive loop does when the encoder's output window is
// full: the block goes to the sink and the window becomes the room it
// left. `Byte` and `Count` are the encoder library's own types.
template <typename Byte, typename Count>
int refill_window(ravlo_write *a, stage_output *state, Byte **next_out, Count *avail_out)
{
    size_t room = 0;
    if (flush_full_block(a, state->output_buffer, state->output_size, &room) != RAVLO_OK)
        return RAVLO_FATAL;
    *next_out = reinterpret_cast<Byte *>(state->output_buffer + (state->output_size - room));
    *avail_out = static_cast<Count>(room);
    return RAVLO_OK;
}

// Appends `length` bytes to the output buffer, whose first `*used` bytes
// are filled, handing it to the sink whenever it is full: for stages whose
// encoder writes elsewhere first (and for trailers after the encoder's end).
inline int append_to_blocks(ravlo_write *a, unsigned char *buffer, size_t size, size_t *used,
                            const unsigned char *p, size_t length)
{
    while (length > 0) {
        if (*used == size) {
            size_t room = 0;
            if (flush_full_block(a, buffer, size, &room) != RAVLO_OK)
                return RAVLO_FATAL;
            *used = size - room;
        }
        size_t piece = std::min(length, size - *used);
        memcpy(buffer + *used, p, piece);
        *used += piece;
        p += piece;
        length -= piece;
    }
    return RAVLO_OK;
}

// Hands `length` bytes to the sink, again with the rest whenever it takes
// only part of them.
inline int deliver_all(ravlo_write *a, const unsigned char *p, size_t length)
{
    while (length > 0) {
        ssize_t n = a->client_writer(&a->archive, a->client_data, p, length);
        if (n <= 0)
            return RAVLO_FATAL;
        size_t accepted = std::min(static_cast<size_t>(n), length);
        a->archive.raw_position += static_cast<int64_t>(accepted);
        p += accepted;
        length -= accepted;
    }
    return RAVLO_OK;
}

inline size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// The zero padding after the `used` bytes at the start of the buffer that
// the last block gets: to a multiple of bytes_in_last_block (else to a
// whole block), never beyond the end of the block.
//
// The padding is measured on the whole output, not on the buffer: after a
// sink took part of a block, the buffer no longer starts on a block
// boundary, and padding the buffer itself would leave the output off its
// block grid (and an .xz stream with padding that is not a multiple of 4,
// which its readers reject). When every block went out whole, both
// measures agree.
inline size_t last_block_unit(const ravlo_write *a, size_t size)
{
    if (a->bytes_in_last_block > 0)
        return std::min(static_cast<size_t>(a->bytes_in_last_block), size);
    return size;
}

inline size_t last_block_padding(const ravlo_write *a, size_t size, size_t used)
{
    size_t unit = last_block_unit(a, size);
    size_t start = static_cast<size_t>(a->archive.raw_position % static_cast<int64_t>(size));
    size_t end = start + used;
    return std::min(round_up(end, unit), round_up(end, size)) - end;
}

// Sends the `used` bytes at the start of the buffer and `padding` bytes
// after them, which are zeros but for the `lead` bytes that open them.
inline int write_padded(ravlo_write *a, unsigned char *buffer, size_t size, size_t used,
                        size_t padding, const unsigned char *lead = nullptr, size_t lead_size = 0)
{
    if (used + padding <= size) {
        memset(buffer + used, 0, padding);
        if (lead_size > 0)
            memcpy(buffer + used, lead, lead_size);
        return deliver_all(a, buffer, used + padding);
    }
    if (deliver_all(a, buffer, used) != RAVLO_OK)
        return RAVLO_FATAL;
    for (size_t offset = 0; offset < padding;) {
        size_t piece = std::min(padding - offset, size);
        memset(buffer, 0, piece);
        if (offset < lead_size)
            memcpy(buffer, lead + offset, std::min(lead_size - offset, piece));
        if (deliver_all(a, buffer, piece) != RAVLO_OK)
            return RAVLO_FATAL;
        offset += piece;
    }
    return RAVLO_OK;
}

// Sends the `used` bytes at the start of the buffer as the last block,
// zero-padded by the rule of last_block_padding.
inline int write_last_block(ravlo_write *a, unsigned char *buffer, size_t size, size_t used)
{
    if (used == 0)
        return RAVLO_OK;
    return write_padded(a, buffer, size, used, last_block_padding(a, size, used));
}

// The last block of the zstd and lz4 stages. Their tools take zeros after
// the last frame for a damaged frame, so the padding is one skippable frame
// instead, which needs 8 bytes: a shorter padding grows by whole units
// (past the block, on a device, it becomes one more block).
inline int write_last_block_skippable(ravlo_write *a, unsigned char *buffer, size_t size,
                                      size_t used)
{
    if (used == 0)
        return RAVLO_OK;
    size_t padding = last_block_padding(a, size, used);
    if (padding == 0)
        return deliver_all(a, buffer, used);
    while (padding < ravlo_frames::SKIPPABLE_HEADER_SIZE)
        padding += last_block_unit(a, size);
    unsigned char header[ravlo_frames::SKIPPABLE_HEADER_SIZE];
    ravlo_frames::encode_skippable_header(header, padding);
    return write_padded(a, buffer, size, used, padding, header, sizeof header);
}

// Pads the uncompressed stream with zeros to a whole number of blocks (the
// handle's pad_to_block), feeding them through `feed(bytes, length)` from
// the handle's zero buffer a piece at a time.
template <typename Feed>
int pad_to_whole_block(ravlo_write *a, int64_t bytes_in, Feed feed)
{
    int64_t block = a->bytes_per_block;
    int64_t partial = bytes_in % block;
    if (partial == 0)
        return RAVLO_OK;
    size_t missing = static_cast<size_t>(block - partial);
    while (missing > 0) {
        size_t piece = std::min(missing, static_cast<size_t>(a->zero_buffer_size));
        if (feed(a->zero_buffer, piece) != RAVLO_OK)
            return RAVLO_FATAL;
        missing -= piece;
    }
    return RAVLO_OK;
}

// A stage's `write`: the bytes go through `feed(a, state, bytes, length)`,
// which counts and compresses them. A failure marks the stage failed.
template <typename Stage, typename Feed>
int write_through(ravlo_write *a, Stage *state, const void *buff, size_t length, Feed feed)
{
    if (a->client_writer == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER, "%s",
                          NO_WRITER_MESSAGE);
    if (state->failed)
        return RAVLO_FATAL;
    if (feed(a, state, static_cast<const unsigned char *>(buff), length) != RAVLO_OK) {
        state->failed = true;
        return RAVLO_FATAL;
    }
    a->archive.file_position += static_cast<int64_t>(length);
    return RAVLO_OK;
}

// The steps of finish before the encoder's final flush: refuse a stage
// that already failed or has no sink, then pad the input to whole blocks
// when the handle asks for it, through `feed` as in write_through.
template <typename Stage, typename Feed>
int end_input(ravlo_write *a, Stage *state, Feed feed,
              const char *no_writer_message = NO_WRITER_MESSAGE)
{
    if (state->failed)
        return RAVLO_FATAL;
    if (a->client_writer == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER, "%s",
                          no_writer_message);
    if (!a->pad_to_block)
        return RAVLO_OK;
    return pad_to_whole_block(a, state->bytes_in, [a, state, feed](const unsigned char *p,
                                                                   size_t n) {
        return feed(a, state, p, n);
    });
}

// The output buffer of every stage is one block; a block size of 0 (no
// blocking) would leave the encoders no room to write into.
inline int refuse_empty_block(ravlo_write *a, const char *stage_name)
{
    return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                      "%s compressor requires a non-zero block size", stage_name);
}

} // namespace ravlo_compression_stage

#endif
