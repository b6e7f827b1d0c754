// Parallel raw deflate for the gzip stage: the input is cut into chunks
// that worker threads compress at the same time, each primed with the last
// 32 KiB of the chunk before it, and the pieces come back in order as one
// deflate stream with the CRC-32 of the whole input.
#ifndef RAVLO_WRITE_GZIP_PARALLEL_H_INCLUDED
#define RAVLO_WRITE_GZIP_PARALLEL_H_INCLUDED

#include <cstddef>
#include <cstdint>

class parallel_deflate;

// Where the compressed pieces go, in order, on the caller's thread:
// RAVLO_OK, or RAVLO_FATAL when the sink failed (it has said why).
struct parallel_deflate_output {
    int (*emit)(void *context, const unsigned char *bytes, size_t length);
    void *context;
};

// A started engine with `threads` workers (at least one) compressing at
// `level`; nullptr when memory or threads could not be had, with the error
// number in `*error_number`.
parallel_deflate *parallel_deflate_start(int level, int threads, int *error_number);
// Stops the workers and frees everything; nothing more is emitted.
void parallel_deflate_free(parallel_deflate *);

// Takes `length` bytes of input. Chunks that are ready are emitted.
// RAVLO_OK or RAVLO_FATAL (the emitter's failure, or a compression error
// whose text is parallel_deflate_error()).
int parallel_deflate_write(parallel_deflate *, const unsigned char *bytes, size_t length,
                           const parallel_deflate_output &);
// Ends the stream: the last chunk is compressed with the final block and
// everything is emitted.
int parallel_deflate_finish(parallel_deflate *, const parallel_deflate_output &);

// The CRC-32 of every byte taken so far, whose chunks have been emitted
// (all of them after finish).
uint32_t parallel_deflate_crc(const parallel_deflate *);
// The compression error that made a call fail; none when the emitter did.
const char *parallel_deflate_error(const parallel_deflate *);

#endif
