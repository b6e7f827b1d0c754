// The bzip2 compression stage on libbz2. The level is the block size of
// the compressor in units of 100 kB.
#include <climits>
#include <cstdlib>
#include <new>

#include <bzlib.h>

#include "write/filters/ravlo_write_compression_stage.h"

namespace {

using namespace ravlo_compression_stage;

constexpr int BZIP2_DEFAULT_LEVEL = 9;
constexpr int BZIP2_WORK_FACTOR = 30;
// libbz2 counts in 32 bits; longer inputs go in pieces of this size.
constexpr size_t PIECE_MAX = UINT_MAX;

struct bzip2_config {
    int level;
};

struct bzip2_stage {
    bz_stream stream{};
    bool stream_live = false;
    int64_t bytes_in = 0;
    unsigned char *output_buffer = nullptr; // bytes_per_block bytes
    size_t output_size = 0;
    // Set once the sink or the encoder failed: the compressed stream has a
    // gap, and anything written after it would only look whole.
    bool failed = false;

    ~bzip2_stage()
    {
        if (stream_live)
            BZ2_bzCompressEnd(&stream);
        free(output_buffer);
    }
    size_t used() const { return output_size - stream.avail_out; }
};

bzip2_stage *stage_of(ravlo_write *a) { return static_cast<bzip2_stage *>(a->compressor.data); }
char *as_chars(unsigned char *p) { return reinterpret_cast<char *>(p); }

int drive_compressor(ravlo_write *a, bzip2_stage *state, bool final)
{
    bz_stream &s = state->stream;
    for (;;) {
        if (s.avail_out == 0) {
            size_t room = 0;
            if (flush_full_block(a, state->output_buffer, state->output_size, &room) != RAVLO_OK)
                return RAVLO_FATAL;
            s.next_out = as_chars(state->output_buffer + (state->output_size - room));
            s.avail_out = static_cast<unsigned>(room);
        }
        if (!final && s.avail_in == 0)
            return RAVLO_OK;

        int ret = BZ2_bzCompress(&s, final ? BZ_FINISH : BZ_RUN);
        switch (ret) {
        case BZ_RUN_OK:
            if (!final && s.avail_in == 0)
                return RAVLO_OK;
            break;
        case BZ_FINISH_OK:
            break;
        case BZ_STREAM_END:
            return RAVLO_OK;
        default:
            return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL,
                              "Bzip2 compression failed; BZ2_bzCompress() returned %d", ret);
        }
    }
}

int feed(ravlo_write *a, bzip2_stage *state, const unsigned char *p, size_t length)
{
    while (length > 0) {
        size_t piece = std::min(length, PIECE_MAX);
        state->bytes_in += static_cast<int64_t>(piece);
        state->stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(p));
        state->stream.avail_in = static_cast<unsigned>(piece);
        if (drive_compressor(a, state, false) != RAVLO_OK)
            return RAVLO_FATAL;
        p += piece;
        length -= piece;
    }
    return RAVLO_OK;
}

int ravlo_compressor_bzip2_write(ravlo_write *a, const void *buff, size_t length)
{
    if (a->client_writer == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER, "%s",
                          NO_WRITER_MESSAGE);
    bzip2_stage *state = stage_of(a);
    if (state->failed)
        return RAVLO_FATAL;
    if (feed(a, state, static_cast<const unsigned char *>(buff), length) != RAVLO_OK) {
        state->failed = true;
        return RAVLO_FATAL;
    }
    a->archive.file_position += static_cast<int64_t>(length);
    return RAVLO_OK;
}

int ravlo_compressor_bzip2_options(ravlo_write *a, const char *key, const char *value)
{
    int level = parse_level_option(key, value);
    if (level < 0)
        return RAVLO_WARN;
    // Levels are block sizes from 1 to 9; there is no "store" level.
    static_cast<bzip2_config *>(a->compressor.config)->level = level == 0 ? 1 : level;
    return RAVLO_OK;
}

