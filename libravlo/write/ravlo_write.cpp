// The write handle: creation, the calling sequence with its state checks, the
// skip-file check, closing and freeing, and option strings for the format
// writer and the compression stage.
#include <cstdlib>
#include <cstring>
#include <new>

#include "libravlo/ravlo_entry.h"
#include "write/ravlo_write_private.h"

namespace {

// Drives a format writer and a compression stage through function slots in the write handle, with
// the archive state deciding which calls are allowed. The state goes from NEW through open to
// HEADER, then alternates between HEADER and DATA for each entry until close sets CLOSED. Bytes
// run from the format writer through __ravlo_write_output to the stage, which passes them to the
// client's write callback. Block size, compression stage and options must be set while the state
// is NEW, since open builds the stage from them. A fatal result from a header, data, end of entry
// or open step parks the handle in FATAL.
constexpr int DEFAULT_BYTES_PER_BLOCK = RAVLO_DEFAULT_BYTES_PER_BLOCK;
constexpr int ZERO_BUFFER_SIZE = 1024;
constexpr int OPTION_BUFFER = 64;

// Keeps the worse of two statuses (status codes grow more negative with
// severity; byte counts never reach here).
int worse(int a, int b) { return a < b ? a : b; }

// Once a format writer or the stage has failed beyond repair the archive
// has a gap, and whatever came after it would only look whole: the handle
// stays fatal, every later header, data or end of entry fails with the
// first error (left in the handle), and only close and free remain.
int keep_fatal(struct ravlo *a, int r)
{
    if (r == RAVLO_FATAL)
        a->state = RAVLO_STATE_FATAL;
    return r;
}

bool is_fatal(const struct ravlo *a) { return a->state == RAVLO_STATE_FATAL; }

// FATAL is included so that the state check lets a failed handle through to the is_fatal test,
// which returns before the stored error is touched.
constexpr unsigned ENTRY_STATES = RAVLO_STATE_HEADER | RAVLO_STATE_DATA | RAVLO_STATE_FATAL;

// Only an entry in DATA has anything to finish, so a call in HEADER state succeeds without
// reaching the format writer.
int _ravlo_write_finish_entry(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, ENTRY_STATES, "ravlo_write_finish_entry");
    if (is_fatal(_a))
        return RAVLO_FATAL;
    ravlo_write *a = ravlo_write_cast(_a);
    int r = RAVLO_OK;
    if (_a->state & RAVLO_STATE_DATA)
        r = a->format_finish_entry != nullptr ? a->format_finish_entry(a) : RAVLO_OK;
    // Set before keep_fatal, which may replace it with FATAL; the other way round a failed entry
    // would reopen the handle for headers.
    _a->state = RAVLO_STATE_HEADER;
    return keep_fatal(_a, r);
}

// Device and inode must both match, as inode numbers are unique only within one device. Zero in
// either stored value turns the check off. The library's own sinks fill in the pair when their
// target is a regular file.
bool is_skip_file(const ravlo_write *a, struct ravlo_entry *entry)
{
    return a->skip_file_dev != 0 && ravlo_entry_dev(entry) == a->skip_file_dev &&
           a->skip_file_ino != 0 && ravlo_entry_ino64(entry) == a->skip_file_ino;
}

int _ravlo_write_header(struct ravlo *_a, struct ravlo_entry *entry)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, ENTRY_STATES, "ravlo_write_header");
    if (is_fatal(_a))
        return RAVLO_FATAL;
    // Cleared before the previous entry is finished, not after, so that a warning raised there can
    // still be read along with this call's result.
    ravlo_clear_error(_a);
    ravlo_write *a = ravlo_write_cast(_a);

    int r1 = ravlo_write_finish_entry(_a);
    // A warning from the previous entry is carried on and merged into the final result; anything
    // worse stops here, before the new header is written.
    if (r1 < RAVLO_OK && r1 != RAVLO_WARN)
        return r1;

    // This refusal leaves the state at HEADER, so the caller can go straight on with the next
    // entry but may not send data for this one.
    if (is_skip_file(a, entry))
        return ravlo_fail(_a, RAVLO_FAILED, 0, "Can't add archive to itself");

    if (a->format_write_header == nullptr)
        return keep_fatal(_a, ravlo_fail(_a, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                                         "Format must be set before you can write to an "
                                         "archive."));
    // A stage that never opened has nothing to write through; refusing here
    // keeps a failed open from turning into a crash on the first header.
    if (a->compressor.write == nullptr)
        return keep_fatal(_a, ravlo_fail(_a, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                                         "No write callback is registered?  "
                                         "This is probably an internal programming error."));

    int r2 = a->format_write_header(a, entry);
    _a->state = RAVLO_STATE_DATA;
    // With r1 a warning and r2 RAVLO_OK the caller still gets the warning. A fatal r2 overrides
    // the DATA state just set.
    return keep_fatal(_a, worse(r1, r2));
}

