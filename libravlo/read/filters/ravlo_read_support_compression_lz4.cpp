// lz4 decoding in the read chain: a bidder that recognises the lz4 frame
// format (also behind skippable frames) and the older legacy frame, and a
// stage that decodes frame after frame. liblz4 checks the frame format's
// header, block and content checksums; the legacy frame has none.
#include <cstring>
#include <memory>
#include <new>

#define LZ4F_STATIC_LINKING_ONLY // LZ4F_getErrorCode, to tell checksum errors apart
#include <lz4.h>
#include <lz4frame.h>

#include "core/ravlo_owners.h"
#include "read/filters/ravlo_read_filter_deferred.h"
#include "read/filters/ravlo_read_frame_scan.h"
#include "read/ravlo_read_private.h"

namespace {

using namespace ravlo_frames;

constexpr size_t LZ4_OUTPUT_SIZE = 65536;
constexpr int LZ4_BID_BITS = 40;        // magic (32), version (2), reserved bits
constexpr int LZ4_LEGACY_BID_BITS = 32; // magic

enum class position { between_frames, in_frame, in_legacy_frame };

struct lz4_state {
    c_owner<LZ4F_dctx, LZ4F_freeDecompressionContext> dctx;
    position at = position::between_frames;
    bool finished = false;
    deferred_failure failure;
    // The decoded legacy block being handed out: allocated on first use,
    // since only legacy frames need a whole block at once.
    std::unique_ptr<char[]> legacy_block;
    size_t legacy_size = 0;
    size_t legacy_next = 0;
    unsigned char output_buffer[LZ4_OUTPUT_SIZE];
};

lz4_state *state_of(ravlo_read_filter *self) { return static_cast<lz4_state *>(self->data); }
struct ravlo *handle_of(ravlo_read_filter *self) { return &self->archive->archive; }

// The frame descriptor's fixed bits: version 01, reserved bits clear, a
// block size the format defines.
bool plausible_descriptor(const unsigned char *p)
{
    unsigned char flg = p[4], bd = p[5];
    unsigned block_id = (bd >> LZ4_BD_BLOCK_SHIFT) & 7;
    return (flg & LZ4_FLG_VERSION_MASK) == LZ4_FLG_VERSION_1 && (flg & LZ4_FLG_RESERVED) == 0 &&
           (bd & LZ4_BD_RESERVED) == 0 && block_id >= 4;
}

// A legacy frame at the start of the stream (the magic alone says little)
// goes on with the size of a block that can be one, or ends there.
bool plausible_legacy_start(ravlo_read_filter *upstream)
{
    const unsigned char *p = frame_ahead(upstream, 8);
    if (p == nullptr)
        return ends_at(upstream, 4);
    if (ravlo_le32dec(p) != LZ4_LEGACY_MAGIC)
        return true; // behind skippable frames: the magic is enough there
    uint32_t compressed = ravlo_le32dec(p + 4);
    return compressed > 0 && compressed <= LZ4_LEGACY_BLOCK_BOUND;
}

int lz4_bidder_bid(ravlo_read_filter_bidder *, ravlo_read_filter *upstream)
{
    const unsigned char *p = nullptr;
    switch (first_real_frame(upstream)) {
    case frame_kind::lz4:
        // Checked only when the frame is the first thing in the stream.
        p = frame_ahead(upstream, 6);
        if (p != nullptr && ravlo_le32dec(p) == LZ4_FRAME_MAGIC && !plausible_descriptor(p))
            return 0;
        return LZ4_BID_BITS;
    case frame_kind::lz4_legacy:
        return plausible_legacy_start(upstream) ? LZ4_LEGACY_BID_BITS : 0;
    default:
        return 0;
    }
}

int truncated(ravlo_read_filter *self)
{
    return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC, "Truncated lz4 input");
}

int decode_error(ravlo_read_filter *self, size_t ret)
{
    switch (LZ4F_getErrorCode(ret)) {
    case LZ4F_ERROR_contentChecksum_invalid:
    case LZ4F_ERROR_blockChecksum_invalid:
    case LZ4F_ERROR_headerChecksum_invalid:
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "lz4 data corrupted: checksum mismatch");
    case LZ4F_ERROR_allocation_failed:
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM, "lz4 decompression failed: %s",
                          LZ4F_getErrorName(ret));
    default:
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "lz4 decompression failed: %s", LZ4F_getErrorName(ret));
    }
}

// Between frames: what comes next. Bytes that start no frame (tape filler)
// end the data.
int next_frame(ravlo_read_filter *self)
{
    lz4_state *state = state_of(self);
    switch (frame_kind_at(self->upstream, 0)) {
    case frame_kind::lz4:
    case frame_kind::skippable:
        state->at = position::in_frame;
        return RAVLO_OK;
    case frame_kind::lz4_legacy:
        __ravlo_read_filter_consume(self->upstream, 4);
        state->at = position::in_legacy_frame;
        return RAVLO_OK;
    default:
        // A source that failed while we looked has not shown where the
        // data ends.
        if (self->upstream->fatal)
            return RAVLO_FATAL;
        state->finished = true;
        return RAVLO_OK;
    }
}

