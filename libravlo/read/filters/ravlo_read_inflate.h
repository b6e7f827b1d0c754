// Raw deflate decoding for the gzip stage of the read chain: Intel's ISA-L
// where the library was built with it (it decodes two to three times as
// fast as zlib), zlib otherwise. Either gives the CRC-32 of what it produced;
// the member's header and trailer are the caller's.
#ifndef RAVLO_READ_INFLATE_H_INCLUDED
#define RAVLO_READ_INFLATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <memory>

enum class inflate_status {
    more,       // the deflate data goes on: more input, or more room
    stream_end, // the last block ended
    damaged,    // the data is not valid deflate
};

struct inflate_step {
    size_t used;     // input taken (ISA-L may take a few bytes past the end)
    size_t produced; // output made
    inflate_status status;
};

// The bytes ISA-L took past the end of the deflate data (into its bit
// buffer): never more than a gzip trailer holds.
constexpr size_t INFLATE_READ_PAST_MAX = 8;

class raw_inflater {
public:
    raw_inflater();
    ~raw_inflater();
    raw_inflater(const raw_inflater &) = delete;
    raw_inflater &operator=(const raw_inflater &) = delete;

    // Starts decoding a new deflate stream: a zlib status (Z_OK, or why the
    // engine could not start).
    int start();
    // Decodes from `in` into `out`; the sizes may be any, larger ones are
    // taken in pieces.
    inflate_step run(const unsigned char *in, size_t in_size, unsigned char *out, size_t out_size);
    // The CRC-32 of the stream's output so far.
    uint32_t crc() const;
    // After stream_end: the bytes that followed the deflate data which run()
    // counted as used, copied to `to`; their number.
    size_t read_past_end(unsigned char to[INFLATE_READ_PAST_MAX]) const;
    // Ends the stream; false when the engine could not be released cleanly.
    bool end();
    bool live() const;

private:
    struct engine;
    std::unique_ptr<engine> engine_; // kept from one stream to the next
    bool live_ = false;
};

#endif
