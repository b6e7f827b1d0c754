// Fuzz target for the decoders of the read chain all together: nesting,
// member boundaries and trailers, the bids against one another.
#include "fuzz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_decoders(data, size, ravlo_read_support_compression_all);
}
