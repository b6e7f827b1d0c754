// Fuzz target for the compress (.Z) decoder alone: its header, code widths,
// resets and the table it builds.
#include "fuzz_filter_drain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_drain(data, size, ravlo_read_support_compression_compress);
    return 0;
}
