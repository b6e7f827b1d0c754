// Parallel raw deflate for the gzip stage, as pigz does it: chunks of 128
// KiB, each compressed by a worker on its own deflate stream with the
// previous chunk's last 32 KiB as dictionary and ended by a sync flush (an
// empty stored block, so the next chunk starts on a byte boundary and no
// block is marked final), the last chunk ended with the final block. The
// caller's thread fills the chunks and emits the finished ones in order;
// the workers only compress. A fixed ring of chunk slots bounds memory.
#include "write/filters/ravlo_write_gzip_parallel.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>

#include <zlib.h>

#include "core/ravlo_owners.h"
#include "core/ravlo_private.h"

namespace {

// pigz's default block size, and deflate's window.
constexpr size_t CHUNK_SIZE = size_t{128} << 10;
constexpr size_t DICTIONARY_SIZE = size_t{32} << 10;
// Room past deflateBound for the sync flush's empty stored block and the
// bits before it.
constexpr size_t FLUSH_MARGIN = 64;

enum class slot_state { free, filling, queued, working, done };

struct chunk_slot {
    std::unique_ptr<unsigned char[]> input; // dictionary, then data
    std::unique_ptr<unsigned char[]> output;
    size_t dictionary = 0;
    size_t length = 0; // data bytes after the dictionary
    bool last = false;
    size_t out_length = 0;
    uint32_t crc = 0;
    bool failed = false;
    slot_state state = slot_state::free;

    const unsigned char *data() const { return input.get() + dictionary; }
};

struct worker {
    parallel_deflate *engine = nullptr;
    stream_owner<z_stream, deflateEnd> stream;
    pthread_t thread{};
    bool running = false;
};

} // namespace

class parallel_deflate {
public:
    parallel_deflate() = default;
    parallel_deflate(const parallel_deflate &) = delete;
    parallel_deflate &operator=(const parallel_deflate &) = delete;
    ~parallel_deflate();

    int start(int level, int threads);
    int write(const unsigned char *bytes, size_t length, const parallel_deflate_output &out);
    int finish(const parallel_deflate_output &out);

    uint32_t crc = 0;
    const char *error = nullptr;

private:
    static void *run_worker(void *);
    void work(worker &self);
    void compress(chunk_slot &slot, z_stream &z);
    void seal_filling();
    int advance(const parallel_deflate_output &out);
    int emit_oldest(bool wait, bool *emitted, const parallel_deflate_output &out);
    int emit_ready(const parallel_deflate_output &out);

    std::unique_ptr<chunk_slot[]> slots_;
    size_t slot_count_ = 0;
    size_t output_capacity_ = 0;
    std::unique_ptr<worker[]> workers_;
    int worker_count_ = 0;

    // Chunk k lives in slot k % slot_count_. The chunk being filled is
    // number sealed_; chunks emitted_ to sealed_ - 1 are with the workers or
    // done.
    uint64_t sealed_ = 0;  // chunks handed to the workers
    uint64_t taken_ = 0;   // chunks a worker has begun
    uint64_t emitted_ = 0; // chunks emitted
    chunk_slot &slot_of(uint64_t chunk) { return slots_[chunk % slot_count_]; }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable chunk_done_;
    bool stopping_ = false;
};

parallel_deflate::~parallel_deflate()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (int i = 0; i < worker_count_; i++) {
        if (workers_[i].running)
            pthread_join(workers_[i].thread, nullptr);
    }
}

int parallel_deflate::start(int level, int threads)
{
    workers_.reset(new (std::nothrow) worker[threads]);
    if (workers_ == nullptr)
        return ENOMEM;
    worker_count_ = threads;
    for (int i = 0; i < threads; i++) {
        worker &w = workers_[i];
        w.engine = this;
        if (deflateInit2(&w.stream.reset(), level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK)
            return ENOMEM;
        w.stream.started();
    }
    output_capacity_ = deflateBound(&workers_[0].stream.get(), CHUNK_SIZE) + FLUSH_MARGIN;

    // Two chunks per worker keep every worker busy while the caller fills
    // the next and emits the oldest; one more is the chunk being filled.
    slot_count_ = static_cast<size_t>(threads) * 2 + 1;
    slots_.reset(new (std::nothrow) chunk_slot[slot_count_]);
    if (slots_ == nullptr)
        return ENOMEM;
    for (size_t i = 0; i < slot_count_; i++) {
        slots_[i].input.reset(new (std::nothrow) unsigned char[DICTIONARY_SIZE + CHUNK_SIZE]);
        slots_[i].output.reset(new (std::nothrow) unsigned char[output_capacity_]);
        if (slots_[i].input == nullptr || slots_[i].output == nullptr)
            return ENOMEM;
    }
    slots_[0].state = slot_state::filling;
    crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));

    // The workers block every signal (they inherit the mask at creation),
    // so that the program's handlers (the progress report) and the system
    // calls they interrupt stay on the caller's thread, as liblzma does for
    // its own threads. Fewer workers than asked for still work; none at all
    // does not.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int started = 0;
    int failure = 0;
    for (int i = 0; i < threads; i++) {
        int r = pthread_create(&workers_[i].thread, nullptr, run_worker, &workers_[i]);
        if (r != 0) {
            failure = r;
            break;
        }
        workers_[i].running = true;
        started++;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return started > 0 ? 0 : failure;
}

void *parallel_deflate::run_worker(void *p)
{
    worker *self = static_cast<worker *>(p);
    self->engine->work(*self);
    return nullptr;
}

void parallel_deflate::work(worker &self)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stopping_ || taken_ < sealed_; });
        if (stopping_)
            return;
        chunk_slot &slot = slot_of(taken_++);
        slot.state = slot_state::working;
        lock.unlock();
        compress(slot, self.stream.get());
        lock.lock();
        slot.state = slot_state::done;
        chunk_done_.notify_all();
    }
}

