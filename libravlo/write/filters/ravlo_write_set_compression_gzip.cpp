// The gzip compression stage: raw deflate from zlib inside a gzip wrapper
// (RFC 1952) that the stage writes itself, so that the CRC and length are
// of exactly the bytes the format writer produced. With threads, the deflate
// data comes from the parallel engine instead, still as one member.
#include <climits>
#include <ctime>

#include <zlib.h>

#include "core/ravlo_endian.h"
#include "core/ravlo_owners.h"
#include "write/filters/ravlo_write_compression_stage.h"
#include "write/filters/ravlo_write_gzip_parallel.h"

namespace {

using namespace ravlo_compression_stage;

constexpr int GZIP_DEFAULT_LEVEL = Z_DEFAULT_COMPRESSION;
constexpr size_t GZIP_HEADER_SIZE = 10;
constexpr size_t GZIP_TRAILER_SIZE = 8;

struct gzip_stage : stage_output {
    stream_owner<z_stream, deflateEnd> stream;
    uint32_t crc = 0;
    // With threads: the engine (its threads stop when it goes), and the
    // bytes of the output block in use (the engine's pieces are appended).
    c_owner<parallel_deflate, parallel_deflate_free> parallel;
    size_t filled = 0;

    size_t used() const
    {
        return parallel != nullptr ? filled : output_size - stream.get().avail_out;
    }
};

gzip_stage *stage_of(ravlo_write *a) { return static_cast<gzip_stage *>(a->compressor.data); }

// zlib counts in 32 bits; longer inputs go in pieces of this size.
constexpr size_t PIECE_MAX = UINT_MAX;

int drive_compressor(ravlo_write *a, gzip_stage *state, bool final)
{
    z_stream &z = state->stream.get();
    for (;;) {
        if (z.avail_out == 0 && refill_window(a, state, &z.next_out, &z.avail_out) != RAVLO_OK)
            return RAVLO_FATAL;
        if (!final && z.avail_in == 0)
            return RAVLO_OK;

        int ret = deflate(&z, final ? Z_FINISH : Z_NO_FLUSH);
        switch (ret) {
        case Z_OK:
            if (!final && z.avail_in == 0)
                return RAVLO_OK;
            break;
        case Z_STREAM_END:
            return RAVLO_OK;
        default:
            return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "GZip compression failed: deflate() call returned status %d", ret);
        }
    }
}

// Counts, checksums and compresses `length` bytes of the uncompressed stream.
int feed(ravlo_write *a, gzip_stage *state, const unsigned char *p, size_t length)
{
    while (length > 0) {
        size_t piece = std::min(length, PIECE_MAX);
        state->bytes_in += static_cast<int64_t>(piece);
        state->crc = static_cast<uint32_t>(crc32(state->crc, p, static_cast<uInt>(piece)));
        state->stream->next_in = const_cast<Bytef *>(p);
        state->stream->avail_in = static_cast<uInt>(piece);
        if (drive_compressor(a, state, false) != RAVLO_OK)
            return RAVLO_FATAL;
        p += piece;
        length -= piece;
    }
    return RAVLO_OK;
}

int ravlo_compressor_gzip_write(ravlo_write *a, const void *buff, size_t length)
{
    return write_through(a, stage_of(a), buff, length, feed);
}

// The engine's pieces, in order, into the output blocks.
parallel_deflate_output blocks_of(ravlo_write *a)
{
    auto emit = [](void *context, const unsigned char *p, size_t n) {
        auto *handle = static_cast<ravlo_write *>(context);
        gzip_stage *state = stage_of(handle);
        return append_to_blocks(handle, state->output_buffer, state->output_size,
                                &state->filled, p, n);
    };
    return parallel_deflate_output{emit, a};
}

// A failure of the engine's own (not of the sink) gets its message here.
int parallel_result(ravlo_write *a, gzip_stage *state, int r)
{
    if (r != RAVLO_OK && parallel_deflate_error(state->parallel.get()) != nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "%s",
                          parallel_deflate_error(state->parallel.get()));
    return r;
}

int feed_parallel(ravlo_write *a, gzip_stage *state, const unsigned char *p, size_t length)
{
    state->bytes_in += static_cast<int64_t>(length);
    return parallel_result(a, state,
                           parallel_deflate_write(state->parallel.get(), p, length, blocks_of(a)));
}

int ravlo_compressor_gzip_parallel_write(ravlo_write *a, const void *buff, size_t length)
{
    return write_through(a, stage_of(a), buff, length, feed_parallel);
}

int ravlo_compressor_gzip_options(ravlo_write *a, const char *key, const char *value)
{
    if (key != nullptr && strcmp(key, "timestamp") == 0) {
        static_cast<stage_config *>(a->compressor.config)->timestamp = value != nullptr;
        return RAVLO_OK;
    }
    int level = parse_level_option(key, value);
    if (level < 0)
        return set_threads_option(a, key, value);
    set_configured_level(a, level);
    return RAVLO_OK;
}

