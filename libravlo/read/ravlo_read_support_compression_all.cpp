// Registration of every built-in decoder at once, and of "none", which
// needs no registration: a stream that no bidder claims is read as it is.
#include "read/ravlo_read_private.h"

extern "C" int ravlo_read_support_compression_all(struct ravlo *a)
{
    __ravlo_check_magic(a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_read_support_compression_all");
    // The order breaks ties between equal bids: the earlier one wins.
    ravlo_read_support_compression_bzip2(a);
    ravlo_read_support_compression_compress(a);
    ravlo_read_support_compression_gzip(a);
    ravlo_read_support_compression_lzma(a);
    ravlo_read_support_compression_xz(a);
    ravlo_read_support_compression_uu(a);
    ravlo_read_support_compression_rpm(a);
    ravlo_read_support_compression_zstd(a);
    ravlo_read_support_compression_lz4(a);
    ravlo_clear_error(a);
    return RAVLO_OK;
}

extern "C" int ravlo_read_support_compression_none(struct ravlo *a)
{
    __ravlo_check_magic(a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_read_support_compression_none");
    return RAVLO_OK;
}
