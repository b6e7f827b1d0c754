// The read handle: registration of filters and formats, the filter chain
// built by bidding, the look-ahead buffer every reader sees the stream
// through, and the public operations that read headers and data.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "core/ravlo_endian.h"
#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"

namespace {

// The client skipper is asked for at most this much at a time, so a 64-bit
// request never reaches a callee that adds it to an offset and overflows.
constexpr int64_t CLIENT_SKIP_LIMIT = int64_t{1} << 62;

int worse(int a, int b) { return a < b ? a : b; }

// ---- The client stage ------------------------------------------------------

ssize_t client_read_proxy(ravlo_read_filter *self, const void **buffer)
{
    ravlo_read *a = self->archive;
    *buffer = nullptr;
    ssize_t n = a->client_reader(&a->archive, self->data, buffer);
    if (n > 0 && *buffer == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                          "Read callback returned data without a buffer");
    if (n > 0)
        a->archive.raw_position += n;
    return n;
}

int64_t client_skip_proxy(ravlo_read_filter *self, int64_t request)
{
    ravlo_read *a = self->archive;
    if (a->client_skipper == nullptr || request <= 0)
        return 0;
    int64_t total = 0;
    while (request > 0) {
        int64_t ask = std::min(request, CLIENT_SKIP_LIMIT);
        int64_t got = a->client_skipper(&a->archive, self->data, ask);
        // A negative answer is an error of the source; one that claims more
        // than was asked cannot be trusted about where the stream now is.
        if (got < 0)
            return got;
        if (got > ask)
            return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                              "Skip callback skipped more than requested");
        if (got == 0)
            break;
        a->archive.raw_position += got;
        total += got;
        request -= got;
    }
    return total;
}

int client_close_proxy(ravlo_read_filter *self)
{
    ravlo_read *a = self->archive;
    int r = RAVLO_OK;
    if (a->client_closer != nullptr)
        r = a->client_closer(&a->archive, self->data);
    self->data = nullptr;
    return r;
}

// ---- Chain management ------------------------------------------------------

ravlo_read_filter *new_stage(ravlo_read *a)
{
    auto *f = new (std::nothrow) ravlo_read_filter{};
    if (f != nullptr)
        f->archive = a;
    return f;
}

void free_stage(ravlo_read_filter *f)
{
    free(f->buffer);
    delete f;
}

// Closes and frees every stage, nearest the format reader first.
int release_chain(ravlo_read *a)
{
    __ravlo_read_stop_decoding_thread(a);
    int r = RAVLO_OK;
    while (a->filter != nullptr) {
        ravlo_read_filter *f = a->filter;
        a->filter = f->upstream;
        if (f->close != nullptr)
            r = worse(r, f->close(f));
        free_stage(f);
    }
    return r;
}

void forget_client_block(ravlo_read_filter *f)
{
    f->client_buff = nullptr;
    f->client_next = nullptr;
    f->client_total = 0;
    f->client_avail = 0;
}

ravlo_read_filter_bidder *best_bidder(ravlo_read *a)
{
    ravlo_read_filter_bidder *best = nullptr;
    int best_bid = 0;
    for (auto &bidder : a->bidders) {
        if (bidder.bid == nullptr)
            continue;
        int bid = bidder.bid(&bidder, a->filter);
        if (bid > best_bid) {
            best_bid = bid;
            best = &bidder;
        }
    }
    return best;
}

// Offers the output of the last stage to every bidder until none claims it.
int build_stream(ravlo_read *a)
{
    for (;;) {
        ravlo_read_filter_bidder *best = best_bidder(a);
        // A source that cannot be read at all (a directory, a read error)
        // has said why while the bidders looked: that is the open's failure,
        // before the next call clears the message.
        if (best == nullptr && a->filter->fatal)
            return RAVLO_FATAL;
        if (best == nullptr) {
            a->archive.compression_name = a->filter->name;
            a->archive.compression_code = a->filter->code;
            return RAVLO_OK;
        }
        // An input that decodes to itself (or to another layer, again and
        // again) would otherwise grow the chain until memory runs out.
        if (a->filter->depth + 1 >= RAVLO_READ_MAX_FILTER_DEPTH) {
            ravlo_set_error(&a->archive, RAVLO_ERRNO_FILE_FORMAT,
                            "Too many layers of compression (more than %d)",
                            RAVLO_READ_MAX_FILTER_DEPTH - 1);
            release_chain(a);
            return RAVLO_FATAL;
        }
        ravlo_read_filter *f = new_stage(a);
        if (f == nullptr)
            return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Out of memory");
        f->bidder = best;
        f->upstream = a->filter;
        f->depth = a->filter->depth + 1;
        int r = best->init(f);
        if (r != RAVLO_OK) {
            // A failed init has cleaned up after itself; close is not called.
            free_stage(f);
            return r;
        }
        a->filter = f;
        ssize_t avail = 0;
        __ravlo_read_filter_ahead(f, 1, &avail);
        if (avail < 0) {
            release_chain(a);
            return RAVLO_FATAL;
        }
    }
}

