// What the gzip, bzip2 and xz compression stages share: the level option,
// handing a full output block to the client sink, and the last block.
#ifndef RAVLO_WRITE_COMPRESSION_STAGE_H_INCLUDED
#define RAVLO_WRITE_COMPRESSION_STAGE_H_INCLUDED

#include <algorithm>
#include <cstring>

#include "write/ravlo_write_private.h"

namespace ravlo_compression_stage {

constexpr const char *NO_WRITER_MESSAGE =
    "No write callback is registered?  This is probably an internal programming error.";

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

// Sends the `used` bytes at the start of the buffer as the last block,
// zero-padded to a multiple of bytes_in_last_block (else to a whole block),
// never beyond the end of the block.
//
// The padding is measured on the whole output, not on the buffer: after a
// sink took part of a block, the buffer no longer starts on a block
// boundary, and padding the buffer itself would leave the output off its
// block grid (and an .xz stream with padding that is not a multiple of 4,
// which its readers reject). When every block went out whole, both
// measures agree.
inline int write_last_block(ravlo_write *a, unsigned char *buffer, size_t size, size_t used)
{
    if (used == 0)
        return RAVLO_OK;
    size_t unit = size;
    if (a->bytes_in_last_block > 0)
        unit = std::min(static_cast<size_t>(a->bytes_in_last_block), size);
    size_t start = static_cast<size_t>(a->archive.raw_position % static_cast<int64_t>(size));
    size_t end = start + used;
    size_t padding = std::min(round_up(end, unit), round_up(end, size)) - end;

    if (used + padding <= size) {
        memset(buffer + used, 0, padding);
        return deliver_all(a, buffer, used + padding);
    }
    if (deliver_all(a, buffer, used) != RAVLO_OK)
        return RAVLO_FATAL;
    memset(buffer, 0, std::min(padding, size));
    while (padding > 0) {
        size_t piece = std::min(padding, size);
        if (deliver_all(a, buffer, piece) != RAVLO_OK)
            return RAVLO_FATAL;
        padding -= piece;
    }
    return RAVLO_OK;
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

// The output buffer of every stage is one block; a block size of 0 (no
// blocking) would leave the encoders no room to write into.
inline int refuse_empty_block(ravlo_write *a, const char *stage_name)
{
    return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                      "%s compressor requires a non-zero block size", stage_name);
}

} // namespace ravlo_compression_stage

#endif
