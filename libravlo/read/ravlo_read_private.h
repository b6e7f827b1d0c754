// The read handle, its filter chain and the plug-in interface through which
// decompression filters and format readers attach to it.
#ifndef RAVLO_READ_PRIVATE_H_INCLUDED
#define RAVLO_READ_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "core/ravlo_block_ring.h"
#include "core/ravlo_private.h"

struct ravlo_read;
struct ravlo_read_filter;

// One registration of a decompression filter.
struct ravlo_read_filter_bidder {
    void *data;
    int (*bid)(ravlo_read_filter_bidder *, ravlo_read_filter *upstream);
    int (*init)(ravlo_read_filter *);
    int (*options)(ravlo_read_filter_bidder *, const char *key, const char *value);
    int (*free)(ravlo_read_filter_bidder *);
    // The module name under which the bidder takes options before the
    // handle opens; none when it takes none.
    const char *name;
};

// One stage of the filter chain. The client stage is the first one.
struct ravlo_read_filter {
    ravlo_read_filter_bidder *bidder; // none for the client stage
    ravlo_read_filter *upstream;      // none for the client stage
    ravlo_read *archive;
    // Next block of output: length > 0, 0 at the end, < 0 on error.
    ssize_t (*read)(ravlo_read_filter *, const void **buffer);
    // Optional: the same, decoded straight into the caller's memory (up to
    // `size` bytes), so that the decoding thread need not copy.
    ssize_t (*read_into)(ravlo_read_filter *, void *buffer, size_t size);
    int64_t (*skip)(ravlo_read_filter *, int64_t request);
    int (*close)(ravlo_read_filter *);
    void *data;
    const char *name;
    int code;

    // Look-ahead state (see __ravlo_read_filter_ahead).
    char *buffer;
    size_t buffer_size;
    char *next;
    size_t avail;
    const char *client_buff;
    size_t client_total;
    const char *client_next;
    size_t client_avail;
    int64_t position;
    bool end_of_file;
    bool fatal;
    int depth; // stages below this one; bounds nesting
    // A failure of the stage the formats read, met while a format's bid
    // asked for more than the stage holds (one looks 48 KiB ahead): held,
    // with its error, until what came before it has been used.
    bool failure_held;
    int held_error_number;
    std::string held_error;
    // The stage must run on the thread that opened the handle (it manages
    // a child process and the process's signal dispositions): the chain
    // then gets no decoding thread.
    bool thread_bound;
};

// One registered format reader.
struct ravlo_format_descriptor {
    void *data;
    const char *name;
    int (*bid)(ravlo_read *);
    int (*options)(ravlo_read *, const char *key, const char *value);
    int (*read_header)(ravlo_read *, struct ravlo_entry *);
    int (*read_data)(ravlo_read *, const void **buffer, size_t *size, int64_t *offset);
    int (*read_data_skip)(ravlo_read *);
    int (*cleanup)(ravlo_read *);
};

// Room for every built-in decoder (zstd and lz4 included) and a few of the
// caller's own.
constexpr int RAVLO_READ_MAX_BIDDERS = 16;
constexpr int RAVLO_READ_MAX_FORMATS = 16;
// Layers of decoding beyond which an input is taken to be hostile.
constexpr int RAVLO_READ_MAX_FILTER_DEPTH = 32;
// The largest look-ahead any reader may ask for in one piece. A larger
// request (which can only come from a length field of hostile data) fails
// the stage with "Unable to allocate copy buffer" rather than allocating.
constexpr size_t RAVLO_READ_AHEAD_MAX = size_t{64} << 20;

struct ravlo_read_thread; // see ravlo_read_thread.cpp


struct ravlo_read {
    struct ravlo archive; // head; magic RAVLO_READ_MAGIC

    struct ravlo_entry *entry;
    dev_t skip_file_dev;
    int64_t skip_file_ino;

    const char *read_data_block;
    int64_t read_data_offset;
    int64_t read_data_output_offset;
    size_t read_data_remaining;

    ravlo_read_callback *client_reader;
    ravlo_skip_callback *client_skipper;
    ravlo_close_callback *client_closer;
    ravlo_seek_callback *client_seeker;

