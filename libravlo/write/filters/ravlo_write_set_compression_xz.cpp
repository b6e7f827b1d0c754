// The xz and lzma compression stages on liblzma: one LZMA2 filter from a
// preset, wrapped in an .xz stream with CRC-64 checks, or the older
// headerless lzma format, whose size field says "not recorded". With threads,
// xz streams come from liblzma's multi-threaded encoder, which compresses
// blocks of three dictionaries each in parallel.
#include <lzma.h>

#include "core/ravlo_owners.h"
#include "write/filters/ravlo_write_compression_stage.h"

namespace {

using namespace ravlo_compression_stage;

constexpr int XZ_DEFAULT_LEVEL = 6;
// Presets above 6 want hundreds of MiB for an archive stream that is
// usually far smaller than their dictionaries.
constexpr int XZ_HIGHEST_LEVEL = 6;

struct xz_stage : stage_output {
    stream_owner<lzma_stream, lzma_end> stream;
    lzma_filter lzmafilters[2];
    lzma_options_lzma lzma_opt;

    size_t used() const { return output_size - stream.get().avail_out; }
};

xz_stage *stage_of(ravlo_write *a) { return static_cast<xz_stage *>(a->compressor.data); }

int drive_compressor(ravlo_write *a, xz_stage *state, bool final)
{
    lzma_stream &s = state->stream.get();
    for (;;) {
        if (s.avail_out == 0 && refill_window(a, state, &s.next_out, &s.avail_out) != RAVLO_OK)
            return RAVLO_FATAL;
        if (!final && s.avail_in == 0)
            return RAVLO_OK;

        lzma_ret ret = lzma_code(&s, final ? LZMA_FINISH : LZMA_RUN);
        switch (ret) {
        case LZMA_OK:
            if (!final && s.avail_in == 0)
                return RAVLO_OK;
            break;
        case LZMA_STREAM_END:
            if (final)
                return RAVLO_OK;
            return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "lzma compression data error");
        case LZMA_MEMLIMIT_ERROR: {
            uint64_t mib = (lzma_memusage(&s) + (uint64_t{1} << 20) - 1) >> 20;
            return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                              "lzma compression error: %ju MiB would have been needed",
                              static_cast<uintmax_t>(mib));
        }
        default:
            return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "lzma compression failed: lzma_code() call returned status %d",
                              static_cast<int>(ret));
        }
    }
}

// liblzma takes any length at once; there is no 32-bit count to respect.
int feed(ravlo_write *a, xz_stage *state, const unsigned char *p, size_t length)
{
    state->bytes_in += static_cast<int64_t>(length);
    state->stream->next_in = p;
    state->stream->avail_in = length;
    return drive_compressor(a, state, false);
}

int ravlo_compressor_xz_write(ravlo_write *a, const void *buff, size_t length)
{
    return write_through(a, stage_of(a), buff, length, feed);
}

int ravlo_compressor_xz_options(ravlo_write *a, const char *key, const char *value)
{
    int level = parse_level_option(key, value);
    if (level >= 0) {
        set_configured_level(a, std::min(level, XZ_HIGHEST_LEVEL));
        return RAVLO_OK;
    }
    // The headerless lzma format has no blocks to share out.
    if (a->archive.compression_code != RAVLO_COMPRESSION_XZ)
        return RAVLO_WARN;
    return set_threads_option(a, key, value);
}

// The multi-threaded encoder, with as many threads as asked for but no more
// than fit in a quarter of the memory (as the xz tool limits them): each
// thread holds an encoder and the input and output of a block.
lzma_ret start_threaded_encoder(xz_stage *state, int threads)
{
    lzma_mt mt{};
    mt.threads = static_cast<uint32_t>(__ravlo_thread_count(threads));
    mt.filters = state->lzmafilters;
    mt.check = LZMA_CHECK_CRC64;
    uint64_t limit = lzma_physmem() / 4;
    while (mt.threads > 1 && limit > 0 && lzma_stream_encoder_mt_memusage(&mt) > limit)
        --mt.threads;
    return lzma_stream_encoder_mt(&state->stream.get(), &mt);
}