void write_header(gzip_stage *state, bool timestamp)
{
    unsigned char *h = state->output_buffer;
    h[0] = 0x1F;
    h[1] = 0x8B;
    h[2] = 8; // deflate
    h[3] = 0; // no name, comment, extra field or header CRC
    ravlo_le32enc(h + 4, timestamp ? static_cast<uint32_t>(time(nullptr)) : 0);
    h[8] = 0;
    h[9] = 3; // Unix
}

int init_error(ravlo_write *a, int ret)
{
    switch (ret) {
    case Z_STREAM_ERROR:
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library: "
                          "invalid setup parameter");
    case Z_MEM_ERROR:
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                          "Internal error initializing compression library");
    case Z_VERSION_ERROR:
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library: "
                          "invalid library version");
    default:
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library");
    }
}

int ravlo_compressor_gzip_finish(ravlo_write *a);

int ravlo_compressor_gzip_init(ravlo_write *a)
{
    if (int r = open_client(a); r != 0)
        return r;
    if (a->bytes_per_block < static_cast<int>(GZIP_HEADER_SIZE))
        return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL,
                          "GZip compressor requires a minimum 10 byte block size");

    int status = RAVLO_OK;
    gzip_stage *state = new_stage<gzip_stage>(a, &status);
    if (state == nullptr)
        return status;

    state->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    const auto *config = static_cast<const stage_config *>(a->compressor.config);
    write_header(state, config == nullptr || config->timestamp);
    z_stream &z = state->stream.reset();
    z.next_out = state->output_buffer + GZIP_HEADER_SIZE;
    z.avail_out = static_cast<uInt>(state->output_size - GZIP_HEADER_SIZE);

    int level = configured_level(a, GZIP_DEFAULT_LEVEL);
    if (int threads = configured_threads(a); threads != 1) {
        int error_number = 0;
        state->parallel.reset(
            parallel_deflate_start(level, __ravlo_thread_count(threads), &error_number));
        if (state->parallel == nullptr) {
            delete state;
            return ravlo_fail(&a->archive, RAVLO_FATAL, error_number,
                              "Internal error initializing compression library: "
                              "cannot start compression threads");
        }
        state->filled = GZIP_HEADER_SIZE;
        install_stage(a, state, ravlo_compressor_gzip_parallel_write,
                      ravlo_compressor_gzip_finish);
        return RAVLO_OK;
    }
    int ret = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) {
        delete state;
        return init_error(a, ret);
    }
    state->stream.started();
    install_stage(a, state, ravlo_compressor_gzip_write, ravlo_compressor_gzip_finish);
    return RAVLO_OK;
}

// Puts the 8 trailer bytes after the deflate data, sending the block out
// whenever it fills, so that a trailer that does not fit is split across
// two blocks and every block keeps its size. `*used` is the bytes of the
// block in use.
int write_trailer(ravlo_write *a, gzip_stage *state, uint32_t crc, size_t *used)
{
    unsigned char trailer[GZIP_TRAILER_SIZE];
    ravlo_le32enc(trailer, crc);
    ravlo_le32enc(trailer + 4, static_cast<uint32_t>(state->bytes_in));
    return append_to_blocks(a, state->output_buffer, state->output_size, used, trailer,
                            GZIP_TRAILER_SIZE);
}

// The deflate data's end and the trailer, on one thread or many.
int end_member(ravlo_write *a, gzip_stage *state, size_t *used)
{
    if (state->parallel != nullptr) {
        int r = parallel_result(a, state,
                                parallel_deflate_finish(state->parallel.get(), blocks_of(a)));
        *used = state->filled;
        return r == RAVLO_OK
                   ? write_trailer(a, state, parallel_deflate_crc(state->parallel.get()), used)
                   : r;
    }
    int r = drive_compressor(a, state, true);
    *used = state->used();
    return r == RAVLO_OK ? write_trailer(a, state, state->crc, used) : r;
}

int ravlo_compressor_gzip_finish(ravlo_write *a)
{
    gzip_stage *state = stage_of(a);
    int r = RAVLO_OK;
    if (state != nullptr) {
        r = state->parallel != nullptr ? end_input(a, state, feed_parallel)
                                       : end_input(a, state, feed);
        size_t used = 0;
        if (r == RAVLO_OK)
            r = end_member(a, state, &used);
        if (r == RAVLO_OK)
            r = write_last_block(a, state->output_buffer, state->output_size, used);

        if (!state->stream.end() && r == RAVLO_OK)
            r = ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                           "Failed to clean up compressor");
        delete state; // stops the engine's threads
    }
    release_stage(a);
    return r;
}

} // namespace

extern "C" int ravlo_write_set_compression_gzip(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_gzip");
    return select_stage(ravlo_write_cast(_a), GZIP_DEFAULT_LEVEL, ravlo_compressor_gzip_init,
                        ravlo_compressor_gzip_options, ravlo_compressor_gzip_finish,
                        RAVLO_COMPRESSION_GZIP, "gzip");
}
