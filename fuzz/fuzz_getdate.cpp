// Fuzz target for the date phrases of ravtape's --newer options: the
// tokenizer, the phrase recognisers and the checked calendar arithmetic, in
// a zone with daylight saving. The first byte picks the reference time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "tar/getdate.cpp"

namespace {

// Ordinary times, the edges of the calendar the parser accepts, and times
// that the C library cannot break down.
constexpr int64_t reference_times[] = {
    1075391110,           // 2004-01-29 15:45:10 UTC
    1615647600,           // the day before the spring change in New York
    0,
    -1,
    2147483648,           // just past 32-bit seconds
    253402300799,         // 9999-12-31 23:59:59 UTC
    INT64_MAX / 2,
    INT64_MIN,
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int64_t now = reference_times[data[0] % std::size(reference_times)];
    std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::optional<int64_t> when = get_date(now, text);
    // The same phrase gives the same time: no state survives a call.
    if (get_date(now, text) != when)
        std::abort();
    return 0;
}
