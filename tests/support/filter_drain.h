// A test client of the read chain alone: opens bytes in memory with some
// decoders registered, drains the last stage through the look-ahead
// interface (no format reader) and records the layers the bids stacked.
#ifndef RAVLO_TEST_FILTER_DRAIN_H
#define RAVLO_TEST_FILTER_DRAIN_H

#include <string>
#include <vector>

#include "read/ravlo_read_private.h"

namespace ravlo_test {

struct Drained {
    int status = RAVLO_OK; // of the open, or RAVLO_FATAL after a failed look-ahead
    std::string bytes;     // what the last stage gave before the end or the failure
    std::vector<std::string> layers; // decoders, nearest the data first ("none" left out)
    std::string name;                // compression_name after the open
    int code = -1;                   // compression code after the open
    std::string error;
    bool threaded = false; // decoded on a thread of its own
};

// The names of the stages above the client source, nearest the data first.
inline std::vector<std::string> chain_layers(struct ravlo *a)
{
    std::vector<std::string> names;
    for (ravlo_read_filter *f = ravlo_read_cast(a)->filter; f != nullptr && f->upstream != nullptr;
         f = f->upstream)
        names.emplace_back(f->name);
    return names;
}

using SupportFunction = int (*)(struct ravlo *);

// `read_size` 0 hands the input out in one piece, 1 a byte per read.
// `decoding_thread` 0 or 1 sets ravlo_read_set_decoding_thread; -1 leaves
// the handle's default.
inline Drained drain(const std::string &input, size_t read_size = 0,
                     SupportFunction support = ravlo_read_support_compression_all,
                     int decoding_thread = -1)
{
    Drained d;
    struct ravlo *a = ravlo_read_new();
    support(a);
    if (decoding_thread >= 0)
        ravlo_read_set_decoding_thread(a, decoding_thread);
    d.status = ravlo_read_open_memory2(a, input.data(), input.size(), read_size);
    if (d.status == RAVLO_OK) {
        d.layers = chain_layers(a);
        d.name = ravlo_compression_name(a) != nullptr ? ravlo_compression_name(a) : "";
        d.code = ravlo_compression(a);
        ravlo_read *r = ravlo_read_cast(a);
        d.threaded = r->decoding_thread != nullptr;
        for (;;) {
            ssize_t avail = 0;
            const void *p = __ravlo_read_ahead(r, 1, &avail);
            if (p == nullptr) {
                if (avail < 0)
                    d.status = RAVLO_FATAL;
                break;
            }
            d.bytes.append(static_cast<const char *>(p), static_cast<size_t>(avail));
            __ravlo_read_consume(r, avail);
        }
    }
    if (d.status != RAVLO_OK)
        d.error = ravlo_error_string(a);
    ravlo_read_finish(a);
    return d;
}

// The score one bidder alone gives `input` (through a stage that hands out
// `read_size` bytes per read).
inline int bid_of(SupportFunction support, const std::string &input, size_t read_size = 0)
{
    struct ravlo *a = ravlo_read_new();
    support(a);
    ravlo_read *r = ravlo_read_cast(a);
    // Bid on the client stage without letting the open stack the winner.
    ravlo_read_filter_bidder saved = r->bidders[0];
    r->bidders[0] = ravlo_read_filter_bidder{};
    int score = -1;
    if (ravlo_read_open_memory2(a, input.data(), input.size(), read_size) == RAVLO_OK)
        score = saved.bid(&saved, r->filter);
    ravlo_read_finish(a);
    return score;
}

} // namespace ravlo_test

#endif