// ---- Format choice ---------------------------------------------------------

// Decoded bytes read past an unrecognised start to see whether the decoder
// finds damage there: more than a bzip2 block, little against any archive.
constexpr int64_t DAMAGE_PROBE = int64_t{1} << 20;

int choose_format(ravlo_read *a)
{
    ravlo_format_descriptor *best = nullptr;
    int best_bid = 0;
    for (auto &format : a->formats) {
        if (format.bid == nullptr)
            continue;
        a->format = &format;
        a->formats_bidding = true;
        int bid = format.bid(a);
        a->formats_bidding = false;
        if (bid == RAVLO_FATAL) {
            a->format = nullptr;
            return RAVLO_FATAL;
        }
        if (best == nullptr || bid > best_bid) {
            best = &format;
            best_bid = bid;
        }
    }
    a->format = nullptr;
    if (best == nullptr)
        __ravlo_errx(1, "No formats were registered; you must invoke at least one "
                        "ravlo_read_support_format_XXX function in order to successfully "
                        "read an archive.");
    // A source that failed while the formats looked at it has said why;
    // the bids it spoiled say nothing about the format.
    if (best_bid < 1 && a->filter->fatal)
        return RAVLO_FATAL;
    // One that failed behind bytes no format wanted: the failure is what
    // to report.
    if (best_bid < 1 && a->filter->failure_held) {
        ssize_t failed = 0;
        __ravlo_read_filter_ahead(a->filter, a->filter->avail + 1, &failed);
        return RAVLO_FATAL;
    }
    // Bytes a decoder made of damage look like no format; it finds the
    // damage when it checks the block or member they came from, so a little
    // more is decoded first, and its failure is the one to report.
    if (best_bid < 1 && a->filter->upstream != nullptr &&
        __ravlo_read_filter_skip(a->filter, DAMAGE_PROBE) < 0)
        return RAVLO_FATAL;
    if (best_bid < 1)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_FILE_FORMAT,
                          "Unrecognized archive format");
    a->format = best;
    return RAVLO_OK;
}

// ---- The operation table ---------------------------------------------------

int _ravlo_read_close(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_ANY, "ravlo_read_close");
    ravlo_read *a = ravlo_read_cast(_a);
    ravlo_clear_error(_a);
    _a->state = RAVLO_STATE_CLOSED;
    int r = RAVLO_OK;
    if (a->cleanup_extract != nullptr) {
        int (*cleanup)(ravlo_read *) = a->cleanup_extract;
        a->cleanup_extract = nullptr;
        r = worse(r, cleanup(a));
    }
    if (_a->compression_name != nullptr && _a->compression_name != a->compression_name_text.s) {
        ravlo_string_set_text(&a->compression_name_text, _a->compression_name);
        _a->compression_name = a->compression_name_text.s;
    }
    r = worse(r, release_chain(a));
    for (auto &bidder : a->bidders) {
        if (bidder.free != nullptr) {
            int (*release)(ravlo_read_filter_bidder *) = bidder.free;
            bidder.free = nullptr;
            r = worse(r, release(&bidder));
        }
    }
    return r;
}

int _ravlo_read_finish(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_ANY, "ravlo_read_finish");
    ravlo_read *a = ravlo_read_cast(_a);
    int r = RAVLO_OK;
    if (_a->state != RAVLO_STATE_CLOSED)
        r = _ravlo_read_close(_a);
    for (auto &format : a->formats) {
        if (format.cleanup == nullptr)
            continue;
        a->format = &format;
        format.cleanup(a);
    }
    a->format = nullptr;
    __ravlo_string_free(&_a->error_text);
    __ravlo_string_free(&a->compression_name_text);
    ravlo_entry_free(a->entry);
    _a->magic = 0;
    delete a;
    return r;
}

