// Fuzz target for the uudecode stage alone: begin lines, uuencoded and
// base64 bodies, lines cut across reads.
#include "fuzz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_decoders(data, size, ravlo_read_support_compression_uu);
}
