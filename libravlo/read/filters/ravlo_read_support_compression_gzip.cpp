// gzip decoding in the read chain: a bidder that recognises an RFC 1952
// member header, and a stage that inflates one member after another (with
// ISA-L where the build has it, see ravlo_read_inflate.h).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <zlib.h>

#include "core/ravlo_endian.h"
#include "core/ravlo_owners.h"
#include "read/filters/ravlo_read_filter_deferred.h"
#include "read/filters/ravlo_read_inflate.h"
#include "read/ravlo_read_private.h"

namespace {

constexpr size_t GZIP_OUTPUT_SIZE = 65536;
constexpr size_t GZIP_TRAILER_SIZE = 8;
static_assert(INFLATE_READ_PAST_MAX <= GZIP_TRAILER_SIZE);
constexpr int GZIP_BID_BITS = 27; // magic (16), method (8), reserved flag bits (3)

constexpr unsigned char FLAG_HCRC = 0x02;
constexpr unsigned char FLAG_EXTRA = 0x04;
constexpr unsigned char FLAG_NAME = 0x08;
constexpr unsigned char FLAG_COMMENT = 0x10;
constexpr unsigned char FLAG_RESERVED = 0xE0;

struct gzip_state {
    // Live while a member is open: its header consumed, inflate started.
    raw_inflater inflater;
    unsigned char output_buffer[GZIP_OUTPUT_SIZE];
    size_t output_size = GZIP_OUTPUT_SIZE;
    int64_t bytes_out = 0;
    bool finished = false;
    // What the current member has produced, to be held against its trailer
    // (its CRC-32 is the inflater's).
    uint64_t member_length = 0;
    deferred_failure failure;
};

gzip_state *state_of(ravlo_read_filter *self) { return static_cast<gzip_state *>(self->data); }
struct ravlo *handle_of(ravlo_read_filter *self) { return &self->archive->archive; }

const unsigned char *ahead(ravlo_read_filter *upstream, size_t minimum, ssize_t *available)
{
    return static_cast<const unsigned char *>(
        __ravlo_read_filter_ahead(upstream, minimum, available));
}

// Extends `length` past a NUL-terminated header field. False when the field
// does not end within what the stream (or the look-ahead limit) can offer.
bool skip_terminated_field(ravlo_read_filter *upstream, size_t *length)
{
    size_t scanned = *length;
    for (bool first = true;; first = false) {
        if (scanned >= RAVLO_READ_AHEAD_MAX)
            return false;
        // First whatever is at hand; past that, twice as much each time (one
        // more byte per call would make a long field cost a call per byte).
        // Near the end of the stream, take what is left.
        size_t wanted = first ? scanned + 1
                              : std::min<size_t>(RAVLO_READ_AHEAD_MAX,
                                                 std::max<size_t>(scanned * 2, scanned + 4096));
        ssize_t avail = 0;
        const unsigned char *p = ahead(upstream, wanted, &avail);
        if (p == nullptr && avail > 0 && static_cast<size_t>(avail) > scanned)
            p = ahead(upstream, static_cast<size_t>(avail), &avail);
        if (p == nullptr)
            return false;
        size_t have = static_cast<size_t>(avail);
        const void *nul = memchr(p + scanned, 0, have - scanned);
        if (nul != nullptr) {
            *length = static_cast<size_t>(static_cast<const unsigned char *>(nul) - p) + 1;
            return true;
        }
        scanned = have;
    }
}

// Looks at (never consumes) a member header: its length, or 0 when the bytes
// ahead are not one. The optional fields are only measured: neither the
// name nor the header CRC means anything to the data that follows.
size_t peek_at_header(ravlo_read_filter *upstream, int *bits)
{
    ssize_t avail = 0;
    const unsigned char *p = ahead(upstream, 10, &avail);
    if (p == nullptr)
        return 0;
    if (p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || (p[3] & FLAG_RESERVED) != 0)
        return 0;
    const unsigned char flags = p[3];
    size_t length = 10;

    if (flags & FLAG_EXTRA) {
        p = ahead(upstream, 12, &avail);
        if (p == nullptr)
            return 0;
        length += 2 + ravlo_le16dec(p + 10);
    }
    if ((flags & FLAG_NAME) && !skip_terminated_field(upstream, &length))
        return 0;
    if ((flags & FLAG_COMMENT) && !skip_terminated_field(upstream, &length))
        return 0;
    if (flags & FLAG_HCRC)
        length += 2;
    // The extra field and the CRC must be there in full.
    if (ahead(upstream, length, &avail) == nullptr)
        return 0;
    if (bits != nullptr)
        *bits = GZIP_BID_BITS;
    return length;
}

int gzip_bidder_bid(ravlo_read_filter_bidder *, ravlo_read_filter *upstream)
{
    int bits = 0;
    return peek_at_header(upstream, &bits) > 0 ? bits : 0;
}

int init_error(ravlo_read_filter *self, int ret)
{
    switch (ret) {
    case Z_STREAM_ERROR:
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library: "
                          "invalid setup parameter");
    case Z_MEM_ERROR:
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM,
                          "Internal error initializing compression library: out of memory");
    case Z_VERSION_ERROR:
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library: "
                          "invalid library version");
    default:
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library:  Zlib error %d",
                          ret);
    }
}