constexpr ravlo_vtable read_vtable = {
    _ravlo_read_close, _ravlo_read_finish, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

// ---- Registration ------------------------------------------------------------

ravlo_read_filter_bidder *__ravlo_read_get_bidder(ravlo_read *a)
{
    __ravlo_check_magic(&a->archive, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "__ravlo_read_get_bidder");
    for (auto &bidder : a->bidders) {
        if (bidder.bid == nullptr) {
            bidder = ravlo_read_filter_bidder{};
            return &bidder;
        }
    }
    __ravlo_errx(1, "Not enough slots for compression registration");
}

ravlo_read_filter_bidder *__ravlo_read_register_bidder(struct ravlo *_a, const char *function_name,
                                                       int (*bid)(ravlo_read_filter_bidder *,
                                                                  ravlo_read_filter *),
                                                       int (*init)(ravlo_read_filter *))
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, function_name);
    ravlo_clear_error(_a);
    ravlo_read_filter_bidder *bidder = __ravlo_read_get_bidder(ravlo_read_cast(_a));
    bidder->bid = bid;
    bidder->init = init;
    return bidder;
}

int __ravlo_read_register_format(ravlo_read *a, void *data, const char *name,
                                 int (*bid)(ravlo_read *),
                                 int (*options)(ravlo_read *, const char *, const char *),
                                 int (*read_header)(ravlo_read *, struct ravlo_entry *),
                                 int (*read_data)(ravlo_read *, const void **, size_t *, int64_t *),
                                 int (*read_data_skip)(ravlo_read *),
                                 int (*cleanup)(ravlo_read *))
{
    __ravlo_check_magic(&a->archive, RAVLO_READ_MAGIC, RAVLO_STATE_NEW,
                        "__ravlo_read_register_format");
    for (auto &format : a->formats) {
        if (format.bid == bid)
            return RAVLO_WARN;
        if (format.bid == nullptr) {
            format = ravlo_format_descriptor{data,        name,      bid,           options,
                                             read_header, read_data, read_data_skip, cleanup};
            return RAVLO_OK;
        }
    }
    __ravlo_errx(1, "Not enough slots for format registration");
}

// ---- Look-ahead, consume and skip ----------------------------------------------

namespace {

// Makes room for `minimum` bytes in the copy buffer, keeping what it holds.
bool grow_copy_buffer(ravlo_read_filter *f, size_t minimum)
{
    size_t size = f->buffer_size == 0 ? minimum : f->buffer_size;
    while (size < minimum) {
        if (size > SIZE_MAX / 2)
            return false;
        size *= 2;
    }
    char *grown = static_cast<char *>(malloc(size));
    if (grown == nullptr)
        return false;
    if (f->avail > 0)
        memmove(grown, f->next, f->avail);
    free(f->buffer);
    f->buffer = grown;
    f->buffer_size = size;
    f->next = grown;
    return true;
}

// A decoding stage that failed by itself (not because its source did) has
// found damage in the archive: the message says which archive.
void name_the_archive(ravlo_read_filter *f)
{
    ravlo_read *a = f->archive;
    if (f->upstream == nullptr || f->upstream->fatal || a->source_name.empty() ||
        a->archive.error == nullptr || *a->archive.error == '\0')
        return;
    ravlo_string_owner message;
    ravlo_string_set_text(message.get(), a->archive.error);
    ravlo_clear_error(&a->archive);
    ravlo_set_error(&a->archive, a->archive.error_number, "%s: %s", a->source_name.c_str(),
                    message.c_str());
}

const void *ahead_failed(ravlo_read_filter *f, ssize_t *available)
{
    f->fatal = true;
    *available = RAVLO_FATAL;
    return nullptr;
}

// The stage formats read has failed while they bid, with bytes still in
// hand: this request fails (its error stays set), the bytes stay readable
// for the formats that need fewer, and the failure comes back once they are
// used up.
const void *hold_failure(ravlo_read_filter *f, ssize_t *available)
{
    ravlo *a = &f->archive->archive;
    f->failure_held = true;
    f->held_error_number = a->error_number;
    f->held_error = a->error != nullptr ? a->error : "";
    *available = RAVLO_FATAL;
    return nullptr;
}

const void *release_failure(ravlo_read_filter *f, ssize_t *available)
{
    f->failure_held = false;
    ravlo_clear_error(&f->archive->archive);
    ravlo_set_error(&f->archive->archive, f->held_error_number, "%s", f->held_error.c_str());
    return ahead_failed(f, available);
}

} // namespace

