// Format selectors whose writers are not part of this build yet. They stay
// reachable from the name and code tables so that choosing one gives a clear
// message instead of a link error, and the handle keeps its current format.
#include "write/ravlo_write_private.h"

namespace {

int not_supported(struct ravlo *a, const char *name)
{
    return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                      "Format '%s' is not supported in this build", name);
}

} // namespace

extern "C" {

int ravlo_write_set_format_mtree(struct ravlo *a) { return not_supported(a, "mtree"); }

} // extern "C"
