// zstd decoding in the read chain: a bidder that recognises a zstd frame
// (also behind skippable frames), and a stage that decodes frame after
// frame, libzstd checking each frame's checksum.
#include <memory>
#include <new>

#include <zstd.h>
#include <zstd_errors.h>

#include "core/ravlo_owners.h"
#include "read/filters/ravlo_read_filter_deferred.h"
#include "read/filters/ravlo_read_frame_scan.h"
#include "read/ravlo_read_private.h"

namespace {

using namespace ravlo_frames;

// One whole block of zstd's output, so that a block can be decoded into it
// at once.
constexpr size_t ZSTD_OUTPUT_SIZE = size_t{128} << 10;
constexpr int ZSTD_BID_BITS = 33; // magic (32), the descriptor's reserved bit (1)
constexpr int ZSTD_BEHIND_SKIPPABLE_BITS = 20;

struct zstd_state {
    c_owner<ZSTD_DCtx, ZSTD_freeDCtx> dctx;
    bool in_frame = false; // a frame was begun and has not ended
    bool finished = false;
    deferred_failure failure;
    unsigned char output_buffer[ZSTD_OUTPUT_SIZE];
};

zstd_state *state_of(ravlo_read_filter *self) { return static_cast<zstd_state *>(self->data); }
struct ravlo *handle_of(ravlo_read_filter *self) { return &self->archive->archive; }

int zstd_bidder_bid(ravlo_read_filter_bidder *, ravlo_read_filter *upstream)
{
    switch (first_real_frame(upstream)) {
    case frame_kind::zstd: {
        // The frame ahead may be behind skippable frames; its descriptor is
        // checked only when it is the first thing in the stream.
        const unsigned char *p = frame_ahead(upstream, 5);
        if (p != nullptr && ravlo_le32dec(p) == ZSTD_FRAME_MAGIC &&
            (p[4] & ZSTD_DESCRIPTOR_RESERVED) != 0)
            return 0;
        return ZSTD_BID_BITS;
    }
    case frame_kind::skippable:
        return ZSTD_BEHIND_SKIPPABLE_BITS;
    default:
        return 0;
    }
}

int truncated(ravlo_read_filter *self)
{
    return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC, "Truncated zstd input");
}

int decode_error(ravlo_read_filter *self, size_t ret)
{
    switch (ZSTD_getErrorCode(ret)) {
    case ZSTD_error_checksum_wrong:
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "zstd data corrupted: checksum mismatch");
    case ZSTD_error_memory_allocation:
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM,
                          "zstd decompression failed: %s", ZSTD_getErrorName(ret));
    default:
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "zstd decompression failed: %s", ZSTD_getErrorName(ret));
    }
}

// Between frames: true when another frame (or a skippable one) follows.
// Anything else after the last frame (tape filler) is not ours.
bool another_frame_follows(ravlo_read_filter *upstream)
{
    frame_kind kind = frame_kind_at(upstream, 0);
    return kind == frame_kind::zstd || kind == frame_kind::skippable;
}

// Decodes into the output block until `room` is used up or the data ends.
int zstd_fill(ravlo_read_filter *self, size_t &room)
{
    zstd_state *state = state_of(self);
    static const unsigned char nothing = 0;

    while (room > 0 && !state->finished) {
        if (!state->in_frame) {
            if (!another_frame_follows(self->upstream)) {
                // A source that failed while we looked has not shown where
                // the data ends.
                if (self->upstream->fatal)
                    return RAVLO_FATAL;
                state->finished = true;
                break;
            }
            state->in_frame = true;
        }

        ssize_t avail = 0;
        const void *in = __ravlo_read_filter_ahead(self->upstream, 1, &avail);
        if (in == nullptr && avail < 0)
            return RAVLO_FATAL;
        // At the end of the input the decoder may still hold output.
        size_t fed = in != nullptr ? static_cast<size_t>(avail) : 0;
        ZSTD_inBuffer input{in != nullptr ? in : &nothing, fed, 0};
        ZSTD_outBuffer output{state->output_buffer + (ZSTD_OUTPUT_SIZE - room), room, 0};
        size_t ret = ZSTD_decompressStream(state->dctx.get(), &output, &input);
        __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(input.pos));
        room -= output.pos;
        if (ZSTD_isError(ret))
            return decode_error(self, ret);
        if (ret == 0)
            state->in_frame = false; // decoded, checked and flushed
        else if (fed == 0 && output.pos == 0)
            return truncated(self);
    }
    return RAVLO_OK;
}

ssize_t zstd_filter_read(ravlo_read_filter *self, const void **p)
{
    zstd_state *state = state_of(self);
    return state->failure.read(handle_of(self), state->output_buffer, ZSTD_OUTPUT_SIZE, p,
                               [self](size_t &room) { return zstd_fill(self, room); });
}

int zstd_filter_close(ravlo_read_filter *self)
{
    delete state_of(self);
    self->data = nullptr;
    return RAVLO_OK;
}

int zstd_bidder_init(ravlo_read_filter *self)
{
    self->code = RAVLO_COMPRESSION_ZSTD;
    self->name = "zstd";
    zstd_state *state = new (std::nothrow) zstd_state;
    if (state != nullptr)
        state->dctx.reset(ZSTD_createDCtx());
    if (state == nullptr || state->dctx == nullptr) {
        delete state;
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for zstd decompression");
    }
    // The window stays at libzstd's default limit (128 MiB), as for the zstd
    // tool: a frame that asks for more is refused rather than allocated.
    self->data = state;
    self->read = zstd_filter_read;
    self->skip = nullptr;
    self->close = zstd_filter_close;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_compression_zstd(struct ravlo *a)
{
    __ravlo_read_register_bidder(a, "ravlo_read_support_compression_zstd", zstd_bidder_bid,
                                 zstd_bidder_init);
    return RAVLO_OK;
}