const void *__ravlo_read_filter_ahead(ravlo_read_filter *f, size_t minimum, ssize_t *available)
{
    if (f->fatal) {
        *available = RAVLO_FATAL;
        return nullptr;
    }
    // No reader needs more than this in one piece; a larger request comes
    // from a hostile length field and must not become an allocation.
    if (minimum > RAVLO_READ_AHEAD_MAX) {
        ravlo_set_error(&f->archive->archive, ENOMEM, "Unable to allocate copy buffer");
        return ahead_failed(f, available);
    }
    for (;;) {
        if (f->avail >= minimum && f->avail > 0) {
            *available = static_cast<ssize_t>(f->avail);
            return f->next;
        }
        // Everything in the copy buffer came from the current client block:
        // step back into that block instead of copying.
        if (f->client_total >= f->client_avail + f->avail &&
            f->client_avail + f->avail >= minimum && f->client_avail + f->avail > 0) {
            f->client_next -= f->avail;
            f->client_avail += f->avail;
            f->avail = 0;
            f->next = f->buffer;
            *available = static_cast<ssize_t>(f->client_avail);
            return f->client_next;
        }
        if (f->next > f->buffer && minimum > f->buffer_size - static_cast<size_t>(f->next - f->buffer)) {
            if (f->avail > 0)
                memmove(f->buffer, f->next, f->avail);
            f->next = f->buffer;
        }
        if (f->client_avail == 0) {
            if (f->end_of_file) {
                *available = 0;
                return nullptr;
            }
            if (f->failure_held)
                return release_failure(f, available);
            const void *block = nullptr;
            ssize_t n = f->read(f, &block);
            if (n < 0) {
                forget_client_block(f);
                name_the_archive(f);
                if (f->archive->formats_bidding && f == f->archive->filter && f->avail > 0)
                    return hold_failure(f, available);
                return ahead_failed(f, available);
            }
            if (n == 0) {
                forget_client_block(f);
                f->end_of_file = true;
                *available = static_cast<ssize_t>(f->avail);
                return nullptr;
            }
            f->position += n;
            f->client_buff = static_cast<const char *>(block);
            f->client_next = f->client_buff;
            f->client_total = static_cast<size_t>(n);
            f->client_avail = static_cast<size_t>(n);
            continue;
        }
        if (minimum > f->buffer_size && !grow_copy_buffer(f, minimum)) {
            ravlo_set_error(&f->archive->archive, ENOMEM, "Unable to allocate copy buffer");
            return ahead_failed(f, available);
        }
        if (f->next == nullptr)
            f->next = f->buffer;
        size_t room = f->buffer_size - static_cast<size_t>(f->next - f->buffer) - f->avail;
        size_t wanted = minimum - f->avail;
        size_t count = std::min({room, wanted, f->client_avail});
        memcpy(f->next + f->avail, f->client_next, count);
        f->client_next += count;
        f->client_avail -= count;
        f->avail += count;
    }
}

const void *__ravlo_read_ahead(ravlo_read *a, size_t minimum, ssize_t *available)
{
    return __ravlo_read_filter_ahead(a->filter, minimum, available);
}

int64_t __ravlo_read_filter_consume(ravlo_read_filter *f, int64_t count)
{
    if (count <= 0)
        return 0;
    // Never step past what is there, whatever the caller asks.
    size_t want = static_cast<size_t>(count);
    size_t from_copy = std::min(want, f->avail);
    f->next += from_copy;
    f->avail -= from_copy;
    want -= from_copy;
    size_t from_client = std::min(want, f->client_avail);
    f->client_next += from_client;
    f->client_avail -= from_client;
    return static_cast<int64_t>(from_copy + from_client);
}

int64_t __ravlo_read_consume(ravlo_read *a, int64_t count)
{
    int64_t used = __ravlo_read_filter_consume(a->filter, count);
    a->archive.file_position += used;
    return used;
}