// One step of the frame format: feeds what is ahead to liblz4.
int frame_step(ravlo_read_filter *self, unsigned char *out, size_t &room)
{
    lz4_state *state = state_of(self);
    ssize_t avail = 0;
    const void *in = __ravlo_read_filter_ahead(self->upstream, 1, &avail);
    if (in == nullptr && avail < 0)
        return RAVLO_FATAL;
    // At the end of the input the decoder may still hold output.
    size_t fed = in != nullptr ? static_cast<size_t>(avail) : 0;
    size_t made = room;
    size_t ret = LZ4F_decompress(state->dctx.get(), out, &made, in, &fed, nullptr);
    if (LZ4F_isError(ret))
        return decode_error(self, ret);
    __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(fed));
    room -= made;
    if (ret == 0)
        state->at = position::between_frames; // decoded and checked
    else if (in == nullptr && made == 0)
        return truncated(self);
    return RAVLO_OK;
}

// One block of a legacy frame, decoded whole into the legacy buffer. The
// frame ends at the end of the data, at a size no block can have (the
// magic of the next frame), or at zero filler.
int legacy_step(ravlo_read_filter *self)
{
    lz4_state *state = state_of(self);
    ssize_t avail = 0;
    const auto *p =
        static_cast<const unsigned char *>(__ravlo_read_filter_ahead(self->upstream, 4, &avail));
    if (p == nullptr) {
        if (avail < 0)
            return RAVLO_FATAL;
        state->finished = true;
        return RAVLO_OK;
    }
    uint32_t compressed = ravlo_le32dec(p);
    if (compressed == 0 || compressed > LZ4_LEGACY_BLOCK_BOUND) {
        state->at = position::between_frames;
        return RAVLO_OK;
    }
    p = static_cast<const unsigned char *>(
        __ravlo_read_filter_ahead(self->upstream, 4 + size_t{compressed}, &avail));
    if (p == nullptr)
        return avail < 0 ? RAVLO_FATAL : truncated(self);
    if (state->legacy_block == nullptr) {
        state->legacy_block.reset(new (std::nothrow) char[LZ4_LEGACY_BLOCK_SIZE]);
        if (state->legacy_block == nullptr)
            return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM,
                              "Can't allocate data for lz4 decompression");
    }
    int n = LZ4_decompress_safe(reinterpret_cast<const char *>(p + 4), state->legacy_block.get(),
                                static_cast<int>(compressed),
                                static_cast<int>(LZ4_LEGACY_BLOCK_SIZE));
    if (n < 0)
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "lz4 data corrupted: bad legacy block");
    __ravlo_read_filter_consume(self->upstream, 4 + int64_t{compressed});
    state->legacy_size = static_cast<size_t>(n);
    state->legacy_next = 0;
    return RAVLO_OK;
}

// Decodes into the output block until `room` is used up or the data ends.
int lz4_fill(ravlo_read_filter *self, size_t &room)
{
    lz4_state *state = state_of(self);
    while (room > 0 && !state->finished) {
        unsigned char *out = state->output_buffer + (LZ4_OUTPUT_SIZE - room);
        if (state->legacy_next < state->legacy_size) {
            size_t piece = std::min(room, state->legacy_size - state->legacy_next);
            memcpy(out, state->legacy_block.get() + state->legacy_next, piece);
            state->legacy_next += piece;
            room -= piece;
            continue;
        }
        int r = RAVLO_OK;
        switch (state->at) {
        case position::between_frames: r = next_frame(self); break;
        case position::in_frame: r = frame_step(self, out, room); break;
        case position::in_legacy_frame: r = legacy_step(self); break;
        }
        if (r != RAVLO_OK)
            return RAVLO_FATAL;
    }
    return RAVLO_OK;
}

ssize_t lz4_filter_read(ravlo_read_filter *self, const void **p)
{
    lz4_state *state = state_of(self);
    return state->failure.read(handle_of(self), state->output_buffer, LZ4_OUTPUT_SIZE, p,
                               [self](size_t &room) { return lz4_fill(self, room); });
}

int lz4_filter_close(ravlo_read_filter *self)
{
    delete state_of(self);
    self->data = nullptr;
    return RAVLO_OK;
}

int lz4_bidder_init(ravlo_read_filter *self)
{
    self->code = RAVLO_COMPRESSION_LZ4;
    self->name = "lz4";
    lz4_state *state = new (std::nothrow) lz4_state;
    LZ4F_dctx *dctx = nullptr;
    if (state == nullptr || LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) {
        delete state;
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for lz4 decompression");
    }
    state->dctx.reset(dctx);
    self->data = state;
    self->read = lz4_filter_read;
    self->skip = nullptr;
    self->close = lz4_filter_close;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_compression_lz4(struct ravlo *a)
{
    __ravlo_read_register_bidder(a, "ravlo_read_support_compression_lz4", lz4_bidder_bid,
                                 lz4_bidder_init);
    return RAVLO_OK;
}
