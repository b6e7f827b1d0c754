// --threads of both programs: its argument, and handing the count to the
// library's compression stages and decoders as the option "threads".
#include <cstdio>
#include <cstdlib>

#include "libravlo/ravlo.h"
#include "ravfe.h"

namespace {

// "threads=N" for the option strings.
struct threads_option {
    char text[32];
    explicit threads_option(int threads) { std::snprintf(text, sizeof text, "threads=%d", threads); }
};

} // namespace

int ravfe_parse_threads(const char *text)
{
    int threads = 0;
    const char *p = text;
    bool digits = *p != '\0';
    for (; *p != '\0' && digits; ++p) {
        digits = *p >= '0' && *p <= '9';
        if (digits)
            threads = threads * 10 + (*p - '0');
        if (threads > RAVLO_THREADS_MAX)
            digits = false;
    }
    if (!digits)
        ravfe_errc(1, 0, "Argument to --threads is out of range (0..%d)", RAVLO_THREADS_MAX);
    return threads;
}

void ravfe_set_write_threads(struct ravlo *a, int threads)
{
    // RAVLO_WARN is a stage without threads, which then runs on one.
    threads_option option(threads);
    if (ravlo_write_set_compressor_options(a, option.text) < RAVLO_WARN)
        ravfe_errc(1, 0, "%s", ravlo_error_string(a));
    // One thread means one: compressing stays on the writing thread too.
    if (threads == 1)
        ravlo_write_set_compression_thread(a, 0);
}

void ravfe_set_read_threads(struct ravlo *a, int threads)
{
    threads_option option(threads);
    if (ravlo_read_set_filter_options(a, option.text) < RAVLO_WARN)
        ravfe_errc(1, 0, "%s", ravlo_error_string(a));
    // One thread means one: decoding stays on the reading thread too.
    if (threads == 1)
        ravlo_read_set_decoding_thread(a, 0);
}
