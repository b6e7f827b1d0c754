// Owners for the C resources the library holds: malloc'ed memory, stdio
// streams, directory streams, descriptors, the compression libraries'
// in-place streams and any pointer with a release function of its own.
// Every early return then releases what was taken; nothing is freed by hand.
#ifndef RAVLO_OWNERS_H_INCLUDED
#define RAVLO_OWNERS_H_INCLUDED

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

// ---- Pointers with a release function -----------------------------------------

// Calls `Release` on a pointer that is not none. `Release` is any function
// taking the pointer: c_owner<EVP_MD_CTX, EVP_MD_CTX_free>,
// c_owner<xmlTextReader, xmlFreeTextReader>, c_owner<ravlo_entry, ravlo_entry_free>.
template <auto Release>
struct c_deleter {
    template <typename T>
    void operator()(T *p) const noexcept
    {
        if (p != nullptr)
            Release(p);
    }
};
template <typename T, auto Release>
using c_owner = std::unique_ptr<T, c_deleter<Release>>;

// malloc'ed memory: malloc_ptr<char[]> for a buffer, malloc_ptr<T> for one
// object that a C interface handed out (strdup, getline, realpath).
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

// A malloc'ed buffer of `count` elements of T (uninitialised), or none.
template <typename T>
malloc_ptr<T[]> malloc_array(size_t count)
{
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    return malloc_ptr<T[]>(static_cast<T *>(std::malloc(count == 0 ? 1 : count * sizeof(T))));
}

struct file_closer {
    void operator()(FILE *f) const noexcept
    {
        if (f != nullptr)
            std::fclose(f);
    }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
    void operator()(DIR *d) const noexcept
    {
        if (d != nullptr)
            closedir(d);
    }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// The library's own objects, for code (and tests) that holds them as a C
// caller would: a read handle is released by ravlo_read_finish, every other
// kind by ravlo_write_finish.
using unique_entry = c_owner<struct ravlo_entry, ravlo_entry_free>;
using unique_read_handle = c_owner<struct ravlo, ravlo_read_finish>;
using unique_write_handle = c_owner<struct ravlo, ravlo_write_finish>;
using unique_linkresolver = c_owner<struct ravlo_entry_linkresolver, ravlo_entry_linkresolver_free>;

// ---- Descriptors ------------------------------------------------------------------

// Owns a descriptor (-1 for none) and closes it when it goes away.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (its errors are of no use here: a
    // descriptor whose close matters is closed by hand and checked).
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// ---- In-place library streams -----------------------------------------------------

// A z_stream, bz_stream or lzma_stream together with the function that ends
// it: stream_owner<z_stream, inflateEnd>, stream_owner<bz_stream,
// BZ2_bzDecompressEnd>, stream_owner<lzma_stream, lzma_end>. The stream
// lives in place (the libraries keep pointers into it); it is ended when it
// was started and the owner goes away or is restarted.
template <typename Stream, auto End>
class stream_owner {
public:
    stream_owner() : stream_(initial()) {}
    stream_owner(const stream_owner &) = delete;
    stream_owner &operator=(const stream_owner &) = delete;
    ~stream_owner() { end(); }

    Stream &get() { return stream_; }
    const Stream &get() const { return stream_; }
    Stream *operator->() { return &stream_; }
    bool live() const { return live_; }

    // A fresh, zeroed stream for the library's init call; ends one that is
    // still live first.
    Stream &reset()
    {
        end();
        stream_ = initial();
        return stream_;
    }
    // Records that the library's init call succeeded.
    void started() { live_ = true; }
    // Ends a live stream; true when the library's end function was happy
    // (or there was nothing to end).
    bool end()
    {
        if (!live_)
            return true;
        live_ = false;
        if constexpr (std::is_void_v<decltype(End(&stream_))>) {
            End(&stream_);
            return true;
        } else {
            return End(&stream_) == 0;
        }
    }

private:
    // Zero-initialised, as every one of these libraries wants its stream
    // before init (LZMA_STREAM_INIT is all zeros).
    static Stream initial() { return Stream{}; }

    Stream stream_;
    bool live_ = false;
};

#endif
