// Bounded integers and thread counts in option values.
#include <algorithm>
#include <sched.h>
#include <unistd.h>

#include "core/ravlo_number.h"
#include "core/ravlo_option_values.h"

bool __ravlo_option_integer(const char *text, long minimum, long maximum, int *value)
{
    if (text == nullptr)
        return false;
    parsed_number n = parse_number_text(text);
    if (!n.ok() || n.value < minimum || n.value > maximum)
        return false;
    *value = static_cast<int>(n.value);
    return true;
}

bool __ravlo_option_threads(const char *text, int *threads)
{
    return text != nullptr && *text != '-' &&
           __ravlo_option_integer(text, 0, RAVLO_THREADS_MAX, threads);
}

int __ravlo_thread_count(int configured)
{
    if (configured > 0)
        return std::min(configured, RAVLO_THREADS_MAX);
    // The cores of this process's affinity mask, which a container or
    // taskset may have narrowed, not all cores of the machine.
    cpu_set_t set;
    int cores = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
    if (cores <= 0)
        cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return std::clamp(cores, 1, RAVLO_THREADS_MAX);
}