    ravlo_read_filter_bidder bidders[RAVLO_READ_MAX_BIDDERS];
    ravlo_read_filter *filter;

    int64_t header_position;
    bool formats_bidding; // see ravlo_read_filter::failure_held

    ravlo_format_descriptor formats[RAVLO_READ_MAX_FORMATS];
    ravlo_format_descriptor *format;

    void *extract;
    int (*cleanup_extract)(ravlo_read *);

    // The chain's name as it was at close: a stage may name itself with
    // text of its own, which goes when the stage does.
    ravlo_string compression_name_text;

    // The name of the archive when the library opened it ("stdin" for
    // standard input), to name it in the errors its decoders find.
    std::string source_name;

    // Decoding on a thread of its own (ravlo_read_thread.cpp): the choice,
    // whether the source may be read from any thread (the library's own
    // sources may; the caller's callbacks are called on its thread unless
    // it asks otherwise), and the thread while it runs.
    stage_thread_choice decoding_thread_setting;
    bool source_any_thread;
    ravlo_read_thread *decoding_thread;
    // A source of the library's own that can read ahead on a thread of its
    // own, from where it stands, once decoding has moved to its thread and
    // nothing will skip or seek in it (the client data is the source's).
    void (*source_read_ahead)(void *client_data);
};

inline ravlo_read *ravlo_read_cast(struct ravlo *a) { return reinterpret_cast<ravlo_read *>(a); }

ravlo_read_filter_bidder *__ravlo_read_get_bidder(ravlo_read *);
// What a decoder's public registration does: checks the handle under the
// function's name, takes a fresh bidder slot and sets its two slots; the
// caller adds options, data and name where the decoder has them.
ravlo_read_filter_bidder *__ravlo_read_register_bidder(struct ravlo *, const char *function_name,
                                                       int (*bid)(ravlo_read_filter_bidder *,
                                                                  ravlo_read_filter *),
                                                       int (*init)(ravlo_read_filter *));
int __ravlo_read_register_format(ravlo_read *, void *data, const char *name,
                                 int (*bid)(ravlo_read *),
                                 int (*options)(ravlo_read *, const char *, const char *),
                                 int (*read_header)(ravlo_read *, struct ravlo_entry *),
                                 int (*read_data)(ravlo_read *, const void **, size_t *, int64_t *),
                                 int (*read_data_skip)(ravlo_read *),
                                 int (*cleanup)(ravlo_read *));

// Look-ahead: a pointer to at least `minimum` unconsumed bytes, or none (see
// the reader core for what `available` then holds). Nothing is consumed.
const void *__ravlo_read_ahead(ravlo_read *, size_t minimum, ssize_t *available);
const void *__ravlo_read_filter_ahead(ravlo_read_filter *, size_t minimum, ssize_t *available);
int64_t __ravlo_read_consume(ravlo_read *, int64_t count);
int64_t __ravlo_read_filter_consume(ravlo_read_filter *, int64_t count);
int64_t __ravlo_read_filter_skip(ravlo_read_filter *, int64_t request);
int64_t __ravlo_read_skip_lenient(ravlo_read *, int64_t request);
int64_t __ravlo_read_skip(ravlo_read *, int64_t request);
// True when the format reader sees the client's bytes undecoded and the
// client can seek: only then do positions in the archive mean positions in
// the source.
bool __ravlo_read_can_seek(ravlo_read *);
// Moves to `offset` from the start (SEEK_SET), from here (SEEK_CUR) or from
// the end (SEEK_END) of the archive, dropping the look-ahead unless the
// target lies within it. The new position, or RAVLO_FATAL with the error
// set (the stream can no longer be trusted then).
int64_t __ravlo_read_seek(ravlo_read *, int64_t offset, int whence);
// Moves the decoding stages onto a thread of their own when the handle
// wants one and the chain allows it; stays on this thread otherwise (also
// when no thread can be had). Always RAVLO_OK.
int __ravlo_read_start_decoding_thread(ravlo_read *);
// Stops the thread (if any) and gives the stages back to this thread.
void __ravlo_read_stop_decoding_thread(ravlo_read *);

#endif