int64_t __ravlo_read_filter_skip(ravlo_read_filter *f, int64_t request)
{
    if (f->fatal)
        return RAVLO_FATAL;
    if (request <= 0)
        return 0;
    int64_t total = __ravlo_read_filter_consume(f, request);
    request -= total;
    if (request == 0)
        return total;
    if (f->failure_held) {
        ssize_t failed = 0;
        release_failure(f, &failed);
        return failed;
    }

    if (f->skip != nullptr) {
        int64_t skipped = f->skip(f, request);
        if (skipped < 0) {
            forget_client_block(f);
            f->fatal = true;
            return skipped;
        }
        f->position += skipped;
        total += skipped;
        request -= skipped;
        forget_client_block(f);
    }
    while (request > 0) {
        ssize_t avail = 0;
        __ravlo_read_filter_ahead(f, 1, &avail);
        if (avail < 0)
            return avail;
        if (avail == 0)
            break;
        int64_t used = __ravlo_read_filter_consume(f, std::min<int64_t>(avail, request));
        total += used;
        request -= used;
    }
    return total;
}

int64_t __ravlo_read_skip_lenient(ravlo_read *a, int64_t request)
{
    int64_t skipped = __ravlo_read_filter_skip(a->filter, request);
    if (skipped > 0)
        a->archive.file_position += skipped;
    return skipped;
}

int64_t __ravlo_read_skip(ravlo_read *a, int64_t request)
{
    int64_t skipped = __ravlo_read_skip_lenient(a, request);
    if (skipped == request)
        return skipped;
    // A source that failed has said why; do not bury that under a second
    // message.
    if (skipped < 0 && a->archive.error != nullptr)
        return RAVLO_FATAL;
    ravlo_set_error(&a->archive, RAVLO_ERRNO_MISC,
                    "Truncated input file (needed %jd bytes, only %jd available)",
                    static_cast<intmax_t>(request), static_cast<intmax_t>(skipped < 0 ? 0 : skipped));
    return RAVLO_FATAL;
}

bool __ravlo_read_can_seek(ravlo_read *a)
{
    return a->client_seeker != nullptr && a->filter != nullptr && a->filter->upstream == nullptr &&
           !a->filter->fatal;
}

int64_t __ravlo_read_seek(ravlo_read *a, int64_t offset, int whence)
{
    if (!__ravlo_read_can_seek(a))
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                          "Internal error: seek on a stream that cannot seek");
    ravlo_read_filter *f = a->filter;
    const int64_t here = a->archive.file_position;
    if (whence == SEEK_CUR) {
        if (ravlo_add_overflows(here, offset, &offset))
            return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL, "Seek out of range");
        whence = SEEK_SET;
    }
    if (whence == SEEK_SET && offset < 0)
        return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL, "Seek out of range");
    // A target within what is already read is reached without a system
    // call: readers that hop from member to member mostly move a little.
    if (whence == SEEK_SET && offset >= here &&
        static_cast<uint64_t>(offset - here) <= f->avail + f->client_avail) {
        __ravlo_read_consume(a, offset - here);
        return offset;
    }
    int64_t position = a->client_seeker(&a->archive, f->data, offset, whence);
    if (position < 0) {
        forget_client_block(f);
        f->fatal = true;
        if (a->archive.error == nullptr)
            ravlo_set_error(&a->archive, RAVLO_ERRNO_MISC, "Seek failed");
        return RAVLO_FATAL;
    }
    f->avail = 0;
    f->next = f->buffer;
    forget_client_block(f);
    f->end_of_file = false;
    f->position = position;
    a->archive.file_position = position;
    a->archive.raw_position = position;
    return position;
}

// ---- The end of the archive ---------------------------------------------------

namespace {

// At the end of the archive the decoding stages are read to their own end,
// so that what they check there (gzip's CRC and length of every member,
// bzip2's CRCs, the xz checks and index) is checked, and a stream that is
// damaged or cut short after the last member is an error, not a success.
// A clean stream costs only what follows the end of the archive in it.
//
// What follows is bounded, though: a few kilobytes of bzip2 decode to
// gigabytes of zeros, and nested layers multiply, so a stream that goes on
// far past the end of the archive (such a bomb, or another archive
// appended) is left unread there, as tar programs leave it. Blocking pads
// an archive by at most a record, far less than the bound.
constexpr int64_t DRAIN_LIMIT = int64_t{16} << 20;

int drain_decoders(ravlo_read *a)
{
    if (a->filter == nullptr || a->filter->upstream == nullptr)
        return RAVLO_EOF; // no decoding stage
    if (__ravlo_read_filter_skip(a->filter, DRAIN_LIMIT) < 0)
        return RAVLO_FATAL; // the stage has said what was wrong
    return RAVLO_EOF;
}

} // namespace

