// Decoder registrations that are not part of this build yet. They exist so
// that a program asking for one gets a clear message from the library
// instead of a link error, and the handle reads the stream as it stands.
#include "read/ravlo_read_private.h"

extern "C" int ravlo_read_support_compression_program(struct ravlo *a, const char *)
{
    __ravlo_check_magic(a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_read_support_compression_program");
    return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                      "External decompression programs are not supported in this build");
}
