// Fuzz target for the lz4 decoder alone: frames, skippable frames, legacy
// frames and their block sizes, checksums.
#include "fuzz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_decoders(data, size, ravlo_read_support_compression_lz4);
}
