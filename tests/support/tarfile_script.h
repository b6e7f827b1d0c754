// A python3 script that builds a ustar archive of hand-made members (most of
// them hostile, which no tar program writes): the members are the lines of
// add(name, kind, target, data) calls, kind "f", "d", "l" or "h". Run it
// with the archive's path and a directory outside the target as arguments.
#ifndef RAVLO_TEST_TARFILE_SCRIPT_H
#define RAVLO_TEST_TARFILE_SCRIPT_H

#include <string>

namespace ravlo_test {

inline std::string tarfile_script(const std::string &members)
{
    return R"PY(
import io, sys, tarfile
out, outside = sys.argv[1], sys.argv[2]
t = tarfile.open(out, "w", format=tarfile.USTAR_FORMAT)
def add(name, kind, target=None, data=b""):
    i = tarfile.TarInfo(name)
    i.mtime = 1000000000
    if kind == "l": i.type, i.linkname = tarfile.SYMTYPE, target
    elif kind == "h": i.type, i.linkname = tarfile.LNKTYPE, target
    elif kind == "d": i.type, i.mode = tarfile.DIRTYPE, 0o777
    else: i.size = len(data)
    t.addfile(i, io.BytesIO(data) if kind == "f" else None)
)PY" + members + "t.close()\n";
}

} // namespace ravlo_test

#endif
