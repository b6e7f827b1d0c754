// The compression thread of a write handle: a stage whose encoder would run
// on the caller's thread (gzip, xz and zstd without threads of their own,
// bzip2, lzma, lz4, compress) runs on a thread of its own instead, fed
// through a bounded queue of blocks, so that compressing overlaps with what
// the caller does (reading the files it archives). The output is the
// stage's own, byte for byte.
//
// The thread calls the stage's write with a stand-in handle that carries
// what the stage and the sink use, so that their errors never touch the
// caller's handle from another thread. A failure there is noted, and the
// caller's next write (or the close) fails with the same error; the stage
// takes nothing more after it. The close hands over the last block, waits
// for the thread, and finishes the stage on the caller's thread.
#include <atomic>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string>

#include "core/ravlo_block_ring.h"
#include "write/ravlo_write_private.h"

namespace {

// What the caller's writes are gathered into before the thread takes them;
// the ring's blocks bound the memory (1 MiB).
constexpr size_t BLOCK_SIZE = size_t{256} << 10;

int worse(int a, int b) { return a < b ? a : b; }

} // namespace

struct ravlo_write_thread {
    int (*compress)(ravlo_write *, const void *, size_t) = nullptr; // the stage's write
    int (*finish)(ravlo_write *) = nullptr;                          // and its finish
    ravlo_write *stand_in = nullptr;

    block_ring ring;
    ring_block *filling = nullptr; // the caller's block, while it fills it
    pthread_t thread{};
    bool running = false;

    // Set by the thread, once, after the error below.
    std::atomic<bool> failed{false};
    int error_number = 0;
    std::string error;
    std::atomic<int64_t> raw_position{0};
};

namespace {

// ---- The thread -------------------------------------------------------------

void *compress_behind(void *arg)
{
    auto *t = static_cast<ravlo_write_thread *>(arg);
    for (;;) {
        ring_block &b = t->ring.take();
        if (b.kind != ring_block_kind::data)
            return nullptr;
        if (t->failed.load(std::memory_order_relaxed))
            continue; // the stream has a gap: nothing more goes into it
        int r = t->compress(t->stand_in, b.bytes.get(), b.length);
        t->raw_position.store(t->stand_in->archive.raw_position, std::memory_order_relaxed);
        if (r != RAVLO_OK) {
            const struct ravlo &s = t->stand_in->archive;
            t->error_number = s.error_number;
            t->error = s.error != nullptr ? s.error : "";
            t->failed.store(true, std::memory_order_release);
        }
    }
}

// ---- The caller's side ------------------------------------------------------------

// The thread's failure, on the caller's handle.
int report_failure(ravlo_write *a, ravlo_write_thread *t)
{
    return ravlo_pass_error(&a->archive, t->error_number, t->error);
}

void hand_over_filling(ravlo_write_thread *t)
{
    if (t->filling != nullptr && t->filling->length > 0) {
        t->ring.filled();
        t->filling = nullptr;
    }
}

// The stage's write slot while the thread runs.
int queue_write(ravlo_write *a, const void *bytes, size_t length)
{
    ravlo_write_thread *t = a->compression_thread;
    if (t->failed.load(std::memory_order_acquire))
        return report_failure(a, t);
    const char *p = static_cast<const char *>(bytes);
    const size_t total = length;
    while (length > 0) {
        if (t->filling == nullptr) {
            t->filling = t->ring.next_to_fill();
            if (!t->filling->reserve(BLOCK_SIZE))
                return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM,
                                  "Can't allocate data for compression");
            t->filling->length = 0;
            t->filling->kind = ring_block_kind::data;
        }
        ring_block &b = *t->filling;
        size_t count = std::min(length, b.capacity - b.length);
        memcpy(b.bytes.get() + b.length, p, count);
        b.length += count;
        p += count;
        length -= count;
        if (b.length == b.capacity)
            hand_over_filling(t);
    }
    a->archive.file_position += static_cast<int64_t>(total);
    a->archive.raw_position = t->raw_position.load(std::memory_order_relaxed);
    return RAVLO_OK;
}

