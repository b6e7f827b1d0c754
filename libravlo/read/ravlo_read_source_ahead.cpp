/*
 * A thread reads a file in order into the blocks of a ring, and next() hands them to the reader in
 * the same order. Each side moves a cursor of its own, so the reader's position trails the
 * descriptor's. The first block that is not data ends the thread, and next() repeats its outcome
 * from then on.
 */
#include "read/ravlo_read_source_ahead.h"

#include <cerrno>

namespace {

// The kind of failure a block carries, in its position (which nothing else
// needs here); its error number is errno's.
constexpr int READ_FAILED = 0;
constexpr int FILE_SHRANK = 1;

} // namespace

file_read_ahead::~file_read_ahead()
{
    if (!running_)
        return;
    // The stop comes before the join: the thread leaves its loop only on a null block or after a
    // last one.
    ring_.stop();
    pthread_join(thread_, nullptr);
}

bool file_read_ahead::start(int fd, const ravlo_source_cursor &cursor, size_t piece_size)
{
    fd_ = fd;
    cursor_ = taken_ = cursor;
    piece_size_ = piece_size;
    running_ = ravlo_start_quiet_thread(&thread_, run, this);
    return running_;
}

void file_read_ahead::fill(ring_block &b)
{
    // Preset to failure, so the early returns below add only the cause.
    b.length = 0;
    b.kind = ring_block_kind::failure;
    if (!b.reserve(piece_size_)) {
        b.error_number = ENOMEM;
        b.position = READ_FAILED;
        return;
    }
    // With start 0, block 10240, piece 20480 and offset 1000, this asks for 19480 bytes and ends
    // at 20480.
    const ssize_t n = ravlo_source_read(fd_, b.bytes.get(), cursor_.read_length(piece_size_));
    if (n < 0) {
        b.error_number = errno;
        b.position = READ_FAILED;
        return;
    }
    if (n == 0) {
        if (ravlo_source_shrank(fd_, cursor_)) {
            b.position = FILE_SHRANK;
            return;
        }
        b.kind = ring_block_kind::end;
        return;
    }
    cursor_.advance(n);
    b.kind = ring_block_kind::data;
    b.length = static_cast<size_t>(n);
}

void *file_read_ahead::run(void *self)
{
    auto *t = static_cast<file_read_ahead *>(self);
    for (;;) {
        ring_block *b = t->ring_.next_to_fill();
        if (b == nullptr)
            return nullptr;
        t->fill(*b);
        // Copied first, because after filled() the block is the reader's.
        const ring_block_kind kind = b->kind;
        t->ring_.filled();
        if (kind != ring_block_kind::data)
            return nullptr;
    }
}

file_read_ahead::piece file_read_ahead::next()
{
    // The thread fills nothing after its last block, so the ring must not be asked again.
    if (finished_)
        return last_;
    const ring_block &b = ring_.take();
    switch (b.kind) {
    case ring_block_kind::data:
        taken_.advance(static_cast<ssize_t>(b.length));
        return piece{outcome::data, b.bytes.get(), b.length, 0};
    case ring_block_kind::end:
        last_ = piece{outcome::end, nullptr, 0, 0};
        break;
    case ring_block_kind::failure:
        last_ = b.position == FILE_SHRANK ? piece{outcome::shrank, nullptr, 0, 0}
                                          : piece{outcome::read_error, nullptr, 0, b.error_number};
        break;
    }
    finished_ = true;
    return last_;
}
