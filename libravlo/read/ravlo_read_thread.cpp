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
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

#include "core/ravlo_block_ring.h"
#include "read/ravlo_read_private.h"

namespace {

// Each block holds up to this much decoded data; the ring's blocks bound
// the memory the queue takes (2 MiB). Large blocks mean few hand-overs
// between the threads, each of which may cost both a wake-up.
constexpr size_t BLOCK_SIZE = size_t{512} << 10;

} // namespace

struct ravlo_read_thread {
    ravlo_read_filter *last = nullptr; // the stage the formats read
    ravlo_read_filter worker_view{};   // its copy, used by the thread
    ssize_t (*decode)(ravlo_read_filter *, const void **) = nullptr;
    ravlo_read *stand_in = nullptr;    // the handle the thread's stages see

    block_ring ring;
    pthread_t thread{};
    bool running = false;

    // What the thread was in the middle of handing out, and how the stage
    // ended once it has.
    const char *pending = nullptr;
    size_t pending_length = 0;
    bool ended = false;
    ring_block end;
};

namespace {

// ---- The thread -------------------------------------------------------------

// The stage has ended or failed (`result` 0 or negative): noted at once,
// with the error it left, and handed on as a block of its own once the bytes
// before it are. The stage is not read again.
void note_end(ravlo_read_thread *t, ssize_t result)
{
    t->ended = true;
    t->end.kind = result == 0 ? ring_block_kind::end : ring_block_kind::failure;
    if (result < 0) {
        const struct ravlo &s = t->stand_in->archive;
        t->end.error_number = s.error_number;
        t->end.error = s.error != nullptr ? s.error : "";
    }
}

// Fills `b` from the stage's reads, whole unless the data ends or fails
// first.
void fill(ravlo_read_thread *t, ring_block &b)
{
    b.length = 0;
    b.kind = ring_block_kind::data;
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
    if (b.length == 0 && t->ended) {
        b.kind = t->end.kind;
        b.error_number = t->end.error_number;
        b.error = t->end.error;
    }
    b.position = t->stand_in->archive.raw_position;
}

void *decode_ahead(void *arg)
{
    auto *t = static_cast<ravlo_read_thread *>(arg);
    for (;;) {
        ring_block *b = t->ring.next_to_fill();
        if (b == nullptr)
            return nullptr;
        if (!b->reserve(BLOCK_SIZE)) {
            b->kind = ring_block_kind::failure;
            b->length = 0;
            b->error_number = ENOMEM;
            b->error = "Out of memory";
        } else {
            fill(t, *b);
        }
        const ring_block_kind kind = b->kind;
        t->ring.filled();
        if (kind != ring_block_kind::data)
            return nullptr;
    }
}

// ---- The reader's side ----------------------------------------------------------

// The last stage's read slot while the thread runs: the next block.
ssize_t take_block(ravlo_read_filter *self, const void **buffer)
{
    ravlo_read_thread *t = self->archive->decoding_thread;
    ring_block &b = t->ring.take();
    struct ravlo *a = &self->archive->archive;
    a->raw_position = b.position;
    switch (b.kind) {
    case ring_block_kind::data:
        *buffer = b.bytes.get();
        return static_cast<ssize_t>(b.length);
    case ring_block_kind::end:
        return 0;
    case ring_block_kind::failure:
        break;
    }
    return ravlo_pass_error(a, b.error_number, b.error);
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

// Whether some decoder of the chain is slow enough for a thread of its own
// to pay: lz4 decodes faster than the blocks can be handed across, so a
// chain of lz4 alone (1.2x the time of lz4 -dc on a thread) stays on the
// reading thread unless asked.
bool chain_worth_a_thread(const ravlo_read *a)
{
    for (const ravlo_read_filter *f = a->filter; f != nullptr && f->upstream != nullptr;
         f = f->upstream)
        if (f->code != RAVLO_COMPRESSION_LZ4)
            return true;
    return false;
}

bool wanted(const ravlo_read *a)
{
    switch (a->decoding_thread_setting) {
    case stage_thread_choice::off: return false;
    case stage_thread_choice::on: return true;
    case stage_thread_choice::by_default: break;
    }
    return RAVLO_STAGE_THREADS_DEFAULT != 0 && a->source_any_thread && chain_worth_a_thread(a);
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
// thread is about to reuse: it moves into the first block of the ring.
bool keep_current_block(ravlo_read_thread *t)
{
    ravlo_read_filter *f = t->last;
    if (f->client_buff == nullptr || f->client_total == 0)
        return true;
    ring_block &b = t->ring.first_taken();
    if (!b.reserve(std::max(BLOCK_SIZE, f->client_total)))
        return false;
    memcpy(b.bytes.get(), f->client_buff, f->client_total);
    const size_t used = static_cast<size_t>(f->client_next - f->client_buff);
    f->client_buff = b.bytes.get();
    f->client_next = b.bytes.get() + used;
    b.length = f->client_total;
    return true;
}

} // namespace

int __ravlo_read_start_decoding_thread(ravlo_read *a)
{
    if (a->decoding_thread != nullptr || !wanted(a) || !chain_may_move(a))
        return RAVLO_OK;
    auto *t = new (std::nothrow) ravlo_read_thread;
    if (t == nullptr)
        return RAVLO_OK; // decoding stays on this thread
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
    // The decoders read their source in order from here on: a file can be
    // read ahead of them, so that no decoder waits on the copy out of the
    // kernel.
    if (a->source_read_ahead != nullptr) {
        const ravlo_read_filter *source = t->last;
        while (source->upstream != nullptr)
            source = source->upstream;
        a->source_read_ahead(source->data);
    }
    if (!ravlo_start_quiet_thread(&t->thread, decode_ahead, t)) {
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
        t->ring.stop();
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
