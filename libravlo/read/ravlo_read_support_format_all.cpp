// Registers every format reader at once. The order is the tie-break of
// format bidding: of two equal bids, the format registered first wins.
#include "read/ravlo_read_private.h"

extern "C" int ravlo_read_support_format_all(struct ravlo *a)
{
    __ravlo_check_magic(a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_support_format_all");
    // A format that fails to register leaves the others usable, so the
    // results are not collected.
    ravlo_read_support_format_ar(a);
    ravlo_read_support_format_cpio(a);
    ravlo_read_support_format_empty(a);
    ravlo_read_support_format_iso9660(a);
    ravlo_read_support_format_tar(a);
    ravlo_read_support_format_xar(a);
    ravlo_read_support_format_zip(a);
    return RAVLO_OK;
}