int free_config(ravlo_write *a)
{
    delete static_cast<bzip2_config *>(a->compressor.config);
    a->compressor.config = nullptr;
    a->compressor.free_config = nullptr;
    return RAVLO_OK;
}

int init_error(ravlo_write *a, int ret)
{
    switch (ret) {
    case BZ_PARAM_ERROR:
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library: "
                          "invalid setup parameter");
    case BZ_MEM_ERROR:
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                          "Internal error initializing compression library: out of memory");
    case BZ_CONFIG_ERROR:
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library: "
                          "mis-compiled library");
    default:
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library");
    }
}

int ravlo_compressor_bzip2_finish(ravlo_write *a);

int ravlo_compressor_bzip2_init(ravlo_write *a)
{
    if (a->client_opener != nullptr) {
        int r = a->client_opener(&a->archive, a->client_data);
        if (r != 0)
            return r;
    }
    if (a->bytes_per_block <= 0)
        return refuse_empty_block(a, "Bzip2");

    bzip2_stage *state = new (std::nothrow) bzip2_stage;
    if (state == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate data for compression");
    state->output_size = static_cast<size_t>(a->bytes_per_block);
    state->output_buffer = static_cast<unsigned char *>(malloc(state->output_size));
    if (state->output_buffer == nullptr) {
        delete state;
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for compression buffer");
    }
    state->stream.next_out = as_chars(state->output_buffer);
    state->stream.avail_out = static_cast<unsigned>(state->output_size);

    const bzip2_config *config = static_cast<const bzip2_config *>(a->compressor.config);
    int level = config != nullptr ? config->level : BZIP2_DEFAULT_LEVEL;
    int ret = BZ2_bzCompressInit(&state->stream, level, 0, BZIP2_WORK_FACTOR);
    if (ret != BZ_OK) {
        delete state;
        return init_error(a, ret);
    }
    state->stream_live = true;
    a->compressor.data = state;
    a->compressor.write = ravlo_compressor_bzip2_write;
    a->compressor.finish = ravlo_compressor_bzip2_finish;
    return RAVLO_OK;
}

int ravlo_compressor_bzip2_finish(ravlo_write *a)
{
    bzip2_stage *state = stage_of(a);
    int r = RAVLO_OK;
    if (state != nullptr) {
        if (state->failed)
            r = RAVLO_FATAL;
        else if (a->client_writer == nullptr)
            r = ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL,
                           "No write callback is registered?\n"
                           "This is probably an internal programming error.");
        if (r == RAVLO_OK && a->pad_to_block)
            r = pad_to_whole_block(a, state->bytes_in, [a, state](const unsigned char *p,
                                                                  size_t n) {
                return feed(a, state, p, n);
            });
        if (r == RAVLO_OK)
            r = drive_compressor(a, state, true);
        if (r == RAVLO_OK)
            r = write_last_block(a, state->output_buffer, state->output_size, state->used());

        state->stream_live = false;
        if (BZ2_bzCompressEnd(&state->stream) != BZ_OK && r == RAVLO_OK)
            r = ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL, "Failed to clean up compressor");
        delete state;
    }
    a->compressor.data = nullptr;
    a->compressor.write = nullptr;
    a->compressor.finish = nullptr;
    free_config(a);
    return r;
}

} // namespace

extern "C" int ravlo_write_set_compression_bzip2(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_bzip2");
    ravlo_write *a = ravlo_write_cast(_a);
    if (a->compressor.free_config != nullptr)
        a->compressor.free_config(a);
    bzip2_config *config = new (std::nothrow) bzip2_config{BZIP2_DEFAULT_LEVEL};
    if (config == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Out of memory");
    a->compressor.config = config;
    a->compressor.free_config = free_config;
    a->compressor.init = ravlo_compressor_bzip2_init;
    a->compressor.options = ravlo_compressor_bzip2_options;
    a->compressor.finish = ravlo_compressor_bzip2_finish;
    _a->compression_code = RAVLO_COMPRESSION_BZIP2;
    _a->compression_name = "bzip2";
    return RAVLO_OK;
}
