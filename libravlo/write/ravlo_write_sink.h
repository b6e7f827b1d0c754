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

// Whether a sink on an object of this type may take many blocks per write.
// Only a tape (a character or block device) records the size of each write
// as a record; a file, a pipe or a socket passes on the bytes alone, and
// write(2) costs the same there for one block as for many, so those get
// several blocks at a time. A reader at the other end of a pipe sees the
// same bytes in the same order either way.
inline int __ravlo_sink_takes_many_blocks(mode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) ? 0 : 1;
}

#endif
