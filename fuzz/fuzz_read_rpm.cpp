// Fuzz target for the RPM stage alone: the lead, header structures with any
// counts, filler and payload.
#include "fuzz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_decoders(data, size, ravlo_read_support_compression_rpm);
}
