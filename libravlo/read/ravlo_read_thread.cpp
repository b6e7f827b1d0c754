// The decoding thread of a read chain: the stages below the one the format
// reader reads run on a thread of their own, which hands their output to the
// reader's thread through a bounded queue of blocks. Decoding then overlaps
// with what the caller does with the data (creating files, above all).
//
// The last stage keeps its place in the chain, its name and its look-ahead,
// which the reader's thread alone uses; only its read slot changes, to one
// that takes the next block off the queue. The thread calls the stage's own
// read through a copy of the stage that, like every stage above the source,
// points at a stand-in handle: errors the decoders and the source set there
// travel through the queue behind the bytes made before them, and reach the
// caller's handle in that order, with their number and message unchanged.
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>

#include "core/ravlo_owners.h"
#include "read/ravlo_read_private.h"

namespace {

// Each block holds up to this much decoded data (a little more than the
// largest piece a built-in decoder makes at once); BLOCKS of them bound the
// memory the queue can take.
constexpr size_t BLOCK_SIZE = size_t{512} << 10;
constexpr int BLOCKS = 4;

enum class block_kind { data, end, failure };

struct block {
    malloc_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t length = 0;
    block_kind kind = block_kind::data;
    int64_t raw_position = 0; // the source position once the block was made
    int error_number = 0;     // of a failure
    std::string error;        // of a failure
};

} // namespace

struct ravlo_read_thread {
    ravlo_read *a = nullptr;
    ravlo_read_filter *last = nullptr;   // the stage the formats read
    ravlo_read_filter worker_view{};     // its copy, used by the thread
    ssize_t (*decode)(ravlo_read_filter *, const void **) = nullptr;
    ravlo_read *stand_in = nullptr;      // the handle the thread's stages see

    block blocks[BLOCKS];
    // Ring of blocks: [taken, filled) wait for the reader, the one before
    // `taken` is the reader's current block, the rest are the thread's.
    std::mutex lock;
    std::condition_variable made;  // a block was filled, or the thread ended
    std::condition_variable freed; // a block came back, or stop was asked
    unsigned filled = 0;           // blocks handed to the queue, ever
    unsigned taken = 0;            // blocks the reader took, ever
    bool stop = false;

    pthread_t thread{};
    bool running = false;

    // What the thread was in the middle of handing out, and how the stage
    // ended once it has.
    const char *pending = nullptr;
    size_t pending_length = 0;
    bool ended = false;
    block end;
};

