// Helpers shared by the descriptor and file-name sinks.
#ifndef RAVLO_WRITE_SINK_H_INCLUDED
#define RAVLO_WRITE_SINK_H_INCLUDED

#include <cstddef>
#include <sys/types.h>

struct ravlo;

// One write(2) to `fd`, retried when a signal interrupts it. Returns the
// bytes written, or RAVLO_FATAL with "Write error" and the system error in
// the handle.
ssize_t __ravlo_sink_write(struct ravlo *a, int fd, const void *buffer, size_t length);

#endif
