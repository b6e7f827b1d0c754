#include "prefetch.h"
#include "tree.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// How far the thread may get ahead of the writer.
constexpr size_t MOST_READY_FILES = 128;
constexpr size_t MOST_READY_BYTES = size_t{2} << 20;
// A writer that has caught up is woken once this many files are ready (or
// the walk has ended): a wake-up costs about as much as reading a small
// file, and the thread reads on meanwhile.
constexpr size_t WAKE_AFTER_FILES = 16;
// A writer that has caught up first watches for the next file this long:
// going to sleep and being woken costs far more than reading one, above
// all on a virtual machine, whose idle processors wake slowly.
constexpr long SPIN_NANOSECONDS = 2000000;
// Directories open at once in the thread's walk; below that the writer
// goes on alone.
constexpr size_t DEEPEST = 64;

constexpr int file_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;

} // namespace

file_prefetch::~file_prefetch()
{
    if (!running_)
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    room_.notify_one();
    pthread_join(thread_, nullptr);
}

bool file_prefetch::start()
{
    if (running_ || root_)
        return running_;
    root_.reset(open(".", dir_flags));
    if (!root_)
        return false;
    // The thread takes no signals: their handlers run on the writer's.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    running_ = pthread_create(&thread_, nullptr, run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return running_;
}

void file_prefetch::spin_for_ready() const
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned i = 1;; ++i) {
        if (ready_count_.load(std::memory_order_acquire) > 0 ||
            walk_ended_.load(std::memory_order_acquire))
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 256 == 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) >
                SPIN_NANOSECONDS)
                return;
        }
    }
}

bool file_prefetch::take(std::string_view name, ino_t ino, prefetched_file *out)
{
    if (ready_count_.load(std::memory_order_acquire) == 0)
        spin_for_ready();
    std::unique_lock<std::mutex> hold(lock_);
    if (stop_)
        return false;
    while (ready_.empty() && !walk_ended_.load(std::memory_order_relaxed)) {
        writer_waiting_ = true;
        made_.wait(hold);
        writer_waiting_ = false;
    }
    if (ready_.empty()) {
        stop_ = true;
        return false;
    }
    prefetched_file f = std::move(ready_.front());
    ready_.pop_front();
    ready_bytes_ -= f.length;
    ready_count_.store(ready_.size(), std::memory_order_release);
    const bool same = f.name == name && ino != 0 && f.listed_ino == ino &&
                      (!f.loaded || f.before.st_ino == ino);
    if (!same) {
        // The walks went apart: the thread stops, the writer goes on alone.
        stop_ = true;
        ready_.clear();
        ready_bytes_ = 0;
        ready_count_.store(0, std::memory_order_release);
    }
    hold.unlock();
    room_.notify_one();
    if (!same || !f.loaded)
        return false;
    *out = std::move(f);
    return true;
}

bool file_prefetch::gone()
{
    std::lock_guard<std::mutex> hold(lock_);
    return stop_ || (walk_ended_.load(std::memory_order_relaxed) && ready_.empty());
}

void *file_prefetch::run(void *self)
{
    auto *p = static_cast<file_prefetch *>(self);
    p->walk();
    {
        std::lock_guard<std::mutex> hold(p->lock_);
        p->walk_ended_.store(true, std::memory_order_release);
    }
    p->made_.notify_one();
    return nullptr;
}

// Waits for room; false once the writer goes on alone.
bool file_prefetch::hand_over(prefetched_file f)
{
    std::unique_lock<std::mutex> hold(lock_);
    room_.wait(hold, [this] {
        return stop_ || (ready_.size() < MOST_READY_FILES && ready_bytes_ < MOST_READY_BYTES);
    });
    if (stop_)
        return false;
    ready_bytes_ += f.length;
    ready_.push_back(std::move(f));
    ready_count_.store(ready_.size(), std::memory_order_release);
    const bool wake = writer_waiting_ && ready_.size() >= WAKE_AFTER_FILES;
    hold.unlock();
    if (wake)
        made_.notify_one();
    return true;
}

