// The zstd compression stage on libzstd: one frame with a content checksum,
// written straight into the output block; with threads, libzstd's own
// workers compress parts of the frame in parallel.
#include <memory>

#include <zstd.h>
#include <zstd_errors.h>

#include "core/ravlo_owners.h"
#include "write/filters/ravlo_write_compression_stage.h"

namespace {

using namespace ravlo_compression_stage;

// The zstd tool's default level.
constexpr int ZSTD_DEFAULT_LEVEL = 3;

struct zstd_stage : stage_output {
    c_owner<ZSTD_CCtx, ZSTD_freeCCtx> cctx;
    ZSTD_outBuffer window{};

    size_t used() const { return window.pos; }
};

zstd_stage *stage_of(ravlo_write *a) { return static_cast<zstd_stage *>(a->compressor.data); }

int compression_error(ravlo_write *a, size_t ret)
{
    return ravlo_fail(&a->archive, RAVLO_FATAL,
                      ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation ? ENOMEM
                                                                              : RAVLO_ERRNO_MISC,
                      "zstd compression failed: %s", ZSTD_getErrorName(ret));
}

// Runs the encoder over `input` (continuing the frame), or to the end of the
// frame, handing each full block to the sink.
int drive_compressor(ravlo_write *a, zstd_stage *state, ZSTD_inBuffer *input,
                     ZSTD_EndDirective mode)
{
    ZSTD_outBuffer &out = state->window;
    for (;;) {
        if (out.pos == out.size) {
            size_t room = 0;
            if (flush_full_block(a, state->output_buffer, state->output_size, &room) != RAVLO_OK)
                return RAVLO_FATAL;
            out.pos = out.size - room;
        }
        size_t ret = ZSTD_compressStream2(state->cctx.get(), &out, input, mode);
        if (ZSTD_isError(ret))
            return compression_error(a, ret);
        if (mode == ZSTD_e_continue ? input->pos == input->size : ret == 0)
            return RAVLO_OK;
    }
}

int feed(ravlo_write *a, zstd_stage *state, const unsigned char *p, size_t length)
{
    state->bytes_in += static_cast<int64_t>(length);
    ZSTD_inBuffer input{p, length, 0};
    return drive_compressor(a, state, &input, ZSTD_e_continue);
}

int ravlo_compressor_zstd_write(ravlo_write *a, const void *buff, size_t length)
{
    return write_through(a, stage_of(a), buff, length, feed);
}

// "compression-level" or "level": zstd's levels, the negative (fast) ones
// included; 0 is libzstd's default. "threads": the workers.
int ravlo_compressor_zstd_options(ravlo_write *a, const char *key, const char *value)
{
    int level = 0;
    if (parse_wide_level_option(key, value, ZSTD_minCLevel(), ZSTD_maxCLevel(), &level)) {
        set_configured_level(a, level);
        return RAVLO_OK;
    }
    return set_threads_option(a, key, value);
}

// Workers only when threads were asked for: the single-threaded frame is
// what the stage always wrote. A libzstd built without threads refuses the
// parameter and compresses on one thread.
void set_workers(zstd_stage *state, int threads)
{
    if (threads == 1)
        return;
    ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    if (ZSTD_isError(bounds.error) || bounds.upperBound < 1)
        return;
    int workers = std::min(__ravlo_thread_count(threads), bounds.upperBound);
    ZSTD_CCtx_setParameter(state->cctx.get(), ZSTD_c_nbWorkers, workers);
}

int ravlo_compressor_zstd_finish(ravlo_write *a);

int ravlo_compressor_zstd_init(ravlo_write *a)
{
    if (int r = open_client(a); r != 0)
        return r;
    if (a->bytes_per_block <= 0)
        return refuse_empty_block(a, "Zstd");

    int status = RAVLO_OK;
    zstd_stage *state = new_stage<zstd_stage>(a, &status);
    if (state == nullptr)
        return status;
    state->cctx.reset(ZSTD_createCCtx());
    if (state->cctx == nullptr) {
        delete state;
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                          "Internal error initializing compression library: "
                          "Cannot allocate memory");
    }
    ZSTD_CCtx *c = state->cctx.get();
    size_t ret = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel,
                                        configured_level(a, ZSTD_DEFAULT_LEVEL));
    if (!ZSTD_isError(ret))
        ret = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(ret)) {
        delete state;
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library: %s",
                          ZSTD_getErrorName(ret));
    }
    set_workers(state, configured_threads(a));
    state->window = ZSTD_outBuffer{state->output_buffer, state->output_size, 0};
    install_stage(a, state, ravlo_compressor_zstd_write, ravlo_compressor_zstd_finish);
    return RAVLO_OK;
}

int ravlo_compressor_zstd_finish(ravlo_write *a)
{
    zstd_stage *state = stage_of(a);
    int r = RAVLO_OK;
    if (state != nullptr) {
        r = end_input(a, state, feed);
        if (r == RAVLO_OK) {
            static const unsigned char nothing = 0;
            ZSTD_inBuffer none{&nothing, 0, 0};
            r = drive_compressor(a, state, &none, ZSTD_e_end);
        }
        if (r == RAVLO_OK)
            r = write_last_block_skippable(a, state->output_buffer, state->output_size,
                                           state->used());
        delete state; // ends the encoder and its workers
    }
    release_stage(a);
    return r;
}

} // namespace

extern "C" int ravlo_write_set_compression_zstd(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_zstd");
    return select_stage(ravlo_write_cast(_a), ZSTD_DEFAULT_LEVEL, ravlo_compressor_zstd_init,
                        ravlo_compressor_zstd_options, ravlo_compressor_zstd_finish,
                        RAVLO_COMPRESSION_ZSTD, "zstd");
}