ravlo_write *make_stand_in(ravlo_write *a)
{
    auto *s = new (std::nothrow) ravlo_write{};
    if (s == nullptr)
        return nullptr;
    s->archive.magic = RAVLO_WRITE_MAGIC;
    s->archive.state = RAVLO_STATE_DATA;
    s->archive.compression_code = a->archive.compression_code;
    s->archive.compression_name = a->archive.compression_name;
    s->archive.raw_position = a->archive.raw_position;
    s->client_writer = a->client_writer;
    s->client_data = a->client_data;
    s->bytes_per_block = a->bytes_per_block;
    s->bytes_in_last_block = a->bytes_in_last_block;
    s->pad_to_block = a->pad_to_block;
    s->zero_buffer = a->zero_buffer; // the caller's, read only
    s->zero_buffer_size = a->zero_buffer_size;
    s->sink_takes_many_blocks = a->sink_takes_many_blocks;
    s->compressor = a->compressor;
    return s;
}

void free_stand_in(ravlo_write *s)
{
    __ravlo_string_free(&s->archive.error_text);
    delete s;
}

// Ends the thread and gives the stage back to the caller's thread; the
// thread's failure, if there was one, on the caller's handle.
int stop(ravlo_write *a)
{
    ravlo_write_thread *t = a->compression_thread;
    if (t->running) {
        hand_over_filling(t);
        ring_block *end = t->ring.next_to_fill();
        end->kind = ring_block_kind::end;
        end->length = 0;
        t->ring.filled();
        pthread_join(t->thread, nullptr);
    }
    a->compressor.write = t->compress;
    a->compressor.finish = t->finish;
    a->archive.raw_position = t->stand_in->archive.raw_position;
    int r = t->failed.load(std::memory_order_acquire) ? report_failure(a, t) : RAVLO_OK;
    free_stand_in(t->stand_in);
    a->compression_thread = nullptr;
    delete t;
    return r;
}

// The stage's finish slot while the thread runs.
int thread_finish(ravlo_write *a)
{
    int r = stop(a);
    int (*finish)(ravlo_write *) = a->compressor.finish;
    // After a failure the stage knows it failed and only lets go of its
    // state; the first error stays the one reported.
    if (r != RAVLO_OK) {
        ravlo_string_owner first;
        ravlo_string_set_text(first.get(), a->archive.error != nullptr ? a->archive.error : "");
        const int first_errno = a->archive.error_number;
        finish(a);
        ravlo_clear_error(&a->archive);
        return ravlo_fail(&a->archive, RAVLO_FATAL, first_errno, "%s", first.c_str());
    }
    return worse(r, finish(a));
}

bool wanted(const ravlo_write *a)
{
    switch (a->compression_thread_setting) {
    case stage_thread_choice::off: return false;
    case stage_thread_choice::on: return true;
    case stage_thread_choice::by_default: break;
    }
    return RAVLO_STAGE_THREADS_DEFAULT != 0 && a->sink_any_thread;
}

} // namespace

void __ravlo_write_start_compression_thread(ravlo_write *a)
{
    if (a->compression_thread != nullptr || !a->compressor.may_move || !wanted(a) ||
        a->compressor.write == nullptr || a->compressor.finish == nullptr)
        return;
    auto *t = new (std::nothrow) ravlo_write_thread;
    if (t == nullptr)
        return; // the stage stays on this thread
    t->stand_in = make_stand_in(a);
    if (t->stand_in == nullptr) {
        delete t;
        return;
    }
    t->compress = a->compressor.write;
    t->finish = a->compressor.finish;
    t->raw_position.store(a->archive.raw_position, std::memory_order_relaxed);
    a->compression_thread = t;
    a->compressor.write = queue_write;
    a->compressor.finish = thread_finish;
    if (!ravlo_start_quiet_thread(&t->thread, compress_behind, t)) {
        stop(a);
        return;
    }
    t->running = true;
}