// Lists one directory: its regular files are read and handed over as they
// are listed, its subdirectories noted in listing order. False when the walk
// cannot go on.
bool file_prefetch::list(int dir_fd, std::vector<std::string> *subdirs)
{
    unique_fd copy(dup(dir_fd));
    DIR *dir = copy ? fdopendir(copy.get()) : nullptr;
    if (dir == nullptr)
        return false;
    copy.release(); // the listing's now
    bool going = true;
    for (;;) {
        errno = 0;
        const struct dirent *e = readdir(dir);
        if (e == nullptr) {
            // A listing that failed part-way cannot be followed.
            going = errno == 0;
            break;
        }
        if (tree_name_is_dot_or_dotdot(e->d_name))
            continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            // The walker looks at such a name itself, and may enter it.
            struct stat st;
            if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                going = false;
                break;
            }
            if (S_ISDIR(st.st_mode))
                type = DT_DIR;
        }
        if (type == DT_DIR) {
            subdirs->emplace_back(e->d_name);
        } else if (type == DT_REG && place_++ % stride_ == phase_ &&
                   !hand_over(load(dirfd(dir), e->d_name, e->d_ino))) {
            going = false;
            break;
        }
    }
    closedir(dir);
    return going;
}

// The walker's order: a directory's names as it lists them, then its
// subdirectories, the last listed first, each walked the same way.
void file_prefetch::walk()
{
    struct frame {
        unique_fd fd;
        std::vector<std::string> subdirs;
    };
    std::vector<frame> frames;
    frames.push_back(frame{unique_fd(dup(root_.get())), {}});
    if (!frames.back().fd || !list(frames.back().fd.get(), &frames.back().subdirs))
        return;
    while (!frames.empty()) {
        frame &top = frames.back();
        if (top.subdirs.empty()) {
            frames.pop_back();
            continue;
        }
        const std::string name = std::move(top.subdirs.back());
        top.subdirs.pop_back();
        if (frames.size() >= DEEPEST)
            return;
        // One the walker cannot enter either is passed over by both.
        unique_fd fd(openat(top.fd.get(), name.c_str(), dir_flags));
        if (!fd)
            continue;
        frames.push_back(frame{std::move(fd), {}});
        if (!list(frames.back().fd.get(), &frames.back().subdirs))
            return;
    }
}

prefetched_file file_prefetch::load(int dir_fd, const char *name, ino_t listed_ino) const
{
    prefetched_file f;
    f.name = name;
    f.listed_ino = listed_ino;
    const unique_fd file(openat(dir_fd, name, file_flags));
    if (!file)
        return f;
    const int fd = file.get();
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= LARGEST_FILE;
    if (ok && with_attributes_)
        ok = flistxattr(fd, nullptr, 0) == 0;
    if (ok) {
        // A byte more than the status says shows a file that grew; a short
        // read of a regular file is its end.
        const size_t wanted = static_cast<size_t>(st.st_size) + 1;
        f.data.reset(new (std::nothrow) char[wanted]);
        ok = f.data != nullptr;
        size_t got = 0;
        while (ok && got < wanted) {
            const size_t asked = wanted - got;
            const ssize_t n = read(fd, f.data.get() + got, asked);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < asked)
                break;
        }
        f.length = got;
    }
    if (ok)
        ok = fstat(fd, &f.after) == 0;
    if (!ok) {
        f.data.reset();
        f.length = 0;
        return f;
    }
    f.before = st;
    f.loaded = true;
    return f;
}

prefetch_team::prefetch_team(bool with_attributes, unsigned members)
{
    for (unsigned i = 0; i < members; i++)
        members_.push_back(std::make_unique<file_prefetch>(with_attributes, members, i));
}

bool prefetch_team::start()
{
    if (started_)
        return true;
    for (const auto &m : members_)
        if (!m->start()) {
            // Each reads its share: without all of them, none.
            members_.clear();
            return false;
        }
    started_ = !members_.empty();
    return started_;
}

bool prefetch_team::take(std::string_view name, ino_t ino, prefetched_file *out)
{
    if (!started_ || gone_)
        return false;
    file_prefetch &m = *members_[place_++ % members_.size()];
    if (m.take(name, ino, out))
        return true;
    // The places stay in step only while every walk does.
    if (m.gone())
        gone_ = true;
    return false;
}
