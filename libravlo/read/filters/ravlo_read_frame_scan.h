// What the zstd and lz4 decoders of the read chain share: telling, from the
// bytes ahead, which kind of frame starts there. A stream may open with
// skippable frames, which both formats define alike; the frame after them
// says whose stream it is.
#ifndef RAVLO_READ_FRAME_SCAN_H_INCLUDED
#define RAVLO_READ_FRAME_SCAN_H_INCLUDED

#include "core/ravlo_frame_layout.h"
#include "read/ravlo_read_private.h"

namespace ravlo_frames {

enum class frame_kind { none, zstd, lz4, lz4_legacy, skippable };

// How far the bidders look past leading skippable frames for the frame
// that follows them; beyond that the stream is taken to be zstd's, the
// format that uses them most.
constexpr size_t SKIPPABLE_SCAN_LIMIT = size_t{1} << 20;

inline const unsigned char *frame_ahead(ravlo_read_filter *upstream, size_t minimum)
{
    ssize_t avail = 0;
    return static_cast<const unsigned char *>(
        __ravlo_read_filter_ahead(upstream, minimum, &avail));
}

// The kind of the frame that starts `offset` bytes ahead.
inline frame_kind frame_kind_at(ravlo_read_filter *upstream, size_t offset)
{
    const unsigned char *p = frame_ahead(upstream, offset + 4);
    if (p == nullptr)
        return frame_kind::none;
    uint32_t magic = ravlo_le32dec(p + offset);
    if (magic == ZSTD_FRAME_MAGIC)
        return frame_kind::zstd;
    if (magic == LZ4_FRAME_MAGIC)
        return frame_kind::lz4;
    if (magic == LZ4_LEGACY_MAGIC)
        return frame_kind::lz4_legacy;
    if (is_skippable_magic(magic))
        return frame_kind::skippable;
    return frame_kind::none;
}

// True when the data ends exactly `offset` bytes ahead.
inline bool ends_at(ravlo_read_filter *upstream, size_t offset)
{
    ssize_t avail = 0;
    return __ravlo_read_filter_ahead(upstream, offset + 1, &avail) == nullptr && avail >= 0 &&
           static_cast<size_t>(avail) == offset;
}

// The kind of the first frame ahead that is not skippable; `skippable` when
// only skippable frames are in reach, or the data ends after them. Bytes
// after them that start no frame make it `none`: that is no stream of ours.
inline frame_kind first_real_frame(ravlo_read_filter *upstream)
{
    size_t offset = 0;
    for (;;) {
        frame_kind kind = frame_kind_at(upstream, offset);
        if (kind == frame_kind::none && offset > 0 && ends_at(upstream, offset))
            return frame_kind::skippable;
        if (kind != frame_kind::skippable)
            return kind;
        const unsigned char *p = frame_ahead(upstream, offset + SKIPPABLE_HEADER_SIZE);
        if (p == nullptr)
            return offset == 0 ? frame_kind::none : frame_kind::skippable;
        size_t length = SKIPPABLE_HEADER_SIZE + ravlo_le32dec(p + offset + 4);
        if (length > SKIPPABLE_SCAN_LIMIT - offset)
            return frame_kind::skippable;
        offset += length;
    }
}

} // namespace ravlo_frames

#endif
