// bzip2 decoding in the read chain. Streams may follow one another (as
// parallel compressors write them); each new one is recognised by the same
// test the bidder uses.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <bzlib.h>

#include "core/ravlo_owners.h"
#include "read/filters/ravlo_read_filter_deferred.h"
#include "read/ravlo_read_private.h"

namespace {

// Registration fills in a bidder whose bid peeks at the upstream bytes and whose init hangs a
// bzip2_state on the filter. Each read then runs bzip2_fill, which opens a stream when none is
// live, feeds it look-ahead bytes, consumes what the decoder used and closes the stream at its
// end. The state carries the open stream, the finished flag and any held failure from one read to
// the next, so a stream may span many reads and one read may span several streams. Close ends a
// stream still open before the state is deleted.
constexpr size_t BZIP2_OUTPUT_SIZE = 65536;
constexpr int BZIP2_BID_BITS = 77; // "BZh" (24), level digit (5), block or end magic (48)

constexpr unsigned char BLOCK_MAGIC[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char END_MAGIC[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

struct bzip2_state {
    stream_owner<bz_stream, BZ2_bzDecompressEnd> stream; // live while a stream is open
    // Set only between streams, when the bytes ahead start no new one; from then on reads return 0
    // without looking upstream again.
    bool finished = false;
    deferred_failure failure;
    char output_buffer[BZIP2_OUTPUT_SIZE];
    size_t output_size = BZIP2_OUTPUT_SIZE;
};

bzip2_state *state_of(ravlo_read_filter *self) { return static_cast<bzip2_state *>(self->data); }
struct ravlo *handle_of(ravlo_read_filter *self) { return &self->archive->archive; }

// bzlib counts in unsigned int. A larger look-ahead is fed in part, and since only the bytes used
// are consumed, the rest turns up again on the next round.
unsigned clamp_to_uint(size_t n) { return static_cast<unsigned>(std::min<size_t>(n, UINT_MAX)); }

// True when the bytes ahead start a bzip2 stream.
bool stream_header_ahead(ravlo_read_filter *upstream)
{
    // 14 bytes is the shortest whole bzip2 stream: 4 of header, 6 of end magic and 4 of checksum.
    // Asking for more would miss an empty stream at the end of the input.
    ssize_t avail = 0;
    const auto *p =
        static_cast<const unsigned char *>(__ravlo_read_filter_ahead(upstream, 14, &avail));
    if (p == nullptr)
        return false;
    if (p[0] != 'B' || p[1] != 'Z' || p[2] != 'h')
        return false;
    if (p[3] < '1' || p[3] > '9')
        return false;
    // A stream of no data has no block, so its end magic follows the header directly.
    return memcmp(p + 4, BLOCK_MAGIC, 6) == 0 || memcmp(p + 4, END_MAGIC, 6) == 0;
}

int bzip2_reader_bid(ravlo_read_filter_bidder *, ravlo_read_filter *upstream)
{
    return stream_header_ahead(upstream) ? BZIP2_BID_BITS : 0;
}

int bzip2_reader_free(ravlo_read_filter_bidder *) { return RAVLO_OK; }

// The stream is marked started only after bzlib accepts it, so live() stays false after a failed
// start and close does not try to end it.
int start_stream(ravlo_read_filter *self)
{
    bzip2_state *state = state_of(self);
    int ret = BZ2_bzDecompressInit(&state->stream.reset(), 0, 0);
    if (ret == BZ_MEM_ERROR) {
        // The small-memory decoder is slower but needs under half as much.
        ret = BZ2_bzDecompressInit(&state->stream.reset(), 0, 1);
    }
    if (ret == BZ_OK) {
        state->stream.started();
        return RAVLO_OK;
    }
    int error_number = RAVLO_ERRNO_MISC;
    // A status not listed below leaves both strings empty, and the message then ends after
    // "decompressor".
    const char *separator = "", *detail = "";
    switch (ret) {
    case BZ_PARAM_ERROR:
        separator = ": ";
        detail = "invalid setup parameter";
        break;
    case BZ_MEM_ERROR:
        error_number = ENOMEM;
        separator = ": ";
        detail = "out of memory";
        break;
    case BZ_CONFIG_ERROR:
        separator = ": ";
        detail = "mis-compiled library";
        break;
    }
    return ravlo_fail(handle_of(self), RAVLO_FATAL, error_number,
                      "Internal error initializing decompressor%s%s", separator, detail);
}

int end_stream(ravlo_read_filter *self)
{
    bzip2_state *state = state_of(self);
    if (!state->stream.end())
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Failed to clean up decompressor");
    return RAVLO_OK;
}

// Decodes into the output block until `room` is used up or the data ends.
int bzip2_fill(ravlo_read_filter *self, size_t &room)
{
    bzip2_state *state = state_of(self);
    bz_stream &s = state->stream.get();
    char *out = state->output_buffer + (state->output_size - room);

    for (;;) {
        if (!state->stream.live()) {
            // Bytes after the last stream that do not start another one
            // (tape filler) end the data; a source that failed while we
            // looked has not shown where the data ends.
            if (!stream_header_ahead(self->upstream)) {
                if (self->upstream->fatal)
                    return RAVLO_FATAL;
                state->finished = true;
                break;
            }
            if (start_stream(self) != RAVLO_OK)
                return RAVLO_FATAL;
        }

        ssize_t avail = 0;
        const void *in = __ravlo_read_filter_ahead(self->upstream, 1, &avail);
        if (in == nullptr) {
            if (avail < 0)
                return RAVLO_FATAL;
            // A stream is open, so it was cut short: saying "done" here
            // would hand out a truncated archive as a whole one.
            return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "Truncated bzip2 input");
        }

        // Consuming waits until the decoder has run, because it reads straight from the
        // look-ahead. With 1000 bytes fed and 200 left in avail_in, 800 are consumed, so after a
        // stream's end the look-ahead begins exactly at the next header.
        unsigned fed = clamp_to_uint(static_cast<size_t>(avail));
        s.next_in = static_cast<char *>(const_cast<void *>(in));
        s.avail_in = fed;
        s.next_out = out;
        s.avail_out = clamp_to_uint(room);
        int ret = BZ2_bzDecompress(&s);
        size_t made = static_cast<size_t>(s.next_out - out);
        out += made;
        room -= made;
        __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(fed - s.avail_in));

        switch (ret) {
        // Ending the stream makes live() false, so the next round, or the next read if the block
        // is full, looks for another header.
        case BZ_STREAM_END:
            if (end_stream(self) != RAVLO_OK)
                return RAVLO_FATAL;
            [[fallthrough]];
        case BZ_OK:
            // This break leaves only the switch, and the one after the switch leaves the loop;
            // continue goes round again while there is room.
            if (room == 0)
                break;
            continue;
        default:
            return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "bzip decompression failed");
        }
        break;
    }
    return RAVLO_OK;
}

