// Reading small files ahead of the archive writer, on a thread of its own.
//
// Archiving many small files is mostly system calls: open, status, read,
// status again, close, for every file. A second thread walks the operand
// the way the walker does (each directory's names in the order it lists
// them, then its subdirectories, the last first) and does all of that for
// the regular files it meets, handing each file's status, data and status
// after the read over in that order. The writer takes them as its own walk meets the
// names, each checked against the name and inode number its directory
// listed. Anything else (a file too large, one with extended attributes or
// ACLs, one that could not be read) the writer reads itself as it always
// has; once the two walks disagree (the tree changed, or the writer passed
// over a directory) the writer goes on alone. What is archived and what is
// reported stay the same, in the same order.
#ifndef RAVTAPE_PREFETCH_H_INCLUDED
#define RAVTAPE_PREFETCH_H_INCLUDED

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "libravlo/core/ravlo_owners.h"

struct prefetched_file {
    std::string name;    // as the directory lists it
    ino_t listed_ino = 0; // as the directory lists it
    bool loaded = false; // false: the writer reads this one itself
    struct stat before{};
    struct stat after{};
    // The whole file, and a byte more when it grew after its status was
    // taken (so the writer sees it was cut off).
    std::unique_ptr<char[]> data;
    size_t length = 0;
};

class file_prefetch {
public:
    // Files up to this size are read ahead.
    static constexpr size_t LARGEST_FILE = 64 * 1024;

    // `with_attributes`: whether entries get extended attributes and ACLs;
    // a file that has any is then left to the writer. Several read-aheads
    // share the work by the files' places in the walk: this one reads the
    // files whose place, counted from 0, leaves `phase` when divided by
    // `stride`, and take() must be asked for those alone.
    explicit file_prefetch(bool with_attributes, unsigned stride = 1, unsigned phase = 0)
        : with_attributes_(with_attributes), stride_(stride), phase_(phase)
    {
    }
    file_prefetch(const file_prefetch &) = delete;
    file_prefetch &operator=(const file_prefetch &) = delete;
    ~file_prefetch();

    // Starts walking the working directory; false when the thread could not
    // start (nothing is read ahead).
    bool start();
    bool started() const { return running_; }
    // The next regular file of the walk, when it is the one named `name`
    // and listed with the inode number `ino`, and was read ahead; false when
    // the writer is to read it itself.
    bool take(std::string_view name, ino_t ino, prefetched_file *out);
    // Whether take() will give nothing more (the walks disagreed, or this
    // one ended).
    bool gone();

private:
    static void *run(void *self);
    void walk();
    bool list(int dir_fd, std::vector<std::string> *subdirs);
    bool hand_over(prefetched_file f);
    void spin_for_ready() const;
    prefetched_file load(int dir_fd, const char *name, ino_t listed_ino) const;

    const bool with_attributes_;
    const unsigned stride_;
    const unsigned phase_;
    uint64_t place_ = 0; // of the next regular file the thread's walk meets
    unique_fd root_;
    std::mutex lock_;
    std::condition_variable room_; // a file was taken, or stop
    std::condition_variable made_; // files are ready, or the walk ended
    std::deque<prefetched_file> ready_;
    size_t ready_bytes_ = 0;
    // ready_.size(), for the writer to watch without the lock.
    std::atomic<size_t> ready_count_{0};
    std::atomic<bool> walk_ended_{false};
    bool writer_waiting_ = false; // in take()
    bool stop_ = false; // the writer goes on alone, or is done
    bool running_ = false;
    pthread_t thread_{};
};

// Read-aheads that share the files among them (see the stride and phase
// above), taken from in turn.
class prefetch_team {
public:
    prefetch_team(bool with_attributes, unsigned members);
    // Starts them all (see file_prefetch::start); false when none runs.
    bool start();
    bool started() const { return started_; }
    // The next regular file of the walk (see file_prefetch::take).
    bool take(std::string_view name, ino_t ino, prefetched_file *out);

private:
    std::vector<std::unique_ptr<file_prefetch>> members_;
    uint64_t place_ = 0;
    bool started_ = false;
    bool gone_ = false;
};

#endif
