// A write-handle client that keeps the archive in memory and records the
// length of every call, so tests can check blocking on the exact bytes.
#ifndef RAVLO_TEST_MEMORY_SINK_H
#define RAVLO_TEST_MEMORY_SINK_H

#include <cstddef>
#include <string>
#include <vector>

#include "libravlo/ravlo.h"

namespace ravlo_test {

struct MemorySink {
    std::string bytes;
    std::vector<size_t> calls;
    size_t accept_at_most = 0; // 0: accept every call whole
    int fail_after = -1;       // refuse the call with this index (-1: never)
    bool opened = false, closed = false;

    static int open_cb(struct ravlo *, void *data)
    {
        static_cast<MemorySink *>(data)->opened = true;
        return RAVLO_OK;
    }
    static ssize_t write_cb(struct ravlo *a, void *data, const void *buffer, size_t length)
    {
        auto *sink = static_cast<MemorySink *>(data);
        if (sink->fail_after >= 0 && sink->calls.size() == static_cast<size_t>(sink->fail_after)) {
            ravlo_set_error(a, 28, "Write error");
            return -1;
        }
        size_t n = length;
        if (sink->accept_at_most != 0 && n > sink->accept_at_most)
            n = sink->accept_at_most;
        sink->calls.push_back(length);
        sink->bytes.append(static_cast<const char *>(buffer), n);
        return static_cast<ssize_t>(n);
    }
    static int close_cb(struct ravlo *, void *data)
    {
        static_cast<MemorySink *>(data)->closed = true;
        return RAVLO_OK;
    }
    int open(struct ravlo *a) { return ravlo_write_open(a, this, open_cb, write_cb, close_cb); }
};

} // namespace ravlo_test

#endif