// The block handed out is the state's own buffer, which the next decoding read overwrites.
ssize_t bzip2_filter_read(ravlo_read_filter *self, const void **p)
{
    bzip2_state *state = state_of(self);
    if (state->failure.pending())
        return state->failure.release(handle_of(self));
    if (state->finished) {
        *p = nullptr;
        return 0;
    }
    size_t room = state->output_size;
    int status = bzip2_fill(self, room);
    // Computed whatever the status: if decoding fails with 5536 of 65536 bytes of room left, the
    // 60000 bytes made are returned now and the failure at the next read.
    size_t total = state->output_size - room;
    *p = total > 0 ? state->output_buffer : nullptr;
    return state->failure.result(handle_of(self), status, total);
}

int bzip2_filter_close(ravlo_read_filter *self)
{
    bzip2_state *state = state_of(self);
    int r = RAVLO_OK;
    // Ending the stream needs the state through self->data, so it comes before the delete; a
    // failure there still frees the state and only changes the result.
    if (state != nullptr && state->stream.live() && end_stream(self) != RAVLO_OK)
        r = RAVLO_FATAL;
    delete state;
    self->data = nullptr;
    return r;
}

// No decoder is started and no input consumed here; the first read finds no live stream and opens
// one.
int bzip2_reader_init(ravlo_read_filter *self)
{
    self->code = RAVLO_COMPRESSION_BZIP2;
    self->name = "bzip2";
    bzip2_state *state = new (std::nothrow) bzip2_state;
    if (state == nullptr)
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for bzip2 decompression");
    self->data = state;
    self->read = bzip2_filter_read;
    self->skip = nullptr;
    self->close = bzip2_filter_close;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_compression_bzip2(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_read_support_compression_bzip2");
    ravlo_read *a = ravlo_read_cast(_a);
    ravlo_read_filter_bidder *bidder = __ravlo_read_get_bidder(a);
    if (bidder == nullptr)
        return RAVLO_FATAL;
    bidder->data = nullptr;
    bidder->bid = bzip2_reader_bid;
    bidder->init = bzip2_reader_init;
    bidder->options = nullptr;
    bidder->free = bzip2_reader_free;
    return RAVLO_OK;
}
