// Diagnostics of the front ends: every message is the program name, the
// text, and optionally the system's text for an error number.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libravlo_fe/ravfe.h"

const char *ravfe_progname = nullptr;
void (*ravfe_before_diagnostic)() = nullptr;

namespace {

void vwarnc(int code, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

void vwarnc(int code, const char *fmt, va_list ap)
{
    if (ravfe_before_diagnostic != nullptr)
        ravfe_before_diagnostic();
    // What the listing wrote so far comes first, wherever both streams go.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", ravfe_progname != nullptr ? ravfe_progname : "");
    std::vfprintf(stderr, fmt, ap);
    // Only system error numbers have a system text; the library's own
    // conventions (such as -1 for "miscellaneous") are not errno values.
    if (code > 0)
        std::fprintf(stderr, ": %s", std::strerror(code));
    std::fprintf(stderr, "\n");
}

} // namespace

void ravfe_warnc(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vwarnc(code, fmt, ap);
    va_end(ap);
}

void ravfe_errc(int status, int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vwarnc(code, fmt, ap);
    va_end(ap);
    std::exit(status);
}
