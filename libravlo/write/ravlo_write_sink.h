// Helpers shared by the descriptor and file-name sinks.
#ifndef RAVLO_WRITE_SINK_H_INCLUDED
#define RAVLO_WRITE_SINK_H_INCLUDED

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

struct ravlo;

// One write(2) to `fd`, retried when a signal interrupts it. Returns the
// bytes written, or RAVLO_FATAL with "Write error" and the system error in
// the handle.
ssize_t __ravlo_sink_write(struct ravlo *a, int fd, const void *buffer, size_t length);

// What a sink that takes many blocks gets per call, at the most: enough
// that the kernel's per-write costs vanish against the copying, little
// enough to keep the memory flat.
constexpr size_t RAVLO_SINK_GATHER_BYTES = 256 * 1024;

// Whether the sink on `fd` (of type `mode`) may take many blocks per write.
// Only a tape (a character or block device) records the size of each write
// as a record; a file or a socket passes on the bytes alone, and write(2)
// costs the same there for one block as for many. A pipe too passes on the
// bytes alone, but a write larger than what it holds stops part-way until the
// reader has drained it, and the two sides then take turns a few pages at a
// time, slower than one block per write: a pipe is widened (best effort)
// and takes many blocks only when it holds several gathered writes.
int __ravlo_sink_takes_many_blocks(int fd, mode_t mode);

#endif
