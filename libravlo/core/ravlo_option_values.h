// Values of the option strings that compression stages and decoders share:
// bounded decimal integers (levels) and thread counts.
#ifndef RAVLO_OPTION_VALUES_H_INCLUDED
#define RAVLO_OPTION_VALUES_H_INCLUDED

#include "libravlo/ravlo.h" // RAVLO_THREADS_MAX

// True when `text` is exactly an optionally signed decimal number within
// [minimum, maximum]; the number is then in `*value`.
bool __ravlo_option_integer(const char *text, long minimum, long maximum, int *value);

// A thread count: 0 (one per core) to RAVLO_THREADS_MAX.
bool __ravlo_option_threads(const char *text, int *threads);

// The threads to start for a configured count: 0 becomes the number of
// cores this process may run on; the result is 1 to RAVLO_THREADS_MAX.
int __ravlo_thread_count(int configured);

#endif
