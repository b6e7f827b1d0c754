// The xar reader's decoders of stored bytes (zlib, bzip2, lzma-alone, xz)
// and the SHA-1 and MD5 checksums of stored and decoded bytes.
#include <algorithm>
#include <climits>
#include <cstring>

#include "read/formats/ravlo_read_format_xar.h"

namespace ravlo_xar {

// ---- Checksums ------------------------------------------------------------------

bool xar_digest::init(int algorithm)
{
    algorithm_ = algorithm;
    const EVP_MD *md = algorithm == CHECKSUM_SHA1  ? EVP_sha1()
                       : algorithm == CHECKSUM_MD5 ? EVP_md5()
                                                   : nullptr;
    // CHECKSUM_NONE ends here with success and no context, which is why update() and
    // finish_matches() test the algorithm before they touch the context.
    if (md == nullptr)
        return true;
    // The context is allocated once and kept; EVP_DigestInit_ex starts it afresh for each later
    // digest.
    if (!context_)
        context_.reset(EVP_MD_CTX_new());
    return context_ && EVP_DigestInit_ex(context_.get(), md, nullptr) == 1;
}

void xar_digest::update(const void *data, size_t size)
{
    if (algorithm_ != CHECKSUM_NONE && size > 0)
        EVP_DigestUpdate(context_.get(), data, size);
}

bool xar_digest::finish_matches(const xar_checksum &expected)
{
    // Cleared before finalizing, so a digest is finished once: until the next init(), update()
    // ignores data and a further call here returns true.
    int algorithm = algorithm_;
    algorithm_ = CHECKSUM_NONE;
    if (algorithm == CHECKSUM_NONE)
        return true;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1)
        return false;
    // The lengths are compared before the bytes. A SHA-1 text of 38 hex digits parses to 19 bytes
    // and fails against 20, and a text with a bad digit has length -1, which matches no digest.
    return length == digest_length(algorithm) && expected.length == static_cast<int>(length) &&
           memcmp(digest, expected.value.data(), length) == 0;
}

// ---- Decoders ---------------------------------------------------------------------

namespace {

// Sets *error_number on every path; the returned text is a literal that the caller must not free.
const char *bzip2_init_problem(int code, int *error_number)
{
    *error_number = RAVLO_ERRNO_MISC;
    switch (code) {
    case BZ_PARAM_ERROR: return "invalid setup parameter";
    case BZ_MEM_ERROR: *error_number = ENOMEM; return "out of memory";
    case BZ_CONFIG_ERROR: return "mis-compiled library";
    default: return "??";
    }
}

int lzma_init_failure(struct ravlo *a, lzma_ret code)
{
    switch (code) {
    case LZMA_MEM_ERROR:
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM,
                          "Internal error initializing compression library: Cannot allocate memory");
    case LZMA_OPTIONS_ERROR:
        return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Internal error initializing compression library: "
                          "Invalid or unsupported options");
    default:
        return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Internal error initializing lzma library");
    }
}

// The libraries count in 32-bit units.
unsigned chunk(size_t n) { return static_cast<unsigned>(std::min<size_t>(n, UINT_MAX)); }

} // namespace

int xar_decoder::init(struct ravlo *a, int encoding)
{
    encoding_ = encoding;
    // A decoder is reused for stream after stream; left set, this flag would make decode() return
    // no output for the new one.
    stream_ended_ = false;
    switch (encoding) {
    case ENCODING_NONE: return RAVLO_OK;
    case ENCODING_GZIP:
        // A live inflate state is rewound in place, which keeps its window and header settings and
        // saves an allocation. If that fails, it is dropped and built anew.
        if (zlib_.live()) {
            if (inflateReset(&zlib_.get()) == Z_OK)
                return RAVLO_OK;
            zlib_.end();
        }
        // zlib streams, as xar writes them; a gzip wrapper is taken too.
        if (inflateInit2(&zlib_.reset(), MAX_WBITS + 32) != Z_OK)
            return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Couldn't initialize zlib stream.");
        zlib_.started();
        return RAVLO_OK;
    case ENCODING_BZIP2: {
        int r = BZ2_bzDecompressInit(&bzip2_.reset(), 0, 0);
        // The last argument picks bzip2's slower algorithm that needs less memory, tried only when
        // the normal one could not be allocated.
        if (r == BZ_MEM_ERROR)
            r = BZ2_bzDecompressInit(&bzip2_.reset(), 0, 1);
        if (r != BZ_OK) {
            int error_number;
            const char *problem = bzip2_init_problem(r, &error_number);
            return ravlo_fail(a, RAVLO_FATAL, error_number,
                              "Internal error initializing decompressor: %s", problem);
        }
        bzip2_.started();
        return RAVLO_OK;
    }
    case ENCODING_LZMA:
    case ENCODING_XZ: {
        lzma_stream &s = lzma_.reset();
        // LZMA_CONCATENATED lets several xz streams in a row decode as one. A stream that needs
        // more than the memory limit is reported by lzma_code() in decode(), not here.
        lzma_ret r = encoding == ENCODING_XZ
                         ? lzma_stream_decoder(&s, DECODER_MEMORY_LIMIT, LZMA_CONCATENATED)
                         : lzma_alone_decoder(&s, DECODER_MEMORY_LIMIT);
        lzma_.started(); // lzma_end is safe after a failed init
        if (r != LZMA_OK)
            return lzma_init_failure(a, r);
        return RAVLO_OK;
    }
    // Styles the table of contents parser doesn't know arrive here as ENCODING_UNSUPPORTED. The
    // result is RAVLO_FAILED, not the RAVLO_FATAL of a library that can't start.
    default:
        return ravlo_fail(a, RAVLO_FAILED, RAVLO_ERRNO_FILE_FORMAT, "Unsupported xar encoding");
    }
}

