// xz and lzma decoding in the read chain. Both go through liblzma; they
// differ in how they are recognised (xz has a magic number, the older lzma
// format has none and is guessed from its header fields) and in the decoder.
// With a thread count, xz streams of several blocks decode in parallel.
#include <algorithm>
#include <cstring>
#include <new>

#include <lzma.h>

#include "core/ravlo_endian.h"
#include "core/ravlo_option_values.h"
#include "core/ravlo_owners.h"
#include "read/filters/ravlo_read_filter_deferred.h"
#include "read/ravlo_read_private.h"

namespace {

constexpr size_t XZ_OUTPUT_SIZE = 65536;
constexpr uint64_t DECODER_MEMORY_LIMIT = uint64_t{1} << 30;
constexpr unsigned char XZ_MAGIC[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};

// The xz bidder's options: the decoder threads (1 unless asked for).
struct xz_config {
    int threads = 1;
};

struct xz_state {
    stream_owner<lzma_stream, lzma_end> stream;
    uint8_t output_buffer[XZ_OUTPUT_SIZE];
    size_t output_size = XZ_OUTPUT_SIZE;
    int64_t bytes_out = 0;
    bool finished = false;
    deferred_failure failure;
};

xz_state *state_of(ravlo_read_filter *self) { return static_cast<xz_state *>(self->data); }
struct ravlo *handle_of(ravlo_read_filter *self) { return &self->archive->archive; }

int xz_bidder_bid(ravlo_read_filter_bidder *, ravlo_read_filter *upstream)
{
    ssize_t avail = 0;
    const void *p = __ravlo_read_filter_ahead(upstream, 6, &avail);
    if (p == nullptr || memcmp(p, XZ_MAGIC, sizeof XZ_MAGIC) != 0)
        return 0;
    return 48;
}

bool is_power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The lzma format has no magic: score how much its 13-byte header (the
// properties byte, a little-endian dictionary size and a little-endian
// uncompressed size) looks like what lzma tools write.
int lzma_bidder_bid(ravlo_read_filter_bidder *, ravlo_read_filter *upstream)
{
    ssize_t avail = 0;
    const auto *p =
        static_cast<const unsigned char *>(__ravlo_read_filter_ahead(upstream, 14, &avail));
    if (p == nullptr)
        return 0;
    if (p[0] > 0xE0)
        return 0;
    int bits = 0;
    if (p[0] == 0x5D || p[0] == 0x5E)
        bits += 8;
    if (ravlo_le64dec(p + 5) == UINT64_MAX)
        bits += 64;
    uint32_t dictionary = ravlo_le32dec(p + 1);
    if (is_power_of_two(dictionary) && dictionary >= 0x1000 && dictionary <= 0x8000000) {
        bits += 32;
    } else if (dictionary >= 0x300000 && dictionary <= 0x3F00000 && dictionary % 0x100000 == 0 &&
               bits == 72) {
        // Odd sizes in whole MiB are believed only with the other two signs.
        bits += 32;
    } else {
        return 0;
    }
    return bits;
}

int xz_filter_read_error(ravlo_read_filter *self, lzma_ret ret)
{
    struct ravlo *a = handle_of(self);
    switch (ret) {
    case LZMA_MEM_ERROR:
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "Lzma library error: Cannot allocate memory");
    case LZMA_MEMLIMIT_ERROR:
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "Lzma library error: Out of memory");
    case LZMA_FORMAT_ERROR:
        return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Lzma library error: format not recognized");
    case LZMA_OPTIONS_ERROR:
        return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Lzma library error: Invalid options");
    case LZMA_DATA_ERROR:
        return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Lzma library error: Corrupted input data");
    case LZMA_BUF_ERROR:
        return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Lzma library error:  No progress is possible");
    default:
        return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Lzma decompression failed:  Unknown error");
    }
}

// Decodes into the output block until it is full or the data ends.
int xz_fill(ravlo_read_filter *self)
{
    xz_state *state = state_of(self);
    lzma_stream &s = state->stream.get();

    while (s.avail_out > 0 && !state->finished) {
        ssize_t avail = 0;
        const void *in = __ravlo_read_filter_ahead(self->upstream, 1, &avail);
        if (in == nullptr && avail < 0)
            return RAVLO_FATAL;
        size_t fed = in != nullptr ? static_cast<size_t>(avail) : 0;
        s.next_in = static_cast<const uint8_t *>(in);
        s.avail_in = fed;
        // At the end of the input the decoder must be told so; a stream
        // cut short then fails instead of looking complete.
        lzma_ret ret = lzma_code(&s, in != nullptr ? LZMA_RUN : LZMA_FINISH);
        switch (ret) {
        case LZMA_STREAM_END:
            state->finished = true;
            [[fallthrough]];
        case LZMA_OK:
            __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(fed - s.avail_in));
            break;
        default:
            return xz_filter_read_error(self, ret);
        }
    }
    return RAVLO_OK;
}

