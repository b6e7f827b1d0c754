// A bounded ring of byte blocks between two threads: one fills blocks, the
// other takes them in order. Each side keeps the block it works on until it
// asks for its next one, so neither ever waits for the other while it has
// work, and the memory is the ring's, fixed when it is made. Also the one way
// the library starts such a thread (with every signal blocked in it).
#ifndef RAVLO_BLOCK_RING_H_INCLUDED
#define RAVLO_BLOCK_RING_H_INCLUDED

#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>

#include "core/ravlo_owners.h"
#include "core/ravlo_private.h"

// Whether decoding and compressing stages get a thread of their own by
// default (for the library's own sources and sinks). A build may turn it
// off, so that the whole test suite also runs with everything on the
// caller's thread.
#ifndef RAVLO_STAGE_THREADS_DEFAULT
#define RAVLO_STAGE_THREADS_DEFAULT 1
#endif

// Whether a stage gets a thread of its own (when it can use one).
enum class stage_thread_choice {
    by_default, // for the library's own sources and sinks only
    off,
    on,
};

enum class ring_block_kind {
    data,
    end,     // nothing follows
    failure, // with the error that ended the stream
};

struct ring_block {
    malloc_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t length = 0;
    ring_block_kind kind = ring_block_kind::data;
    int64_t position = 0; // whatever position the filler wants to pass on
    int error_number = 0; // of a failure
    std::string error;    // of a failure

    // Room for `size` bytes (what was there is not kept).
    bool reserve(size_t size)
    {
        if (capacity >= size)
            return true;
        bytes = malloc_array<char>(size);
        capacity = bytes != nullptr ? size : 0;
        return bytes != nullptr;
    }
};

class block_ring {
public:
    static constexpr unsigned BLOCKS = 4; // a power of two

    block_ring() = default;
    block_ring(const block_ring &) = delete;
    block_ring &operator=(const block_ring &) = delete;

    // The filler's next block, once one is free; none after stop().
    ring_block *next_to_fill()
    {
        std::unique_lock<std::mutex> hold(lock_);
        // The taker keeps the block it took until it takes the next.
        freed_.wait(hold, [this] { return stopped_ || filled_ - taken_ < BLOCKS - 1; });
        return stopped_ ? nullptr : &blocks_[filled_ % BLOCKS];
    }
    // The block from next_to_fill() is ready for the taker.
    void filled()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ++filled_;
        }
        made_.notify_one();
    }
    // The taker's next block, once one is filled; the one it took before
    // goes back to the filler.
    ring_block &take()
    {
        std::unique_lock<std::mutex> hold(lock_);
        made_.wait(hold, [this] { return taken_ != filled_; });
        ring_block &b = blocks_[taken_ % BLOCKS];
        ++taken_;
        hold.unlock();
        freed_.notify_one();
        return b;
    }
    // Ends the filler's waits for good.
    void stop()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopped_ = true;
        }
        freed_.notify_one();
    }
    // Before the threads start: the first block is filled already and the
    // taker holds it (it carries on with bytes it had in hand).
    ring_block &first_taken()
    {
        filled_ = taken_ = 1;
        return blocks_[0];
    }

private:
    ring_block blocks_[BLOCKS];
    std::mutex lock_;
    std::condition_variable made_;  // a block was filled
    std::condition_variable freed_; // a block came back, or stop
    unsigned filled_ = 0;           // blocks handed over, ever
    unsigned taken_ = 0;            // blocks taken, ever (wraps with filled_)
    bool stopped_ = false;
};

// An error taken on the other thread (its number and message), on the
// handle of this one: RAVLO_FATAL.
inline int ravlo_pass_error(struct ravlo *a, int error_number, const std::string &message)
{
    ravlo_clear_error(a);
    if (!message.empty())
        return ravlo_fail(a, RAVLO_FATAL, error_number, "%s", message.c_str());
    a->error_number = error_number;
    return RAVLO_FATAL;
}

// Starts `body(arg)` on a thread that takes no signals: handlers (and the
// system calls they interrupt) stay on the caller's thread.
inline bool ravlo_start_quiet_thread(pthread_t *thread, void *(*body)(void *), void *arg)
{
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int r = pthread_create(thread, nullptr, body, arg);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return r == 0;
}

#endif