void parallel_deflate::compress(chunk_slot &slot, z_stream &z)
{
    slot.crc = static_cast<uint32_t>(crc32(0L, slot.data(), static_cast<uInt>(slot.length)));
    bool ok = deflateReset(&z) == Z_OK;
    if (ok && slot.dictionary > 0)
        ok = deflateSetDictionary(&z, slot.input.get(), static_cast<uInt>(slot.dictionary)) ==
             Z_OK;
    if (ok) {
        z.next_in = const_cast<Bytef *>(slot.data());
        z.avail_in = static_cast<uInt>(slot.length);
        z.next_out = slot.output.get();
        z.avail_out = static_cast<uInt>(output_capacity_);
        int ret = deflate(&z, slot.last ? Z_FINISH : Z_SYNC_FLUSH);
        // The bound leaves room, so one call does it all; a flush that
        // filled the output may not be complete.
        ok = slot.last ? ret == Z_STREAM_END
                       : ret == Z_OK && z.avail_in == 0 && z.avail_out > 0;
    }
    slot.out_length = output_capacity_ - z.avail_out;
    slot.failed = !ok;
}

// Hands the filling slot to the workers.
void parallel_deflate::seal_filling()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot_of(sealed_).state = slot_state::queued;
        sealed_++;
    }
    work_ready_.notify_one();
}

// Emits the oldest sealed chunk, waiting for it when `wait` is set; else
// `*emitted` says whether it was ready.
int parallel_deflate::emit_oldest(bool wait, bool *emitted, const parallel_deflate_output &out)
{
    chunk_slot &slot = slot_of(emitted_);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wait && slot.state != slot_state::done) {
            *emitted = false;
            return RAVLO_OK;
        }
        chunk_done_.wait(lock, [&slot] { return slot.state == slot_state::done; });
    }
    *emitted = true;
    if (slot.failed) {
        error = "GZip compression failed: deflate() could not finish a chunk";
        return RAVLO_FATAL;
    }
    if (out.emit(out.context, slot.output.get(), slot.out_length) != RAVLO_OK)
        return RAVLO_FATAL;
    crc = static_cast<uint32_t>(crc32_combine(crc, slot.crc, static_cast<z_off_t>(slot.length)));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.state = slot_state::free;
    }
    emitted_++;
    return RAVLO_OK;
}

// Emits the finished chunks at the head of the ring, without waiting.
int parallel_deflate::emit_ready(const parallel_deflate_output &out)
{
    while (emitted_ < sealed_) {
        bool emitted = false;
        if (emit_oldest(false, &emitted, out) != RAVLO_OK)
            return RAVLO_FATAL;
        if (!emitted)
            break;
    }
    return RAVLO_OK;
}

// Seals the full filling slot and starts the next one, primed with the
// last 32 KiB of the one before.
int parallel_deflate::advance(const parallel_deflate_output &out)
{
    seal_filling();
    // While the ring is full, the next slot still holds the oldest chunk:
    // it goes out first (never the one just sealed, whose input is the
    // dictionary: the ring has at least three slots).
    while (emitted_ + slot_count_ <= sealed_) {
        bool emitted = false;
        if (emit_oldest(true, &emitted, out) != RAVLO_OK)
            return RAVLO_FATAL;
    }
    chunk_slot &prev = slot_of(sealed_ - 1);
    chunk_slot &slot = slot_of(sealed_);
    slot.dictionary = std::min(prev.length, DICTIONARY_SIZE);
    memcpy(slot.input.get(), prev.data() + prev.length - slot.dictionary, slot.dictionary);
    slot.length = 0;
    slot.last = false;
    slot.state = slot_state::filling;
    return emit_ready(out);
}

int parallel_deflate::write(const unsigned char *bytes, size_t length,
                            const parallel_deflate_output &out)
{
    while (length > 0) {
        chunk_slot &slot = slot_of(sealed_);
        size_t piece = std::min(length, CHUNK_SIZE - slot.length);
        memcpy(slot.input.get() + slot.dictionary + slot.length, bytes, piece);
        slot.length += piece;
        bytes += piece;
        length -= piece;
        if (slot.length == CHUNK_SIZE && advance(out) != RAVLO_OK)
            return RAVLO_FATAL;
    }
    return RAVLO_OK;
}

int parallel_deflate::finish(const parallel_deflate_output &out)
{
    slot_of(sealed_).last = true;
    seal_filling();
    while (emitted_ < sealed_) {
        bool emitted = false;
        if (emit_oldest(true, &emitted, out) != RAVLO_OK)
            return RAVLO_FATAL;
    }
    return RAVLO_OK;
}

parallel_deflate *parallel_deflate_start(int level, int threads, int *error_number)
{
    parallel_deflate *engine = new (std::nothrow) parallel_deflate;
    if (engine == nullptr) {
        *error_number = ENOMEM;
        return nullptr;
    }
    int r = engine->start(level, std::max(threads, 1));
    if (r != 0) {
        delete engine;
        *error_number = r;
        return nullptr;
    }
    return engine;
}

void parallel_deflate_free(parallel_deflate *engine) { delete engine; }

int parallel_deflate_write(parallel_deflate *engine, const unsigned char *bytes, size_t length,
                           const parallel_deflate_output &out)
{
    return engine->write(bytes, length, out);
}

int parallel_deflate_finish(parallel_deflate *engine, const parallel_deflate_output &out)
{
    return engine->finish(out);
}

uint32_t parallel_deflate_crc(const parallel_deflate *engine) { return engine->crc; }

const char *parallel_deflate_error(const parallel_deflate *engine) { return engine->error; }
