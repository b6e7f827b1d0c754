// Fuzz target for the decoders of the read chain all together: the decoded
// stream is drained through the look-ahead interface, so nesting, member
// boundaries and trailers are exercised without a format reader.
#include "fuzz_filter_drain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_drain(data, size, ravlo_read_support_compression_all);
    return 0;
}
