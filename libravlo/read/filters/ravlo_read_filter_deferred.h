// A decoder that fails part way through filling its output block hands out
// what it decoded before the failure and reports the failure at the next
// read, so a damaged or truncated stream still yields every good byte (and
// every whole member of the archive inside it).
#ifndef RAVLO_READ_FILTER_DEFERRED_H_INCLUDED
#define RAVLO_READ_FILTER_DEFERRED_H_INCLUDED

#include "read/ravlo_read_private.h"

class deferred_failure {
public:
    deferred_failure() = default;
    deferred_failure(const deferred_failure &) = delete;
    deferred_failure &operator=(const deferred_failure &) = delete;

    bool pending() const { return pending_; }

    // Keeps the error the failing step left in the handle for later, and
    // takes its text out of the handle: the read that failed still succeeds,
    // and a message the reader sets about the bytes it was handed would
    // otherwise be appended to this one.
    void hold(struct ravlo *a)
    {
        pending_ = true;
        error_number_ = a->error_number;
        ravlo_string_set_text(message_.get(), a->error != nullptr ? a->error : "");
        ravlo_clear_error(a);
    }

    // Reports the held failure.
    ssize_t release(struct ravlo *a)
    {
        ravlo_clear_error(a);
        if (message_.str.length > 0)
            return ravlo_fail(a, RAVLO_FATAL, error_number_, "%s", message_.c_str());
        a->error_number = error_number_;
        return RAVLO_FATAL;
    }

    // The result of a read that produced `total` bytes with `status`.
    ssize_t result(struct ravlo *a, int status, size_t total)
    {
        if (status != RAVLO_OK) {
            if (total == 0)
                return RAVLO_FATAL;
            hold(a);
        }
        return static_cast<ssize_t>(total);
    }

    // A decoder's whole read step: the held failure if there is one, else
    // `fill(room)` decoding into `buffer` (`size` bytes; `room` counts down
    // what is left) and the result of what it made.
    template <typename Fill>
    ssize_t read(struct ravlo *a, unsigned char *buffer, size_t size, const void **p, Fill fill)
    {
        if (pending())
            return release(a);
        size_t room = size;
        int status = fill(room);
        size_t total = size - room;
        *p = total > 0 ? buffer : nullptr;
        return result(a, status, total);
    }

private:
    bool pending_ = false;
    int error_number_ = 0;
    ravlo_string_owner message_;
};

#endif