// ---- Public operations -------------------------------------------------------

extern "C" {

struct ravlo *ravlo_read_new(void)
{
    ravlo_read *a = new (std::nothrow) ravlo_read{};
    if (a == nullptr)
        return nullptr;
    a->archive.magic = RAVLO_READ_MAGIC;
    a->archive.state = RAVLO_STATE_NEW;
    a->archive.vtable = &read_vtable;
    a->entry = ravlo_entry_new();
    if (a->entry == nullptr) {
        delete a;
        return nullptr;
    }
    return &a->archive;
}

void ravlo_read_extract_set_skip_file(struct ravlo *_a, dev_t device, int64_t inode)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_ANY, "ravlo_read_extract_set_skip_file");
    ravlo_read *a = ravlo_read_cast(_a);
    a->skip_file_dev = device;
    a->skip_file_ino = inode;
}

int ravlo_read_set_decoding_thread(struct ravlo *_a, int enabled)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_set_decoding_thread");
    ravlo_read_cast(_a)->decoding_thread_setting =
        enabled ? stage_thread_choice::on : stage_thread_choice::off;
    return RAVLO_OK;
}

int ravlo_read_set_seek_callback(struct ravlo *_a, ravlo_seek_callback *seeker)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_set_seek_callback");
    ravlo_read_cast(_a)->client_seeker = seeker;
    return RAVLO_OK;
}

int ravlo_read_open(struct ravlo *a, void *client_data, ravlo_open_callback *opener,
                    ravlo_read_callback *reader, ravlo_close_callback *closer)
{
    return ravlo_read_open2(a, client_data, opener, reader, nullptr, closer);
}

int ravlo_read_open2(struct ravlo *_a, void *client_data, ravlo_open_callback *opener,
                     ravlo_read_callback *reader, ravlo_skip_callback *skipper,
                     ravlo_close_callback *closer)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_open");
    ravlo_read *a = ravlo_read_cast(_a);
    ravlo_clear_error(_a);
    if (reader == nullptr)
        __ravlo_errx(1, "No reader function provided to ravlo_read_open");
    if (opener != nullptr) {
        int r = opener(_a, client_data);
        if (r != RAVLO_OK) {
            if (closer != nullptr)
                closer(_a, client_data);
            return r;
        }
    }
    a->client_reader = reader;
    a->client_skipper = skipper;
    a->client_closer = closer;

    ravlo_read_filter *f = new_stage(a);
    if (f == nullptr) {
        if (closer != nullptr)
            closer(_a, client_data);
        a->client_closer = nullptr;
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Out of memory");
    }
    f->data = client_data;
    f->read = client_read_proxy;
    f->skip = client_skip_proxy;
    f->close = client_close_proxy;
    f->name = "none";
    f->code = RAVLO_COMPRESSION_NONE;
    a->filter = f;

    int r = build_stream(a);
    if (r == RAVLO_OK)
        r = __ravlo_read_start_decoding_thread(a);
    // A half-built chain cannot be opened again; only close and free remain.
    _a->state = r == RAVLO_OK ? RAVLO_STATE_HEADER : RAVLO_STATE_FATAL;
    return r;
}

int ravlo_read_next_header2(struct ravlo *_a, struct ravlo_entry *entry)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_HEADER | RAVLO_STATE_DATA,
                        "ravlo_read_next_header");
    ravlo_read *a = ravlo_read_cast(_a);
    ++_a->file_count;
    ravlo_entry_clear(entry);
    ravlo_clear_error(_a);

    if (a->format == nullptr && choose_format(a) != RAVLO_OK) {
        _a->state = RAVLO_STATE_FATAL;
        return RAVLO_FATAL;
    }
    if (_a->state == RAVLO_STATE_DATA) {
        // A warning about data the caller left unread (a checksum that did
        // not match) does not stop the next header from being read; only
        // a skip that lost the stream does. Returned, the warning would
        // claim a header that was never read.
        int r = ravlo_read_data_skip(_a);
        if (r < RAVLO_WARN)
            return r;
        ravlo_clear_error(_a);
    }
    a->header_position = _a->file_position;

    int r = a->format->read_header(a, entry);
    if (r == RAVLO_EOF)
        r = drain_decoders(a);
    switch (r) {
    case RAVLO_OK:
    case RAVLO_WARN: _a->state = RAVLO_STATE_DATA; break;
    case RAVLO_EOF: _a->state = RAVLO_STATE_EOF; break;
    case RAVLO_FATAL: _a->state = RAVLO_STATE_FATAL; break;
    default: break; // RETRY and FAILED: the caller may ask again
    }
    a->read_data_block = nullptr;
    a->read_data_offset = 0;
    a->read_data_output_offset = 0;
    a->read_data_remaining = 0;
    return r;
}

