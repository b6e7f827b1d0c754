// The two engines of raw deflate decoding behind raw_inflater: ISA-L's
// isal_inflate when the build found the library, zlib's inflate otherwise.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <zlib.h>

#include "core/ravlo_owners.h"
#include "read/filters/ravlo_read_inflate.h"

#if RAVLO_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

// Both libraries count in 32 bits; larger sizes are fed a piece at a time.
uint32_t clamp32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

} // namespace

#if RAVLO_HAVE_ISAL

struct raw_inflater::engine {
    inflate_state state;
};

int raw_inflater::start()
{
    if (engine_ == nullptr)
        engine_.reset(new (std::nothrow) engine);
    if (engine_ == nullptr)
        return Z_MEM_ERROR;
    isal_inflate_init(&engine_->state);
    live_ = true;
    // Raw deflate, with the gzip CRC-32 of the output kept as it goes; the
    // trailer is checked by the caller against that and the length.
    engine_->state.crc_flag = ISAL_GZIP_NO_HDR;
    return Z_OK;
}

inflate_step raw_inflater::run(const unsigned char *in, size_t in_size, unsigned char *out,
                               size_t out_size)
{
    inflate_state &s = engine_->state;
    const uint32_t fed = clamp32(in_size), room = clamp32(out_size);
    s.next_in = const_cast<uint8_t *>(in);
    s.avail_in = fed;
    s.next_out = out;
    s.avail_out = room;
    const int ret = isal_inflate(&s);
    inflate_step step{fed - s.avail_in, room - s.avail_out, inflate_status::more};
    if (ret != ISAL_DECOMP_OK)
        step.status = inflate_status::damaged;
    else if (s.block_state == ISAL_BLOCK_FINISH)
        step.status = inflate_status::stream_end;
    else if (step.used == 0 && step.produced == 0 && fed > 0 && room > 0)
        step.status = inflate_status::damaged; // no progress: would loop for ever
    return step;
}

uint32_t raw_inflater::crc() const { return engine_->state.crc; }

size_t raw_inflater::read_past_end(unsigned char to[INFLATE_READ_PAST_MAX]) const
{
    // ISA-L reads its input in whole words. At the end of the last block the
    // rest of the byte it stopped in is padding; the whole bytes above it in
    // the bit buffer are the next bytes of the stream, lowest first.
    const inflate_state &s = engine_->state;
    const int bits = s.read_in_length > 0 ? s.read_in_length : 0;
    const size_t count = std::min<size_t>(static_cast<size_t>(bits) / 8, INFLATE_READ_PAST_MAX);
    const uint64_t rest = bits % 8 == 0 ? s.read_in : s.read_in >> (bits % 8);
    for (size_t i = 0; i < count; i++)
        to[i] = static_cast<unsigned char>(rest >> (8 * i));
    return count;
}

bool raw_inflater::end()
{
    live_ = false;
    return true;
}

#else

struct raw_inflater::engine {
    stream_owner<z_stream, inflateEnd> stream;
    uint32_t crc = 0;
};

int raw_inflater::start()
{
    if (engine_ == nullptr)
        engine_.reset(new (std::nothrow) engine);
    if (engine_ == nullptr)
        return Z_MEM_ERROR;
    int ret = inflateInit2(&engine_->stream.reset(), -15);
    if (ret != Z_OK)
        return ret;
    engine_->stream.started();
    live_ = true;
    engine_->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    return Z_OK;
}

inflate_step raw_inflater::run(const unsigned char *in, size_t in_size, unsigned char *out,
                               size_t out_size)
{
    z_stream &z = engine_->stream.get();
    const uInt fed = clamp32(in_size), room = clamp32(out_size);
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = fed;
    z.next_out = out;
    z.avail_out = room;
    const int ret = inflate(&z, Z_NO_FLUSH);
    inflate_step step{fed - z.avail_in, room - z.avail_out, inflate_status::more};
    engine_->crc = static_cast<uint32_t>(crc32(engine_->crc, out, static_cast<uInt>(step.produced)));
    if (ret == Z_STREAM_END)
        step.status = inflate_status::stream_end;
    else if (ret != Z_OK)
        step.status = inflate_status::damaged;
    return step;
}

uint32_t raw_inflater::crc() const { return engine_->crc; }

size_t raw_inflater::read_past_end(unsigned char *) const
{
    return 0; // zlib stops exactly at the end of the deflate data
}

bool raw_inflater::end()
{
    live_ = false;
    return engine_ == nullptr || engine_->stream.end();
}

#endif

raw_inflater::raw_inflater() = default;
raw_inflater::~raw_inflater() = default;

bool raw_inflater::live() const { return live_; }