int ravlo_compressor_xz_init_stream(ravlo_write *a, xz_stage *state)
{
    int threads = configured_threads(a);
    lzma_ret ret = a->archive.compression_code != RAVLO_COMPRESSION_XZ
                       ? lzma_alone_encoder(&state->stream.get(), &state->lzma_opt)
                   : threads != 1
                       ? start_threaded_encoder(state, threads)
                       : lzma_stream_encoder(&state->stream.get(), state->lzmafilters,
                                             LZMA_CHECK_CRC64);
    // lzma_end is safe after a failed init too, and frees what it left.
    state->stream.started();
    if (ret == LZMA_OK)
        return RAVLO_OK;
    if (ret == LZMA_MEM_ERROR)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                          "Internal error initializing compression library: "
                          "Cannot allocate memory");
    return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                      "Internal error initializing compression library: "
                      "It's a bug in liblzma");
}

int ravlo_compressor_xz_finish(ravlo_write *a);

int ravlo_compressor_xz_init(ravlo_write *a)
{
    if (int r = open_client(a); r != 0)
        return r;
    if (a->bytes_per_block <= 0)
        return refuse_empty_block(
            a, a->archive.compression_code == RAVLO_COMPRESSION_XZ ? "Xz" : "Lzma");

    int status = RAVLO_OK;
    xz_stage *state = new_stage<xz_stage>(a, &status);
    if (state == nullptr)
        return status;
    state->stream->next_out = state->output_buffer;
    state->stream->avail_out = state->output_size;

    auto level = static_cast<uint32_t>(configured_level(a, XZ_DEFAULT_LEVEL));
    if (lzma_lzma_preset(&state->lzma_opt, level)) {
        delete state;
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library");
    }
    state->lzmafilters[0].id = LZMA_FILTER_LZMA2;
    state->lzmafilters[0].options = &state->lzma_opt;
    state->lzmafilters[1].id = LZMA_VLI_UNKNOWN;
    state->lzmafilters[1].options = nullptr;

    int r = ravlo_compressor_xz_init_stream(a, state);
    if (r != RAVLO_OK) {
        delete state;
        return r;
    }
    install_stage(a, state, ravlo_compressor_xz_write, ravlo_compressor_xz_finish);
    return RAVLO_OK;
}

int ravlo_compressor_xz_finish(ravlo_write *a)
{
    xz_stage *state = stage_of(a);
    int r = RAVLO_OK;
    if (state != nullptr) {
        r = end_input(a, state, feed);
        if (r == RAVLO_OK)
            r = drive_compressor(a, state, true);
        // The headerless lzma format has no room for padding after its end
        // marker: readers take trailing zeros for a damaged stream. Its last
        // block therefore goes out short, even to a pipe or a device.
        if (r == RAVLO_OK && a->archive.compression_code == RAVLO_COMPRESSION_LZMA)
            r = state->used() > 0 ? deliver_all(a, state->output_buffer, state->used()) : RAVLO_OK;
        else if (r == RAVLO_OK)
            r = write_last_block(a, state->output_buffer, state->output_size, state->used());
        delete state; // ends the encoder
    }
    release_stage(a);
    return r;
}

} // namespace

extern "C" int ravlo_write_set_compression_xz(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW, "ravlo_write_set_compression_xz");
    return select_stage(ravlo_write_cast(_a), XZ_DEFAULT_LEVEL, ravlo_compressor_xz_init,
                        ravlo_compressor_xz_options, ravlo_compressor_xz_finish,
                        RAVLO_COMPRESSION_XZ, "xz");
}

extern "C" int ravlo_write_set_compression_lzma(struct ravlo *_a)
{
    int r = ravlo_write_set_compression_xz(_a);
    if (r != RAVLO_OK)
        return r;
    _a->compression_code = RAVLO_COMPRESSION_LZMA;
    _a->compression_name = "lzma";
    return RAVLO_OK;
}