int ravlo_read_next_header(struct ravlo *_a, struct ravlo_entry **entry)
{
    *entry = nullptr;
    int r = ravlo_read_next_header2(_a, ravlo_read_cast(_a)->entry);
    *entry = ravlo_read_cast(_a)->entry;
    return r;
}

int64_t ravlo_read_header_position(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_ANY, "ravlo_read_header_position");
    return ravlo_read_cast(_a)->header_position;
}

int ravlo_read_data_block(struct ravlo *_a, const void **buffer, size_t *size, int64_t *offset)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_DATA, "ravlo_read_data_block");
    ravlo_read *a = ravlo_read_cast(_a);
    if (a->format->read_data == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, EINVAL,
                          "Internal error: No format_read_data_block function registered");
    return a->format->read_data(a, buffer, size, offset);
}

ssize_t ravlo_read_data(struct ravlo *_a, void *buffer, size_t length)
{
    ravlo_read *a = ravlo_read_cast(_a);
    char *dest = static_cast<char *>(buffer);
    size_t delivered = 0;
    while (length > 0) {
        if (a->read_data_remaining == 0) {
            const void *block = nullptr;
            int r = ravlo_read_data_block(_a, &block, &a->read_data_remaining,
                                          &a->read_data_offset);
            a->read_data_block = static_cast<const char *>(block);
            if (r < RAVLO_OK) {
                a->read_data_remaining = 0;
                return r;
            }
            if (r == RAVLO_EOF) {
                // The end is reported at the entry's full size: a sparse
                // file that ends in a hole still reads back whole.
                a->read_data_remaining = 0;
                if (a->read_data_offset <= a->read_data_output_offset)
                    return static_cast<ssize_t>(delivered);
            }
        }
        if (a->read_data_offset < a->read_data_output_offset)
            return ravlo_fail(_a, RAVLO_RETRY, RAVLO_ERRNO_FILE_FORMAT,
                              "Encountered out-of-order sparse blocks");
        if (a->read_data_offset > a->read_data_output_offset) {
            uint64_t gap = static_cast<uint64_t>(a->read_data_offset - a->read_data_output_offset);
            size_t zeros = gap < length ? static_cast<size_t>(gap) : length;
            memset(dest, 0, zeros);
            dest += zeros;
            length -= zeros;
            delivered += zeros;
            a->read_data_output_offset += static_cast<int64_t>(zeros);
        }
        if (length > 0 && a->read_data_remaining > 0) {
            size_t count = std::min(length, a->read_data_remaining);
            memcpy(dest, a->read_data_block, count);
            dest += count;
            length -= count;
            delivered += count;
            a->read_data_block += count;
            a->read_data_remaining -= count;
            a->read_data_offset += static_cast<int64_t>(count);
            a->read_data_output_offset += static_cast<int64_t>(count);
        }
    }
    return static_cast<ssize_t>(delivered);
}

// Fills the buffer from the entry's data. A member shorter than the buffer
// leaves the rest untouched; a read that fails is the result.
int ravlo_read_data_into_buffer(struct ravlo *a, void *buffer, ssize_t length)
{
    if (length <= 0)
        return RAVLO_OK;
    ssize_t n = ravlo_read_data(a, buffer, static_cast<size_t>(length));
    return n < 0 ? static_cast<int>(n) : RAVLO_OK;
}

int ravlo_read_data_skip(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_DATA, "ravlo_read_data_skip");
    ravlo_read *a = ravlo_read_cast(_a);
    int r;
    if (a->format->read_data_skip != nullptr) {
        r = a->format->read_data_skip(a);
    } else {
        const void *buffer;
        size_t size;
        int64_t offset;
        while ((r = ravlo_read_data_block(_a, &buffer, &size, &offset)) == RAVLO_OK) {
        }
    }
    if (r == RAVLO_EOF)
        r = RAVLO_OK;
    a->read_data_remaining = 0;
    _a->state = RAVLO_STATE_HEADER;
    return r;
}

} // extern "C"