ssize_t _ravlo_write_data(struct ravlo *_a, const void *bytes, size_t length)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_DATA | RAVLO_STATE_FATAL,
                        "ravlo_write_data");
    if (is_fatal(_a))
        return RAVLO_FATAL;
    ravlo_clear_error(_a);
    ravlo_write *a = ravlo_write_cast(_a);
    // A format without a data writer takes no bytes, which is reported as a count of zero and not
    // as an error.
    if (a->format_write_data == nullptr)
        return 0;
    // The result is either a count of accepted bytes, possibly less than length, or a negative
    // status; only RAVLO_FATAL changes the state.
    ssize_t n = a->format_write_data(a, bytes, length);
    if (n == RAVLO_FATAL)
        keep_fatal(_a, RAVLO_FATAL);
    return n;
}

// The order matters: the format's closing bytes go through the stage, so the stage finishes after
// the format, and finishing the stage may send a last block to the client, so the closer runs
// last. Later steps run even when earlier ones fail, because they also release memory, and the
// worst status is returned.
int _ravlo_write_close(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_close");
    ravlo_write *a = ravlo_write_cast(_a);
    int r = RAVLO_OK;

    // A fatal handle is only released: no end-of-archive marker goes after
    // the gap, and the result is the first error, whatever the clean-up says.
    const bool fatal = is_fatal(_a);
    // The text is copied because the clean-up steps below may set errors of their own on the same
    // handle.
    ravlo_string_owner first_error;
    const int first_errno = _a->error_number;
    if (fatal)
        ravlo_string_set_text(first_error.get(), _a->error != nullptr ? _a->error : "");

    if (!fatal && (_a->state & RAVLO_STATE_DATA) && a->format_finish_entry != nullptr)
        r = a->format_finish_entry(a);
    if (!fatal && a->format_finish != nullptr)
        r = worse(r, a->format_finish(a));
    if (a->format_destroy != nullptr)
        r = worse(r, a->format_destroy(a));
    a->format_destroy = nullptr;
    if (a->compressor.finish != nullptr)
        r = worse(r, a->compressor.finish(a));
    if (a->client_closer != nullptr)
        r = worse(r, a->client_closer(_a, a->client_data));
    // The library's sinks delete their client data in the closer, so a second call would free it
    // twice.
    a->client_closer = nullptr;

    _a->state = RAVLO_STATE_CLOSED;
    if (fatal) {
        ravlo_clear_error(_a);
        // The saved text is passed as an argument, not as the format, so a percent sign in it
        // (from a file name, say) is printed as it stands.
        return ravlo_fail(_a, RAVLO_FATAL, first_errno, "%s", first_error.c_str());
    }
    return r;
}

// Closes first if that has not been done, then frees the handle, so the pointer is invalid
// afterwards whatever the result. The stage's configuration outlives close and is released here.
int _ravlo_write_finish(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_finish");
    ravlo_write *a = ravlo_write_cast(_a);
    int r = RAVLO_OK;
    if (_a->state != RAVLO_STATE_CLOSED)
        r = _ravlo_write_close(_a);
    if (a->compressor.free_config != nullptr)
        a->compressor.free_config(a);
    free(a->zero_buffer);
    __ravlo_string_free(&_a->error_text);
    _a->magic = 0;
    delete a;
    return r;
}

const ravlo_vtable write_vtable = {
    _ravlo_write_close,        _ravlo_write_finish, _ravlo_write_header,
    _ravlo_write_finish_entry, _ravlo_write_data,   nullptr,
};

// Runs the tokenizer over `text` for `module`, handing each option to
// `handler`. Returns RAVLO_FATAL from the handler at once; otherwise counts
// rejected keys in `*rejected` and reports a syntax error in `*malformed`.
template <typename Handler>
int feed_options(ravlo_write *a, const char *text, const char *module, Handler handler,
                 bool *rejected, bool *malformed)
{
    char key[OPTION_BUFFER], value[OPTION_BUFFER];
    const char *p = text;
    for (;;) {
        // A negative result means a syntax error, zero the end of the text, and a positive one the
        // number of characters to step over.
        int used = __ravlo_parse_options(p, module, OPTION_BUFFER, key, OPTION_BUFFER, value);
        if (used < 0) {
            *malformed = true;
            // Options before the bad spot have already been handed over and stay in effect.
            return RAVLO_OK;
        }
        if (used == 0)
            return RAVLO_OK;
        p += used;
        // An empty value reaches the handler as a null pointer, so handlers must be ready for one.
        int r = handler(key, value[0] == '\0' ? nullptr : value);
        if (r == RAVLO_FATAL)
            return r;
        // A rejected key does not end the loop; the options after it are still tried.
        if (r < RAVLO_OK) {
            ravlo_set_error(&a->archive, RAVLO_ERRNO_MISC, "Unsupported option ``%s''", key);
            *rejected = true;
        }
    }
}

} // namespace