// Both sizes go in as what is available and come back as what was used: with 1000 bytes offered
// and 200 left over, *in_size returns 800. The caller has to offer the rest again.
int xar_decoder::decode(struct ravlo *a, const unsigned char *in, size_t *in_size,
                        unsigned char *out, size_t *out_size, bool last_input)
{
    // *in_size stays as given, so trailing bytes count as consumed. The check also keeps later
    // calls away from the bzip2 and lzma streams, which are released at their end.
    if (stream_ended_) {
        // Stored bytes after the end of the stream: nothing more comes out.
        *out_size = 0;
        return RAVLO_OK;
    }
    // The counts used are worked out from these capped sizes, not the caller's. Of 5 GiB offered,
    // at most 4294967295 bytes are taken in one call.
    size_t in_avail = std::min<size_t>(*in_size, UINT_MAX);
    size_t out_room = std::min<size_t>(*out_size, UINT_MAX);
    switch (encoding_) {
    case ENCODING_GZIP: {
        z_stream &z = zlib_.get();
        z.next_in = const_cast<Bytef *>(in);
        z.avail_in = chunk(in_avail);
        z.next_out = out;
        z.avail_out = chunk(out_room);
        int r = inflate(&z, Z_NO_FLUSH);
        *in_size = in_avail - z.avail_in;
        *out_size = out_room - z.avail_out;
        // Any other code is fatal, including Z_BUF_ERROR, which zlib returns when it can make no
        // progress, so a call needs room for output.
        if (r == Z_STREAM_END)
            stream_ended_ = true;
        else if (r != Z_OK)
            return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC, "File decompression failed (%d)", r);
        return RAVLO_OK;
    }
    case ENCODING_BZIP2: {
        bz_stream &b = bzip2_.get();
        b.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
        b.avail_in = chunk(in_avail);
        b.next_out = reinterpret_cast<char *>(out);
        b.avail_out = chunk(out_room);
        int r = BZ2_bzDecompress(&b);
        *in_size = in_avail - b.avail_in;
        *out_size = out_room - b.avail_out;
        // The counts are taken before the stream is released. Decoding stops at the first bzip2
        // stream; one that follows it is passed over as trailing bytes.
        if (r == BZ_STREAM_END) {
            stream_ended_ = true;
            if (!bzip2_.end())
                return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Failed to clean up decompressor");
        } else if (r != BZ_OK) {
            return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC, "bzip decompression failed");
        }
        return RAVLO_OK;
    }
    case ENCODING_LZMA:
    case ENCODING_XZ: {
        lzma_stream &s = lzma_.get();
        s.next_in = in;
        s.avail_in = in_avail;
        s.next_out = out;
        s.avail_out = out_room;
        // A concatenated xz decoder reports the end only once it is told
        // that no more input follows.
        lzma_ret r = lzma_code(&s, last_input ? LZMA_FINISH : LZMA_RUN);
        *in_size = in_avail - s.avail_in;
        *out_size = out_room - s.avail_out;
        if (r == LZMA_STREAM_END) {
            stream_ended_ = true;
            lzma_.end();
        } else if (r != LZMA_OK) {
            // Exceeding DECODER_MEMORY_LIMIT also ends up here, as LZMA_MEMLIMIT_ERROR.
            return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC, "%s decompression failed(%d)",
                              encoding_ == ENCODING_XZ ? "xz" : "lzma", static_cast<int>(r));
        }
        return RAVLO_OK;
    }
    // Copies the smaller of the two sizes: 4096 bytes in with room for 1000 moves 1000 and reports
    // 1000 for both.
    default: // none is copied by the caller
        *in_size = *out_size = std::min(*in_size, *out_size);
        memcpy(out, in, *out_size);
        return RAVLO_OK;
    }
}

// Releases all three libraries whatever the current encoding, since a decoder reused across
// encodings may still hold an earlier one's stream. One failure doesn't stop the remaining
// releases.
int xar_decoder::end(struct ravlo *a)
{
    int r = RAVLO_OK;
    if (!zlib_.end())
        r = ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Failed to clean up zlib decompressor");
    if (!bzip2_.end())
        r = ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Failed to clean up bzip2 decompressor");
    lzma_.end();
    return r;
}

} // namespace ravlo_xar
