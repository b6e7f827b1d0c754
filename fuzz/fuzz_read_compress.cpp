// Fuzz target for the compress (.Z) decoder alone: its header, code widths,
// resets and the table it builds.
#include "fuzz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_decoders(data, size, ravlo_read_support_compression_compress);
}
