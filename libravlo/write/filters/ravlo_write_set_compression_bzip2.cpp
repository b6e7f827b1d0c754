// The bzip2 compression stage on libbz2. The level is the block size of
// the compressor in units of 100 kB.
#include <climits>

#include <bzlib.h>

#include "core/ravlo_owners.h"
#include "write/filters/ravlo_write_compression_stage.h"

namespace {

using namespace ravlo_compression_stage;

// Compresses the archive's bytes into one bzip2 stream and passes it on in output blocks. The init
// callback opens the client, points libbz2 at the stage's output buffer and installs the write and
// finish callbacks. Each write goes through the shared stage code to feed(), which hands the input
// to drive_compressor(). Finish feeds what remains, drives the same loop to the stream's end,
// writes the last block and frees the stage. The callbacks share their state through the handle's
// compressor data.
constexpr int BZIP2_DEFAULT_LEVEL = 9;
constexpr int BZIP2_WORK_FACTOR = 30;
// libbz2 counts in 32 bits; longer inputs go in pieces of this size.
constexpr size_t PIECE_MAX = UINT_MAX;

// libbz2 words the finish's no-sink message with a line break.
constexpr const char *BZIP2_NO_WRITER_MESSAGE =
    "No write callback is registered?\nThis is probably an internal programming error.";

struct bzip2_stage : stage_output {
    stream_owner<bz_stream, BZ2_bzCompressEnd> stream;

    // Derived from the room libbz2 has left, so no second counter can drift: a 10240-byte buffer
    // with avail_out at 240 holds 10000 bytes.
    size_t used() const { return output_size - stream.get().avail_out; }
};

bzip2_stage *stage_of(ravlo_write *a) { return static_cast<bzip2_stage *>(a->compressor.data); }
char *as_chars(unsigned char *p) { return reinterpret_cast<char *>(p); }

// Without `final` it runs until the input is used up; with it, until libbz2 reports the stream's
// end. A block filled by the last call stays in the buffer, for the next call or finish to send.
int drive_compressor(ravlo_write *a, bzip2_stage *state, bool final)
{
    bz_stream &s = state->stream.get();
    for (;;) {
        // Room must exist before each call, because libbz2 treats a call that can make no progress
        // as an error.
        if (s.avail_out == 0 && refill_window(a, state, &s.next_out, &s.avail_out) != RAVLO_OK)
            return RAVLO_FATAL;
        if (!final && s.avail_in == 0)
            return RAVLO_OK;

        int ret = BZ2_bzCompress(&s, final ? BZ_FINISH : BZ_RUN);
        switch (ret) {
        case BZ_RUN_OK:
            // BZ_RUN_OK can also mean that the output filled first; the leftover input then goes
            // round again after a refill.
            if (!final && s.avail_in == 0)
                return RAVLO_OK;
            break;
        // More compressed data is waiting, so BZ_FINISH is repeated until BZ_STREAM_END.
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
        // With a 64-bit size_t, 5000000000 bytes go as 4294967295 and then 705032705; uncut, the
        // cast to unsigned would drop the high bits.
        size_t piece = std::min(length, PIECE_MAX);
        state->bytes_in += static_cast<int64_t>(piece);
        state->stream->next_in = const_cast<char *>(reinterpret_cast<const char *>(p));
        state->stream->avail_in = static_cast<unsigned>(piece);
        if (drive_compressor(a, state, false) != RAVLO_OK)
            return RAVLO_FATAL;
        p += piece;
        length -= piece;
    }
    return RAVLO_OK;
}

int ravlo_compressor_bzip2_write(ravlo_write *a, const void *buff, size_t length)
{
    return write_through(a, stage_of(a), buff, length, feed);
}

int ravlo_compressor_bzip2_options(ravlo_write *a, const char *key, const char *value)
{
    int level = parse_level_option(key, value);
    // A rejected option leaves the configured level as it was.
    if (level < 0)
        return RAVLO_WARN;
    // Levels are block sizes from 1 to 9; there is no "store" level.
    set_configured_level(a, level == 0 ? 1 : level);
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
    if (int r = open_client(a); r != 0)
        return r;
    if (a->bytes_per_block <= 0)
        return refuse_empty_block(a, "Bzip2");

    int status = RAVLO_OK;
    bzip2_stage *state = new_stage<bzip2_stage>(a, &status);
    if (state == nullptr)
        return status;
    bz_stream &s = state->stream.reset();
    s.next_out = as_chars(state->output_buffer);
    s.avail_out = static_cast<unsigned>(state->output_size);

    int level = configured_level(a, BZIP2_DEFAULT_LEVEL);
    int ret = BZ2_bzCompressInit(&s, level, 0, BZIP2_WORK_FACTOR);
    if (ret != BZ_OK) {
        // The stage is not installed yet, so it is freed here; `ret` is a local and outlives it.
        delete state;
        return init_error(a, ret);
    }
    state->stream.started();
    install_stage(a, state, ravlo_compressor_bzip2_write, ravlo_compressor_bzip2_finish);
    return RAVLO_OK;
}

int ravlo_compressor_bzip2_finish(ravlo_write *a)
{
    bzip2_stage *state = stage_of(a);
    int r = RAVLO_OK;
    if (state != nullptr) {
        // This must precede BZ_FINISH, since it may still feed input and libbz2 accepts no BZ_RUN
        // once finishing has begun.
        r = end_input(a, state, feed, BZIP2_NO_WRITER_MESSAGE);
        if (r == RAVLO_OK)
            r = drive_compressor(a, state, true);
        if (r == RAVLO_OK)
            r = write_last_block(a, state->output_buffer, state->output_size, state->used());

        // end() stands first in the condition so that it runs even after a failure, while an
        // earlier error keeps its own message.
        if (!state->stream.end() && r == RAVLO_OK)
            r = ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL, "Failed to clean up compressor");
        delete state;
    }
    release_stage(a);
    return r;
}

} // namespace

extern "C" int ravlo_write_set_compression_bzip2(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_bzip2");
    return select_stage(ravlo_write_cast(_a), BZIP2_DEFAULT_LEVEL, ravlo_compressor_bzip2_init,
                        ravlo_compressor_bzip2_options, ravlo_compressor_bzip2_finish,
                        RAVLO_COMPRESSION_BZIP2, "bzip2");
}
