// RPM unwrapping in the read chain: a bidder for the lead, and a stage that
// skips the lead, the signature and the header (with their zero filler) and
// passes the payload beneath them on unchanged.
#include <algorithm>
#include <cstring>
#include <new>

#include "read/filters/ravlo_rpm_layout.h"
#include "read/ravlo_read_private.h"

namespace {

using namespace ravlo_rpm_layout;

constexpr int RPM_BID_BITS = 56; // lead magic (32), major version, type (16)

enum rpm_phase { LEAD = 0, HEADER_START = 1, HEADER_BODY = 2, FILLER = 3, PAYLOAD = 4 };

struct rpm_state {
    int64_t bytes_in = 0;   // input consumed
    uint64_t header_pos = 0; // bytes of the current structure passed
    uint64_t header_len = 0;
    unsigned char header_bytes[HEADER_INTRO_SIZE];
    int phase = LEAD;
    bool expect_first = false; // the next structure must be the signature
};

rpm_state *state_of(ravlo_read_filter *self) { return static_cast<rpm_state *>(self->data); }
struct ravlo *handle_of(ravlo_read_filter *self) { return &self->archive->archive; }

int rpm_bidder_bid(ravlo_read_filter_bidder *, ravlo_read_filter *upstream)
{
    ssize_t avail = 0;
    const auto *p =
        static_cast<const unsigned char *>(__ravlo_read_filter_ahead(upstream, 8, &avail));
    if (p == nullptr || memcmp(p, LEAD_MAGIC, sizeof LEAD_MAGIC) != 0)
        return 0;
    if (p[LEAD_MAJOR_OFFSET] != 3 && p[LEAD_MAJOR_OFFSET] != 4)
        return 0;
    if (p[LEAD_TYPE_OFFSET] != 0 || (p[LEAD_TYPE_OFFSET + 1] != 0 && p[LEAD_TYPE_OFFSET + 1] != 1))
        return 0;
    return RPM_BID_BITS;
}

// The package ends before its payload: a cut file, or a header whose
// counts claim more than there is.
int truncated(ravlo_read_filter *self)
{
    return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_FILE_FORMAT,
                      "Truncated rpm file: it ends before its payload");
}

// Skips `count` bytes of what lies before the payload.
int skip_input(ravlo_read_filter *self, uint64_t count)
{
    rpm_state *state = state_of(self);
    while (count > 0) {
        int64_t ask = static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX));
        int64_t skipped = __ravlo_read_filter_skip(self->upstream, ask);
        if (skipped < 0)
            return RAVLO_FATAL;
        state->bytes_in += skipped;
        if (skipped < ask)
            return truncated(self);
        count -= static_cast<uint64_t>(ask);
    }
    return RAVLO_OK;
}

bool starts_like_header(const unsigned char *p, size_t n)
{
    return memcmp(p, HEADER_MAGIC, std::min(n, sizeof HEADER_MAGIC)) == 0;
}

// The 16 bytes after the lead or a structure's filler: another structure,
// or the first bytes of the payload (returned in `*payload`).
int read_header_start(ravlo_read_filter *self, size_t *payload)
{
    rpm_state *state = state_of(self);
    *payload = 0;
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(
        __ravlo_read_filter_ahead(self->upstream, HEADER_INTRO_SIZE, &avail));
    if (p == nullptr) {
        if (avail < 0)
            return RAVLO_FATAL;
        // Fewer than 16 bytes are left: a payload that short, or a cut.
        p = static_cast<const unsigned char *>(
            __ravlo_read_filter_ahead(self->upstream, 1, &avail));
        if (p == nullptr)
            return avail < 0 ? RAVLO_FATAL : truncated(self);
        if (state->expect_first || starts_like_header(p, static_cast<size_t>(avail)))
            return truncated(self);
    }
    size_t n = std::min(static_cast<size_t>(avail), HEADER_INTRO_SIZE);
    memcpy(state->header_bytes, p, n);
    __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(n));
    state->bytes_in += static_cast<int64_t>(n);

    if (n == HEADER_INTRO_SIZE && starts_like_header(p, n)) {
        state->header_len = header_structure_length(state->header_bytes);
        state->header_pos = HEADER_INTRO_SIZE;
        state->expect_first = false;
        state->phase = HEADER_BODY;
        return RAVLO_OK;
    }
    if (state->expect_first)
        return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_FILE_FORMAT,
                          "Unrecoginized rpm header");
    state->phase = PAYLOAD;
    *payload = n;
    return RAVLO_OK;
}

// Zero bytes after a structure; the first other byte starts the next one.
int skip_filler(ravlo_read_filter *self)
{
    rpm_state *state = state_of(self);
    for (;;) {
        ssize_t avail = 0;
        const auto *p = static_cast<const unsigned char *>(
            __ravlo_read_filter_ahead(self->upstream, 1, &avail));
        if (p == nullptr)
            return avail < 0 ? RAVLO_FATAL : truncated(self);
        size_t zeros = 0;
        while (zeros < static_cast<size_t>(avail) && p[zeros] == 0)
            zeros++;
        __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(zeros));
        state->bytes_in += static_cast<int64_t>(zeros);
        if (zeros < static_cast<size_t>(avail)) {
            state->phase = HEADER_START;
            return RAVLO_OK;
        }
    }
}

ssize_t rpm_filter_read(ravlo_read_filter *self, const void **buffer)
{
    rpm_state *state = state_of(self);
    *buffer = nullptr;
    for (;;) {
        int r = RAVLO_OK;
        switch (state->phase) {
        case LEAD:
            r = skip_input(self, LEAD_SIZE);
            state->phase = HEADER_START;
            state->expect_first = true;
            break;
        case HEADER_START: {
            size_t payload = 0;
            r = read_header_start(self, &payload);
            if (r == RAVLO_OK && payload > 0) {
                *buffer = state->header_bytes;
                return static_cast<ssize_t>(payload);
            }
            break;
        }
        case HEADER_BODY:
            r = skip_input(self, state->header_len - state->header_pos);
            state->header_pos = state->header_len;
            state->phase = FILLER;
            break;
        case FILLER: r = skip_filler(self); break;
        case PAYLOAD: {
            ssize_t avail = 0;
            const void *p = __ravlo_read_filter_ahead(self->upstream, 1, &avail);
            if (p == nullptr)
                return avail < 0 ? RAVLO_FATAL : 0;
            // The upstream's own block: it stays as it is until this stage
            // looks ahead again, at the next read.
            __ravlo_read_filter_consume(self->upstream, avail);
            state->bytes_in += avail;
            *buffer = p;
            return avail;
        }
        }
        if (r != RAVLO_OK)
            return RAVLO_FATAL;
    }
}

int rpm_filter_close(ravlo_read_filter *self)
{
    delete state_of(self);
    self->data = nullptr;
    return RAVLO_OK;
}

int rpm_bidder_init(ravlo_read_filter *self)
{
    self->code = RAVLO_COMPRESSION_RPM;
    self->name = "rpm";
    rpm_state *state = new (std::nothrow) rpm_state;
    if (state == nullptr)
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM, "Can't allocate data for rpm");
    self->data = state;
    self->read = rpm_filter_read;
    self->skip = nullptr;
    self->close = rpm_filter_close;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_compression_rpm(struct ravlo *_a)
{
    __ravlo_read_register_bidder(_a, "ravlo_read_support_compression_rpm", rpm_bidder_bid, rpm_bidder_init);
    return RAVLO_OK;
}
