// Fuzz target for the zstd decoder alone: frames, skippable frames and what
// follows them, checksums, windows too large.
#include "fuzz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_decoders(data, size, ravlo_read_support_compression_zstd);
}