namespace {

// ---- The thread -------------------------------------------------------------

bool ensure_capacity(block &b, size_t capacity)
{
    if (b.capacity >= capacity)
        return true;
    b.bytes = malloc_array<char>(capacity);
    b.capacity = b.bytes != nullptr ? capacity : 0;
    return b.bytes != nullptr;
}

// The next block the thread may fill, or none once it is asked to stop.
block *wait_for_room(ravlo_read_thread *t)
{
    std::unique_lock<std::mutex> hold(t->lock);
    // One block stays with the reader while it uses it.
    t->freed.wait(hold, [t] { return t->stop || t->filled - t->taken < BLOCKS - 1; });
    if (t->stop)
        return nullptr;
    return &t->blocks[t->filled % BLOCKS];
}

void hand_over(ravlo_read_thread *t)
{
    {
        std::lock_guard<std::mutex> hold(t->lock);
        ++t->filled;
    }
    t->made.notify_one();
}

// The stage has ended or failed (`result` 0 or negative): noted at once,
// with the error it left, and handed on as a block of its own once the bytes
// before it are. The stage is not read again.
void note_end(ravlo_read_thread *t, ssize_t result)
{
    t->ended = true;
    t->end.length = 0;
    t->end.kind = result == 0 ? block_kind::end : block_kind::failure;
    if (result < 0) {
        const struct ravlo &s = t->stand_in->archive;
        t->end.error_number = s.error_number;
        t->end.error = s.error != nullptr ? s.error : "";
    }
}

// Fills `b` from the stage's reads, whole unless the data ends or fails
// first; the end or the failure comes in a block of its own.
void fill(ravlo_read_thread *t, block &b)
{
    b.length = 0;
    b.kind = block_kind::data;
    while (b.length < b.capacity && !t->ended) {
        if (t->worker_view.read_into != nullptr) {
            ssize_t n = t->worker_view.read_into(&t->worker_view, b.bytes.get() + b.length,
                                                 b.capacity - b.length);
            if (n > 0)
                b.length += static_cast<size_t>(n);
            else
                note_end(t, n);
            continue;
        }
        if (t->pending_length == 0) {
            const void *p = nullptr;
            ssize_t n = t->decode(&t->worker_view, &p);
            if (n <= 0) {
                note_end(t, n);
                continue;
            }
            t->pending = static_cast<const char *>(p);
            t->pending_length = static_cast<size_t>(n);
        }
        size_t count = std::min(t->pending_length, b.capacity - b.length);
        memcpy(b.bytes.get() + b.length, t->pending, count);
        b.length += count;
        t->pending += count;
        t->pending_length -= count;
    }
    b.raw_position = t->stand_in->archive.raw_position;
}

void *decode_ahead(void *arg)
{
    auto *t = static_cast<ravlo_read_thread *>(arg);
    for (;;) {
        block *b = wait_for_room(t);
        if (b == nullptr)
            return nullptr;
        if (!ensure_capacity(*b, BLOCK_SIZE)) {
            b->kind = block_kind::failure;
            b->length = 0;
            b->error_number = ENOMEM;
            b->error = "Out of memory";
        } else {
            fill(t, *b);
            if (b->length == 0 && t->ended) {
                b->kind = t->end.kind;
                b->error_number = t->end.error_number;
                b->error = t->end.error;
            }
        }
        const block_kind kind = b->kind;
        hand_over(t);
        if (kind != block_kind::data)
            return nullptr;
    }
}

// ---- The reader's side ----------------------------------------------------------

// The last stage's read slot while the thread runs: the next block.
ssize_t take_block(ravlo_read_filter *self, const void **buffer)
{
    ravlo_read_thread *t = self->archive->decoding_thread;
    std::unique_lock<std::mutex> hold(t->lock);
    if (t->taken == t->filled) {
        t->made.wait(hold, [t] { return t->taken != t->filled; });
    }
    block &b = t->blocks[t->taken % BLOCKS];
    // The block handed out last time is done with now: the thread may fill
    // it again.
    ++t->taken;
    hold.unlock();
    t->freed.notify_one();

    struct ravlo *a = &self->archive->archive;
    a->raw_position = b.raw_position;
    switch (b.kind) {
    case block_kind::data:
        *buffer = b.bytes.get();
        return static_cast<ssize_t>(b.length);
    case block_kind::end:
        return 0;
    case block_kind::failure:
        break;
    }
    ravlo_clear_error(a);
    if (!b.error.empty())
        return ravlo_fail(a, RAVLO_FATAL, b.error_number, "%s", b.error.c_str());
    a->error_number = b.error_number;
    return RAVLO_FATAL;
}

// Points every stage from `first` to the source at `owner`.
void repoint(ravlo_read_filter *first, ravlo_read *owner)
{
    for (ravlo_read_filter *f = first; f != nullptr; f = f->upstream)
        f->archive = owner;
}

bool chain_may_move(const ravlo_read *a)
{
    const ravlo_read_filter *last = a->filter;
    if (last == nullptr || last->upstream == nullptr || last->fatal || last->end_of_file)
        return false;
    for (const ravlo_read_filter *f = last; f != nullptr; f = f->upstream)
        if (f->thread_bound)
            return false;
    return true;
}

bool wanted(const ravlo_read *a)
{
    switch (a->decoding_thread_setting) {
    case decoding_thread_choice::off: return false;
    case decoding_thread_choice::on: return true;
    case decoding_thread_choice::by_source: break;
    }
    return RAVLO_READ_THREAD_DEFAULT != 0 && a->source_any_thread;
}

ravlo_read *make_stand_in(ravlo_read *a)
{
    ravlo_read *s = new (std::nothrow) ravlo_read{};
    if (s == nullptr)
        return nullptr;
    s->archive.magic = RAVLO_READ_MAGIC;
    s->archive.state = RAVLO_STATE_DATA;
    s->archive.raw_position = a->archive.raw_position;
    s->client_reader = a->client_reader;
    s->client_skipper = a->client_skipper;
    s->client_closer = a->client_closer;
    s->source_name = a->source_name;
    return s;
}

void free_stand_in(ravlo_read *s)
{
    __ravlo_string_free(&s->archive.error_text);
    delete s;
}

// The reader's current block lives in the decoder's memory, which the
// thread is about to reuse: it moves into the first block of the queue.
bool keep_current_block(ravlo_read_thread *t)
{
    ravlo_read_filter *f = t->last;
    if (f->client_buff == nullptr || f->client_total == 0)
        return true;
    block &b = t->blocks[0];
    if (!ensure_capacity(b, std::max(BLOCK_SIZE, f->client_total)))
        return false;
    memcpy(b.bytes.get(), f->client_buff, f->client_total);
    const size_t used = static_cast<size_t>(f->client_next - f->client_buff);
    f->client_buff = b.bytes.get();
    f->client_next = b.bytes.get() + used;
    b.length = f->client_total;
    // It counts as taken: the reader is using it.
    t->filled = t->taken = 1;
    return true;
}

bool start_thread(ravlo_read_thread *t)
{
    // The thread takes no signals: handlers (and the system calls they
    // interrupt) stay on the caller's thread.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int r = pthread_create(&t->thread, nullptr, decode_ahead, t);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return r == 0;
}

} // namespace

int __ravlo_read_start_decoding_thread(ravlo_read *a)
{
    if (a->decoding_thread != nullptr || !wanted(a) || !chain_may_move(a))
        return RAVLO_OK;
    auto *t = new (std::nothrow) ravlo_read_thread;
    if (t == nullptr)
        return RAVLO_OK; // decoding stays on this thread
    t->a = a;
    t->last = a->filter;
    t->stand_in = make_stand_in(a);
    if (t->stand_in == nullptr || !keep_current_block(t)) {
        if (t->stand_in != nullptr)
            free_stand_in(t->stand_in);
        delete t;
        return RAVLO_OK;
    }
    t->worker_view = *t->last;
    t->worker_view.archive = t->stand_in;
    t->decode = t->last->read;
    repoint(t->last->upstream, t->stand_in);
    t->last->read = take_block;
    a->decoding_thread = t;
    if (!start_thread(t)) {
        __ravlo_read_stop_decoding_thread(a);
        return RAVLO_OK;
    }
    t->running = true;
    return RAVLO_OK;
}

void __ravlo_read_stop_decoding_thread(ravlo_read *a)
{
    ravlo_read_thread *t = a->decoding_thread;
    if (t == nullptr)
        return;
    if (t->running) {
        {
            std::lock_guard<std::mutex> hold(t->lock);
            t->stop = true;
        }
        t->freed.notify_one();
        pthread_join(t->thread, nullptr);
    }
    // Back to one thread: the stages answer to the caller's handle again.
    t->last->read = t->decode;
    repoint(t->last->upstream, a);
    a->archive.raw_position = t->stand_in->archive.raw_position;
    free_stand_in(t->stand_in);
    a->decoding_thread = nullptr;
    delete t;
}
