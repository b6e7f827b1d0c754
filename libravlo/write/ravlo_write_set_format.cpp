// Selecting a format writer by its format code.
#include "write/ravlo_write_private.h"

namespace {

// Turns a numeric format code into a call of the matching setter, found by walking a constant
// table, and hands the setter's result back unchanged.
struct format_by_code {
    int code;
    int (*setter)(struct ravlo *);
};

// Codes are compared whole, so a family code needs a row of its own beside its variants:
// RAVLO_FORMAT_TAR picks the restricted pax writer, as RAVLO_FORMAT_TAR_PAX_RESTRICTED does, not
// ustar.
constexpr format_by_code codes[] = {
    {RAVLO_FORMAT_CPIO, ravlo_write_set_format_cpio},
    {RAVLO_FORMAT_CPIO_SVR4_NOCRC, ravlo_write_set_format_cpio_newc},
    {RAVLO_FORMAT_CPIO_POSIX, ravlo_write_set_format_cpio},
    {RAVLO_FORMAT_MTREE, ravlo_write_set_format_mtree},
    {RAVLO_FORMAT_SHAR, ravlo_write_set_format_shar},
    {RAVLO_FORMAT_SHAR_BASE, ravlo_write_set_format_shar},
    {RAVLO_FORMAT_SHAR_DUMP, ravlo_write_set_format_shar_dump},
    {RAVLO_FORMAT_TAR, ravlo_write_set_format_pax_restricted},
    {RAVLO_FORMAT_TAR_PAX_INTERCHANGE, ravlo_write_set_format_pax},
    {RAVLO_FORMAT_TAR_PAX_RESTRICTED, ravlo_write_set_format_pax_restricted},
    {RAVLO_FORMAT_TAR_USTAR, ravlo_write_set_format_ustar},
    {RAVLO_FORMAT_ZIP, ravlo_write_set_format_zip},
};

} // namespace

extern "C" int ravlo_write_set_format(struct ravlo *a, int code)
{
    for (const auto &entry : codes)
        if (entry.code == code)
            return entry.setter(a);
    // Reached only when no row matched, so no setter has run.
    return ravlo_fail(a, RAVLO_FATAL, EINVAL, "No such format");
}