int __ravlo_write_nulls(ravlo_write *a, size_t length)
{
    // The shared zero buffer is sent repeatedly: with 1024 bytes in it, a length of 2500 goes out
    // as 1024, 1024 and 452. A length of zero writes nothing.
    while (length > 0) {
        size_t piece = length < static_cast<size_t>(a->zero_buffer_size)
                           ? length
                           : static_cast<size_t>(a->zero_buffer_size);
        int r = __ravlo_write_output(a, a->zero_buffer, piece);
        if (r != RAVLO_OK)
            return r;
        length -= piece;
    }
    return RAVLO_OK;
}

ssize_t __ravlo_write_entry_data(ravlo_write *a, int64_t *data_remaining, const void *bytes,
                                 size_t length)
{
    if (*data_remaining <= 0)
        return 0;
    // The remaining count is positive here, so the unsigned comparison is exact. With 10 bytes
    // remaining and 25 offered, 10 are written and returned, and the next call returns 0.
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(*data_remaining))
        length = static_cast<size_t>(*data_remaining);
    int r = __ravlo_write_output(a, bytes, length);
    *data_remaining -= static_cast<int64_t>(length);
    if (r != RAVLO_OK)
        return r;
    return static_cast<ssize_t>(length);
}

int __ravlo_write_entry_fill(ravlo_write *a, int64_t *data_remaining, int64_t *pad_remaining)
{
    // With 100 data bytes and 412 padding bytes outstanding, 512 zeros are written. Both counts
    // are cleared before writing, so a repeated call adds nothing. The sum must not be negative,
    // as it is converted to size_t.
    int64_t owed = *data_remaining + *pad_remaining;
    *data_remaining = 0;
    *pad_remaining = 0;
    return __ravlo_write_nulls(a, static_cast<size_t>(owed));
}

extern "C" {

struct ravlo *ravlo_write_new(void)
{
    ravlo_write *a = new (std::nothrow) ravlo_write{};
    if (a == nullptr)
        return nullptr;
    a->archive.magic = RAVLO_WRITE_MAGIC;
    a->archive.state = RAVLO_STATE_NEW;
    a->archive.vtable = &write_vtable;
    a->bytes_per_block = DEFAULT_BYTES_PER_BLOCK;
    // Negative means undecided: the library's sinks then choose 1 for a regular file or 0 for a
    // whole last block when they open.
    a->bytes_in_last_block = -1;
    a->zero_buffer_size = ZERO_BUFFER_SIZE;
    a->zero_buffer = static_cast<unsigned char *>(calloc(1, ZERO_BUFFER_SIZE));
    if (a->zero_buffer == nullptr) {
        delete a;
        return nullptr;
    }
    // Needs the magic and the NEW state set above, because it checks both.
    ravlo_write_set_compression_none(&a->archive);
    return &a->archive;
}

int ravlo_write_set_bytes_per_block(struct ravlo *_a, int bytes_per_block)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW, "ravlo_write_set_bytes_per_block");
    // A negative block size would make the blocking stage allocate a
    // nonsensical buffer; there is no meaning for it but "no blocking".
    if (bytes_per_block < 0)
        return ravlo_fail(_a, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER, "Invalid block size %d",
                          bytes_per_block);
    ravlo_write_cast(_a)->bytes_per_block = bytes_per_block;
    return RAVLO_OK;
}

int ravlo_write_get_bytes_per_block(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_get_bytes_per_block");
    return ravlo_write_cast(_a)->bytes_per_block;
}

// Allowed in any state because sinks call it from their open callback, when the state is already
// HEADER. A positive value is the unit the last block is rounded up to: with 10240-byte blocks and
// a unit of 512, a remainder of 700 bytes becomes 1024. Otherwise the pass-through stage fills the
// whole block.
int ravlo_write_set_bytes_in_last_block(struct ravlo *_a, int bytes_in_last_block)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_write_set_bytes_in_last_block");
    ravlo_write_cast(_a)->bytes_in_last_block = bytes_in_last_block;
    return RAVLO_OK;
}

