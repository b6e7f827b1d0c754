// The empty format: an input with no bytes at all is an archive with no
// entries, so listing an empty file succeeds instead of failing to bid.
#include "read/ravlo_read_private.h"

namespace {

int empty_bid(ravlo_read *a)
{
    ssize_t avail = 0;
    __ravlo_read_ahead(a, 1, &avail);
    return avail == 0 ? 1 : -1;
}

int empty_read_header(ravlo_read *a, struct ravlo_entry *)
{
    a->archive.format_code = RAVLO_FORMAT_EMPTY;
    a->archive.format_name = "Empty file";
    return RAVLO_EOF;
}

int empty_read_data(ravlo_read *, const void **buffer, size_t *size, int64_t *offset)
{
    *buffer = nullptr;
    *size = 0;
    *offset = 0;
    return RAVLO_EOF;
}

} // namespace

extern "C" int ravlo_read_support_format_empty(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_support_format_empty");
    int r = __ravlo_read_register_format(ravlo_read_cast(_a), nullptr, nullptr, empty_bid, nullptr,
                                         empty_read_header, empty_read_data, nullptr, nullptr);
    return r == RAVLO_WARN ? RAVLO_OK : r;
}
