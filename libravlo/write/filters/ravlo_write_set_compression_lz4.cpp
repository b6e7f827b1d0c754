// The lz4 compression stage on liblz4's frame format: independent blocks of
// up to 4 MiB and a content checksum, as the lz4 tool writes by default.
// liblz4 wants room for its worst case on every call, so it writes into a
// scratch buffer whose bytes are then appended to the output block.
#include <memory>

#include <lz4frame.h>

#include "core/ravlo_owners.h"
#include "write/filters/ravlo_write_compression_stage.h"

namespace {

using namespace ravlo_compression_stage;

// The lz4 tool's default level (1 to 2 are the fast coder, 3 to 12 the
// high-compression one).
constexpr int LZ4_DEFAULT_LEVEL = 1;
// Input goes to liblz4 in pieces of at most this size, which sizes the
// scratch buffer.
constexpr size_t LZ4_INPUT_PIECE = size_t{64} << 10;

struct lz4_stage : stage_output {
    c_owner<LZ4F_cctx, LZ4F_freeCompressionContext> cctx;
    LZ4F_preferences_t preferences{};
    std::unique_ptr<unsigned char[]> scratch;
    size_t scratch_size = 0;
    size_t filled = 0; // bytes of the output block in use

    size_t used() const { return filled; }
};

lz4_stage *stage_of(ravlo_write *a) { return static_cast<lz4_stage *>(a->compressor.data); }

// What one liblz4 call left in the scratch buffer goes to the output.
int take_scratch(ravlo_write *a, lz4_stage *state, size_t ret)
{
    if (LZ4F_isError(ret))
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "lz4 compression failed: %s", LZ4F_getErrorName(ret));
    return append_to_blocks(a, state->output_buffer, state->output_size, &state->filled,
                            state->scratch.get(), ret);
}

int feed(ravlo_write *a, lz4_stage *state, const unsigned char *p, size_t length)
{
    state->bytes_in += static_cast<int64_t>(length);
    while (length > 0) {
        size_t piece = std::min(length, LZ4_INPUT_PIECE);
        size_t ret = LZ4F_compressUpdate(state->cctx.get(), state->scratch.get(),
                                         state->scratch_size, p, piece, nullptr);
        if (take_scratch(a, state, ret) != RAVLO_OK)
            return RAVLO_FATAL;
        p += piece;
        length -= piece;
    }
    return RAVLO_OK;
}

int ravlo_compressor_lz4_write(ravlo_write *a, const void *buff, size_t length)
{
    return write_through(a, stage_of(a), buff, length, feed);
}

int ravlo_compressor_lz4_options(ravlo_write *a, const char *key, const char *value)
{
    int level = 0;
    if (!parse_wide_level_option(key, value, 0, LZ4F_compressionLevel_max(), &level))
        return RAVLO_WARN;
    set_configured_level(a, level);
    return RAVLO_OK;
}

int ravlo_compressor_lz4_finish(ravlo_write *a);

int ravlo_compressor_lz4_init(ravlo_write *a)
{
    if (int r = open_client(a); r != 0)
        return r;
    if (a->bytes_per_block <= 0)
        return refuse_empty_block(a, "Lz4");

    int status = RAVLO_OK;
    lz4_stage *state = new_stage<lz4_stage>(a, &status);
    if (state == nullptr)
        return status;
    LZ4F_preferences_t &prefs = state->preferences;
    prefs.frameInfo.blockSizeID = LZ4F_max4MB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.compressionLevel = configured_level(a, LZ4_DEFAULT_LEVEL);

    LZ4F_cctx *cctx = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&cctx, LZ4F_VERSION))) {
        delete state;
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                          "Internal error initializing compression library: "
                          "Cannot allocate memory");
    }
    state->cctx.reset(cctx);
    // The bound covers a piece, the block liblz4 may hold back and the
    // frame's end, so it also serves the header and the final flush.
    state->scratch_size = std::max<size_t>(LZ4F_compressBound(LZ4_INPUT_PIECE, &prefs),
                                           LZ4F_HEADER_SIZE_MAX);
    state->scratch.reset(new (std::nothrow) unsigned char[state->scratch_size]);
    if (state->scratch == nullptr) {
        delete state;
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                          "Can't allocate data for compression buffer");
    }
    install_stage(a, state, ravlo_compressor_lz4_write, ravlo_compressor_lz4_finish);
    size_t ret = LZ4F_compressBegin(cctx, state->scratch.get(), state->scratch_size, &prefs);
    // The header fits the first block unless the block is tiny; then it
    // goes out through the sink like any other bytes.
    if (take_scratch(a, state, ret) != RAVLO_OK) {
        state->failed = true;
        return RAVLO_FATAL;
    }
    return RAVLO_OK;
}

int ravlo_compressor_lz4_finish(ravlo_write *a)
{
    lz4_stage *state = stage_of(a);
    int r = RAVLO_OK;
    if (state != nullptr) {
        r = end_input(a, state, feed);
        if (r == RAVLO_OK)
            r = take_scratch(a, state,
                             LZ4F_compressEnd(state->cctx.get(), state->scratch.get(),
                                              state->scratch_size, nullptr));
        if (r == RAVLO_OK)
            r = write_last_block_skippable(a, state->output_buffer, state->output_size,
                                           state->used());
        delete state;
    }
    release_stage(a);
    return r;
}

} // namespace

extern "C" int ravlo_write_set_compression_lz4(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_lz4");
    return select_stage(ravlo_write_cast(_a), LZ4_DEFAULT_LEVEL, ravlo_compressor_lz4_init,
                        ravlo_compressor_lz4_options, ravlo_compressor_lz4_finish,
                        RAVLO_COMPRESSION_LZ4, "lz4");
}
