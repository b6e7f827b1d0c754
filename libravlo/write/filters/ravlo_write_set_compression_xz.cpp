// The xz and lzma compression stages on liblzma: one LZMA2 filter from a
// preset, wrapped in an .xz stream with CRC-64 checks, or the older
// headerless lzma format, whose size field says "not recorded".
#include <cstdlib>
#include <new>

#include <lzma.h>

#include "write/filters/ravlo_write_compression_stage.h"

namespace {

using namespace ravlo_compression_stage;

constexpr int XZ_DEFAULT_LEVEL = 6;
// Presets above 6 want hundreds of MiB for an archive stream that is
// usually far smaller than their dictionaries.
constexpr int XZ_HIGHEST_LEVEL = 6;

struct xz_config {
    int level;
};

struct xz_stage {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_filter lzmafilters[2];
    lzma_options_lzma lzma_opt;
    int64_t bytes_in = 0;
    unsigned char *output_buffer = nullptr; // bytes_per_block bytes
    size_t output_size = 0;
    // Set once the sink or the encoder failed: the compressed stream has a
    // gap, and anything written after it would only look whole.
    bool failed = false;

    ~xz_stage()
    {
        lzma_end(&stream);
        free(output_buffer);
    }
    size_t used() const { return output_size - stream.avail_out; }
};

xz_stage *stage_of(ravlo_write *a) { return static_cast<xz_stage *>(a->compressor.data); }

int drive_compressor(ravlo_write *a, xz_stage *state, bool final)
{
    lzma_stream &s = state->stream;
    for (;;) {
        if (s.avail_out == 0) {
            size_t room = 0;
            if (flush_full_block(a, state->output_buffer, state->output_size, &room) != RAVLO_OK)
                return RAVLO_FATAL;
            s.next_out = state->output_buffer + (state->output_size - room);
            s.avail_out = room;
        }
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
    state->stream.next_in = p;
    state->stream.avail_in = length;
    return drive_compressor(a, state, false);
}

int ravlo_compressor_xz_write(ravlo_write *a, const void *buff, size_t length)
{
    if (a->client_writer == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER, "%s",
                          NO_WRITER_MESSAGE);
    xz_stage *state = stage_of(a);
    if (state->failed)
        return RAVLO_FATAL;
    if (feed(a, state, static_cast<const unsigned char *>(buff), length) != RAVLO_OK) {
        state->failed = true;
        return RAVLO_FATAL;
    }
    a->archive.file_position += static_cast<int64_t>(length);
    return RAVLO_OK;
}

int ravlo_compressor_xz_options(ravlo_write *a, const char *key, const char *value)
{
    int level = parse_level_option(key, value);
    if (level < 0)
        return RAVLO_WARN;
    static_cast<xz_config *>(a->compressor.config)->level = std::min(level, XZ_HIGHEST_LEVEL);
    return RAVLO_OK;
}

int free_config(ravlo_write *a)
{
    delete static_cast<xz_config *>(a->compressor.config);
    a->compressor.config = nullptr;
    a->compressor.free_config = nullptr;
    return RAVLO_OK;
}

int ravlo_compressor_xz_init_stream(ravlo_write *a, xz_stage *state)
{
    lzma_ret ret = a->archive.compression_code == RAVLO_COMPRESSION_XZ
                       ? lzma_stream_encoder(&state->stream, state->lzmafilters,
                                             LZMA_CHECK_CRC64)
                       : lzma_alone_encoder(&state->stream, &state->lzma_opt);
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
    if (a->client_opener != nullptr) {
        int r = a->client_opener(&a->archive, a->client_data);
        if (r != 0)
            return r;
    }
    if (a->bytes_per_block <= 0)
        return refuse_empty_block(
            a, a->archive.compression_code == RAVLO_COMPRESSION_XZ ? "Xz" : "Lzma");

    xz_stage *state = new (std::nothrow) xz_stage;
    if (state == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate data for compression");
    state->output_size = static_cast<size_t>(a->bytes_per_block);
    state->output_buffer = static_cast<unsigned char *>(malloc(state->output_size));
    if (state->output_buffer == nullptr) {
        delete state;
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for compression buffer");
    }
    state->stream.next_out = state->output_buffer;
    state->stream.avail_out = state->output_size;

    const xz_config *config = static_cast<const xz_config *>(a->compressor.config);
    uint32_t level = static_cast<uint32_t>(config != nullptr ? config->level : XZ_DEFAULT_LEVEL);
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
    a->compressor.data = state;
    a->compressor.write = ravlo_compressor_xz_write;
    a->compressor.finish = ravlo_compressor_xz_finish;
    return RAVLO_OK;
}

int ravlo_compressor_xz_finish(ravlo_write *a)
{
    xz_stage *state = stage_of(a);
    int r = RAVLO_OK;
    if (state != nullptr) {
        if (state->failed)
            r = RAVLO_FATAL;
        else if (a->client_writer == nullptr)
            r = ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER, "%s",
                           NO_WRITER_MESSAGE);
        if (r == RAVLO_OK && a->pad_to_block)
            r = pad_to_whole_block(a, state->bytes_in, [a, state](const unsigned char *p, size_t n) {
                return feed(a, state, p, n);
            });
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
    a->compressor.data = nullptr;
    a->compressor.write = nullptr;
    a->compressor.finish = nullptr;
    free_config(a);
    return r;
}

} // namespace

extern "C" int ravlo_write_set_compression_xz(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW, "ravlo_write_set_compression_xz");
    ravlo_write *a = ravlo_write_cast(_a);
    if (a->compressor.free_config != nullptr)
        a->compressor.free_config(a);
    xz_config *config = new (std::nothrow) xz_config{XZ_DEFAULT_LEVEL};
    if (config == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Out of memory");
    a->compressor.config = config;
    a->compressor.free_config = free_config;
    a->compressor.init = ravlo_compressor_xz_init;
    a->compressor.options = ravlo_compressor_xz_options;
    a->compressor.finish = ravlo_compressor_xz_finish;
    _a->compression_code = RAVLO_COMPRESSION_XZ;
    _a->compression_name = "xz";
    return RAVLO_OK;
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