int ravlo_write_get_bytes_in_last_block(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_write_get_bytes_in_last_block");
    return ravlo_write_cast(_a)->bytes_in_last_block;
}

int ravlo_write_set_skip_file(struct ravlo *_a, dev_t device, int64_t inode)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_skip_file");
    ravlo_write *a = ravlo_write_cast(_a);
    a->skip_file_dev = device;
    a->skip_file_ino = inode;
    return RAVLO_OK;
}

// The callbacks are stored before init runs, since the stage's init calls the opener. If init
// fails the closer stays set, so the handle must still be closed or freed to release the client
// data.
int ravlo_write_open(struct ravlo *_a, void *client_data, ravlo_open_callback *opener,
                     ravlo_write_callback *writer, ravlo_close_callback *closer)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW, "ravlo_write_open");
    ravlo_clear_error(_a);
    ravlo_write *a = ravlo_write_cast(_a);
    _a->state = RAVLO_STATE_HEADER;
    a->client_data = client_data;
    a->client_opener = opener;
    a->client_writer = writer;
    a->client_closer = closer;
    if (a->compressor.init == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER, "No compression stage is set");
    a->compressor.may_move = false;
    int r = a->compressor.init(a);
    // Only a stage that init has fully set up may be moved to a thread.
    if (r == RAVLO_OK)
        __ravlo_write_start_compression_thread(a);
    return keep_fatal(_a, r);
}

int ravlo_write_set_compression_thread(struct ravlo *_a, int enabled)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compression_thread");
    // Only records the choice; the thread is started in ravlo_write_open.
    ravlo_write_cast(_a)->compression_thread_setting =
        enabled ? stage_thread_choice::on : stage_thread_choice::off;
    return RAVLO_OK;
}

int ravlo_write_set_format_options(struct ravlo *_a, const char *text)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW, "ravlo_write_set_format_options");
    if (text == nullptr || *text == '\0')
        return RAVLO_OK;
    ravlo_clear_error(_a);
    ravlo_write *a = ravlo_write_cast(_a);
    // Without an option handler the text is accepted and has no effect, so the format must be
    // chosen first.
    if (a->format_options == nullptr)
        return RAVLO_OK;
    bool rejected = false, malformed = false;
    int r = feed_options(
        a, text, a->format_module_name,
        [a](const char *k, const char *v) { return a->format_options(a, k, v); }, &rejected,
        &malformed);
    if (r == RAVLO_FATAL)
        return r;
    if (malformed)
        return ravlo_fail(_a, RAVLO_WARN, RAVLO_ERRNO_MISC, "Malformed options string.");
    return rejected ? RAVLO_WARN : RAVLO_OK;
}

int ravlo_write_set_compressor_options(struct ravlo *_a, const char *text)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_NEW,
                        "ravlo_write_set_compressor_options");
    if (text == nullptr || *text == '\0')
        return RAVLO_OK;
    ravlo_clear_error(_a);
    ravlo_write *a = ravlo_write_cast(_a);
    // Unlike the format side, a stage without options answers with a warning, which
    // ravlo_write_set_options relies on.
    if (a->compressor.options == nullptr)
        return ravlo_fail(_a, RAVLO_WARN, RAVLO_ERRNO_MISC, "Unsupported option ``%s''", text);
    bool rejected = false, malformed = false;
    int r = feed_options(
        a, text, _a->compression_name,
        [a](const char *k, const char *v) { return a->compressor.options(a, k, v); }, &rejected,
        &malformed);
    if (r == RAVLO_FATAL)
        return r;
    if (malformed)
        return ravlo_fail(_a, RAVLO_WARN, RAVLO_ERRNO_MISC, "Illegal format options.");
    return rejected ? RAVLO_WARN : RAVLO_OK;
}

int ravlo_write_set_options(struct ravlo *_a, const char *text)
{
    int r1 = ravlo_write_set_format_options(_a, text);
    if (r1 < RAVLO_WARN)
        return r1;
    int r2 = ravlo_write_set_compressor_options(_a, text);
    if (r2 < RAVLO_WARN)
        return r2;
    // Both sides see the same text, so a warning from just one is taken to mean that the other
    // knew the option. With the pass-through stage r2 is a warning for non-empty text, and the
    // format's answer decides.
    return (r1 == RAVLO_WARN && r2 == RAVLO_WARN) ? RAVLO_WARN : RAVLO_OK;
}

} // extern "C"
