// Compression stages that are not part of this build yet. Choosing one
// gives a clear message from the library instead of a link error, and the
// handle keeps the stage it had.
#include "write/ravlo_write_private.h"

extern "C" {

int ravlo_write_set_compression_compress(struct ravlo *a)
{
    __ravlo_check_magic(a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_compress");
    return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                      "compress (.Z) compression is not supported in this build");
}

int ravlo_write_set_compression_program(struct ravlo *a, const char *)
{
    __ravlo_check_magic(a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_program");
    return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                      "External compression programs are not supported in this build");
}

} // extern "C"