ssize_t xz_filter_read(ravlo_read_filter *self, const void **p)
{
    xz_state *state = state_of(self);
    if (state->failure.pending())
        return state->failure.release(handle_of(self));
    lzma_stream &s = state->stream.get();
    s.next_out = state->output_buffer;
    s.avail_out = state->output_size;
    int status = xz_fill(self);
    size_t total = state->output_size - s.avail_out;
    state->bytes_out += static_cast<int64_t>(total);
    *p = total > 0 ? state->output_buffer : nullptr;
    return state->failure.result(handle_of(self), status, total);
}

int xz_filter_close(ravlo_read_filter *self)
{
    delete state_of(self);
    self->data = nullptr;
    return RAVLO_OK;
}

// The single-threaded decoder, or with threads the multi-threaded one,
// which decodes the blocks of a stream in parallel (a stream of one block,
// as single-threaded encoders write, still decodes on one thread). Its
// buffers stay within a quarter of the memory, and within the decoder
// limit in any case.
lzma_ret start_xz_decoder(lzma_stream *stream, const ravlo_read_filter_bidder *bidder)
{
    const auto *config = static_cast<const xz_config *>(bidder->data);
    if (config == nullptr || config->threads == 1)
        return lzma_stream_decoder(stream, DECODER_MEMORY_LIMIT, LZMA_CONCATENATED);
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = static_cast<uint32_t>(__ravlo_thread_count(config->threads));
    mt.memlimit_stop = DECODER_MEMORY_LIMIT;
    mt.memlimit_threading = std::min<uint64_t>(lzma_physmem() / 4, DECODER_MEMORY_LIMIT);
    if (mt.memlimit_threading == 0)
        mt.memlimit_threading = DECODER_MEMORY_LIMIT;
    return lzma_stream_decoder_mt(stream, &mt);
}

int xz_lzma_bidder_init(ravlo_read_filter *self, int code, const char *name)
{
    self->code = code;
    self->name = name;
    xz_state *state = new (std::nothrow) xz_state;
    if (state == nullptr)
        return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for xz decompression");

    lzma_ret ret = code == RAVLO_COMPRESSION_XZ
                       ? start_xz_decoder(&state->stream.get(), self->bidder)
                       : lzma_alone_decoder(&state->stream.get(), DECODER_MEMORY_LIMIT);
    // lzma_end is safe after a failed init too, and frees what it left.
    state->stream.started();
    if (ret != LZMA_OK) {
        delete state;
        self->data = nullptr;
        switch (ret) {
        case LZMA_MEM_ERROR:
            return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM,
                              "Internal error initializing compression library: "
                              "Cannot allocate memory");
        case LZMA_OPTIONS_ERROR:
            return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "Internal error initializing compression library: "
                              "Invalid or unsupported options");
        default:
            return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "Internal error initializing lzma library");
        }
    }
    self->data = state;
    self->read = xz_filter_read;
    self->skip = nullptr;
    self->close = xz_filter_close;
    return RAVLO_OK;
}

int xz_bidder_init(ravlo_read_filter *self)
{
    return xz_lzma_bidder_init(self, RAVLO_COMPRESSION_XZ, "xz");
}

int lzma_bidder_init(ravlo_read_filter *self)
{
    return xz_lzma_bidder_init(self, RAVLO_COMPRESSION_LZMA, "lzma");
}

// "threads=N": decode with N threads, 0 for one per core.
int xz_bidder_options(ravlo_read_filter_bidder *bidder, const char *key, const char *value)
{
    int threads = 0;
    if (key == nullptr || strcmp(key, "threads") != 0 || !__ravlo_option_threads(value, &threads))
        return RAVLO_WARN;
    static_cast<xz_config *>(bidder->data)->threads = threads;
    return RAVLO_OK;
}

int xz_bidder_free(ravlo_read_filter_bidder *bidder)
{
    delete static_cast<xz_config *>(bidder->data);
    bidder->data = nullptr;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_compression_xz(struct ravlo *_a)
{
    ravlo_read_filter_bidder *bidder = __ravlo_read_register_bidder(
        _a, "ravlo_read_support_compression_xz", xz_bidder_bid, xz_bidder_init);
    bidder->data = new (std::nothrow) xz_config;
    if (bidder->data == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate data for xz decompression");
    bidder->options = xz_bidder_options;
    bidder->free = xz_bidder_free;
    bidder->name = "xz";
    return RAVLO_OK;
}

extern "C" int ravlo_read_support_compression_lzma(struct ravlo *_a)
{
    __ravlo_read_register_bidder(_a, "ravlo_read_support_compression_lzma", lzma_bidder_bid,
                                 lzma_bidder_init);
    return RAVLO_OK;
}
