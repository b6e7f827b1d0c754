// The health of a program's output streams: the first failed write to a
// listing (a full disk, a closed pipe with SIGPIPE ignored) is reported
// once and fails the run, instead of being lost in stdio's buffer.
#include <cerrno>
#include <cstdio>

#include "libravlo_fe/ravfe.h"

namespace {

bool output_failed = false;

bool report(FILE *stream, int error)
{
    if (!output_failed) {
        output_failed = true;
        ravfe_warnc(error, "Write error on %s",
                    stream == stderr ? "standard error" : "standard output");
    }
    return false;
}

} // namespace

bool ravfe_output_ok(FILE *stream)
{
    if (output_failed)
        return false;
    // stdio drops what it could not write and keeps only the error flag;
    // the reason is the errno the failed write left, read here at once.
    return std::ferror(stream) == 0 || report(stream, errno);
}

bool ravfe_flush_output(FILE *stream)
{
    if (std::fflush(stream) != 0)
        return report(stream, errno);
    return ravfe_output_ok(stream);
}
