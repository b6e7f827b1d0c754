// Reading a regular file ahead of its reader, on a thread of its own: the
// reader then takes pieces that are already in memory instead of waiting on
// each copy out of the kernel. Meant for a file read in order to its end
// (a compressed archive being decoded); the reader stops it before it seeks.
#ifndef RAVLO_READ_SOURCE_AHEAD_H_INCLUDED
#define RAVLO_READ_SOURCE_AHEAD_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

#include "core/ravlo_block_ring.h"
#include "read/ravlo_read_source.h"

class file_read_ahead {
public:
    // What the next piece is.
    enum class outcome { data, end, read_error, shrank };
    struct piece {
        outcome what;
        const char *bytes;  // data: valid until the next call of next()
        size_t length;      // data
        int error_number;   // read_error
    };

    file_read_ahead() = default;
    file_read_ahead(const file_read_ahead &) = delete;
    file_read_ahead &operator=(const file_read_ahead &) = delete;
    ~file_read_ahead();

    // Starts reading `fd` from where `cursor` stands, in pieces of about
    // `piece_size` bytes. False when the thread could not start: nothing has
    // been read then.
    bool start(int fd, const ravlo_source_cursor &cursor, size_t piece_size);
    // The next piece, in file order, once it has been read; after the end
    // or a failure, that again.
    piece next();
    // The cursor just after the last piece next() gave out: where the
    // reader stands in the file (the descriptor's own offset is further on).
    const ravlo_source_cursor &taken() const { return taken_; }

private:
    static void *run(void *self);
    void fill(ring_block &b);

    block_ring ring_;
    pthread_t thread_{};
    bool running_ = false;
    int fd_ = -1;
    size_t piece_size_ = 0;
    ravlo_source_cursor cursor_;  // the thread's
    ravlo_source_cursor taken_;   // the reader's
    bool finished_ = false;       // the reader has had the last piece
    piece last_{outcome::end, nullptr, 0, 0};
};

#endif
