// Selecting a format writer by name, as the front ends' --format option and
// option strings spell it.
#include <string_view>

#include "write/ravlo_write_private.h"

namespace {

// Finds a format's setter by its exact, case-sensitive name in a constant table and returns what
// that setter returns.
struct format_by_name {
    std::string_view name;
    int (*setter)(struct ravlo *);
};

// Aliases are separate rows: "ar" means the BSD variant, and "cpio" and "odc" share one setter.
constexpr format_by_name names[] = {
    {"ar", ravlo_write_set_format_ar_bsd},
    {"arbsd", ravlo_write_set_format_ar_bsd},
    {"argnu", ravlo_write_set_format_ar_svr4},
    {"arsvr4", ravlo_write_set_format_ar_svr4},
    {"cpio", ravlo_write_set_format_cpio},
    {"mtree", ravlo_write_set_format_mtree},
    {"newc", ravlo_write_set_format_cpio_newc},
    {"odc", ravlo_write_set_format_cpio},
    {"pax", ravlo_write_set_format_pax},
    {"posix", ravlo_write_set_format_pax},
    {"shar", ravlo_write_set_format_shar},
    {"shardump", ravlo_write_set_format_shar_dump},
    {"ustar", ravlo_write_set_format_ustar},
    {"zip", ravlo_write_set_format_zip},
};

} // namespace

extern "C" int ravlo_write_set_format_by_name(struct ravlo *a, const char *name)
{
    // The null test must precede the loop, since comparing a string_view with a null pointer is
    // undefined; null falls through to the error, where "(null)" stands in for %s.
    if (name != nullptr)
        for (const auto &entry : names)
            if (entry.name == name)
                return entry.setter(a);
    return ravlo_fail(a, RAVLO_FATAL, EINVAL, "No such format '%s'",
                      name != nullptr ? name : "(null)");
}