// Consumes the next member's header and starts inflate on its raw deflate
// data. RAVLO_EOF when no further member follows.
int consume_header(ravlo_read_filter *self)
{
    gzip_state *state = state_of(self);
    size_t length = peek_at_header(self->upstream, nullptr);
    // A source that failed while we looked for another member has not
    // shown where the data ends: that is its error, not the end.
    if (length == 0)
        return self->upstream->fatal ? RAVLO_FATAL : RAVLO_EOF;
    __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(length));

    int ret = state->inflater.start();
    if (ret != Z_OK)
        return init_error(self, ret);
    state->member_length = 0;
    return RAVLO_OK;
}

int truncated(ravlo_read_filter *self)
{
    return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC, "Truncated gzip input");
}

// Ends the member: the trailer's CRC-32 and length must match what was
// inflated, or damaged data would read as a good archive.
int consume_trailer(ravlo_read_filter *self)
{
    gzip_state *state = state_of(self);
    // The inflater may have taken the first trailer bytes already.
    unsigned char trailer[GZIP_TRAILER_SIZE];
    const size_t taken = state->inflater.read_past_end(trailer);
    const uint32_t member_crc = state->inflater.crc();
    if (!state->inflater.end())
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Failed to clean up gzip decompressor");

    const size_t rest = GZIP_TRAILER_SIZE - taken;
    if (rest > 0) {
        ssize_t avail = 0;
        const unsigned char *p = ahead(self->upstream, rest, &avail);
        if (p == nullptr)
            return avail < 0 ? RAVLO_FATAL : truncated(self);
        memcpy(trailer + taken, p, rest);
        __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(rest));
    }
    uint32_t crc = ravlo_le32dec(trailer);
    uint32_t length = ravlo_le32dec(trailer + 4);
    if (crc != member_crc)
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "gzip data corrupted: CRC-32 mismatch");
    if (length != static_cast<uint32_t>(state->member_length))
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "gzip data corrupted: length mismatch");
    return RAVLO_OK;
}

// Decodes into `out` until `room` is used up or the data ends.
int gzip_fill(ravlo_read_filter *self, unsigned char *out, size_t &room)
{
    gzip_state *state = state_of(self);

    while (room > 0 && !state->finished) {
        if (!state->inflater.live()) {
            int r = consume_header(self);
            if (r == RAVLO_EOF) {
                // Whatever follows the last member (tape filler) is not ours.
                state->finished = true;
                break;
            }
            if (r != RAVLO_OK)
                return RAVLO_FATAL;
        }

        ssize_t avail = 0;
        const void *in = __ravlo_read_filter_ahead(self->upstream, 1, &avail);
        if (in == nullptr)
            return avail < 0 ? RAVLO_FATAL : truncated(self);

        inflate_step step = state->inflater.run(static_cast<const unsigned char *>(in),
                                                static_cast<size_t>(avail), out, room);
        state->member_length += step.produced;
        out += step.produced;
        room -= step.produced;

        switch (step.status) {
        case inflate_status::more:
            __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(step.used));
            break;
        case inflate_status::stream_end:
            __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(step.used));
            if (consume_trailer(self) != RAVLO_OK)
                return RAVLO_FATAL;
            break;
        case inflate_status::damaged:
            return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "gzip decompression failed");
        }
    }
    return RAVLO_OK;
}

// Decodes up to `size` bytes into `out`: what read returns, in the
// caller's memory.
ssize_t gzip_filter_read_into(ravlo_read_filter *self, void *out, size_t size)
{
    gzip_state *state = state_of(self);
    if (state->failure.pending())
        return state->failure.release(handle_of(self));
    size_t room = size;
    int status = gzip_fill(self, static_cast<unsigned char *>(out), room);
    size_t total = size - room;
    state->bytes_out += static_cast<int64_t>(total);
    return state->failure.result(handle_of(self), status, total);
}

ssize_t gzip_filter_read(ravlo_read_filter *self, const void **p)
{
    gzip_state *state = state_of(self);
    ssize_t n = gzip_filter_read_into(self, state->output_buffer, state->output_size);
    *p = n > 0 ? state->output_buffer : nullptr;
    return n;
}

int gzip_filter_close(ravlo_read_filter *self)
{
    gzip_state *state = state_of(self);
    int r = RAVLO_OK;
    if (state != nullptr && !state->inflater.end())
        r = ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                       "Failed to clean up gzip compressor");
    delete state;
    self->data = nullptr;
    return r;
}

int gzip_bidder_init(ravlo_read_filter *self)
{
    self->code = RAVLO_COMPRESSION_GZIP;
    self->name = "gzip";
    gzip_state *state = new (std::nothrow) gzip_state;
    if (state == nullptr)
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for gzip decompression");
    self->data = state;
    self->read = gzip_filter_read;
    self->read_into = gzip_filter_read_into;
    self->skip = nullptr;
    self->close = gzip_filter_close;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_compression_gzip(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_read_support_compression_gzip");
    ravlo_read *a = ravlo_read_cast(_a);
    ravlo_read_filter_bidder *bidder = __ravlo_read_get_bidder(a);
    if (bidder == nullptr)
        return RAVLO_FATAL;
    bidder->data = nullptr;
    bidder->bid = gzip_bidder_bid;
    bidder->init = gzip_bidder_init;
    bidder->options = nullptr;
    bidder->free = nullptr;
    return RAVLO_OK;
}
