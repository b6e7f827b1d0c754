// uudecode in the read chain: a bidder that finds a "begin" or
// "begin-base64" line and checks the line after it, and a stage that
// decodes the uuencoded or base64 body of every begin/end block in the text.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "core/ravlo_owners.h"
#include "core/ravlo_uu_codec.h"
#include "read/filters/ravlo_read_filter_deferred.h"
#include "read/ravlo_read_private.h"

namespace {

constexpr size_t UU_OUTPUT_SIZE = 65536;
constexpr size_t UU_LINE_BUFFER_SIZE = 1024;
// No encoder writes lines anywhere near this long; a longer one in the
// body is damage (or a bomb), and holding it would be an unbounded
// allocation. Before the first begin line such a line is just skipped.
constexpr size_t UU_MAX_LINE = size_t{1} << 20;
// How far the bidder looks for a begin line: text before it (a mail, a
// note) is allowed, but not a whole text file's worth.
constexpr size_t UU_BID_WINDOW = size_t{1} << 20;

// ---- Character tables ---------------------------------------------------------

enum : unsigned char { NOT_TEXT = 0, PRINTABLE = 1, NEWLINE = 10, RETURN = 13 };

constexpr std::array<unsigned char, 256> make_ascii()
{
    std::array<unsigned char, 256> t{};
    for (int c = 0x20; c <= 0x7E; c++)
        t[c] = PRINTABLE;
    t['\n'] = NEWLINE;
    t['\r'] = RETURN;
    return t;
}

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<bool, 256> make_base64()
{
    std::array<bool, 256> t{};
    for (char c : BASE64_ALPHABET)
        t[static_cast<unsigned char>(c)] = true;
    t['='] = true;
    return t;
}

constexpr std::array<int, 128> make_base64num()
{
    std::array<int, 128> t{};
    for (size_t i = 0; i < BASE64_ALPHABET.size(); i++)
        t[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<int>(i);
    return t;
}

constexpr auto ascii = make_ascii();
constexpr auto base64 = make_base64();
constexpr auto base64num = make_base64num();

// ---- Lines --------------------------------------------------------------------

struct line_scan {
    bool text = true;      // false: a byte outside the text table
    bool complete = false; // a line end was found
    size_t length = 0;     // of the line with its line end (or of all the bytes)
    size_t newline = 0;    // bytes of the line end: 0, 1 or 2
};

// Finds the end of the line at the start of `p`. A carriage return ends a
// line by itself, unless a newline follows it; at the end of bytes that are
// not the end of the input it cannot be told yet, so the line counts as
// not complete.
line_scan get_line(const unsigned char *p, size_t avail, bool end_of_input)
{
    line_scan s;
    for (size_t i = 0; i < avail; i++) {
        switch (ascii[p[i]]) {
        case NOT_TEXT: s.text = false; s.length = i; return s;
        case NEWLINE:
            s.complete = true;
            s.length = i + 1;
            s.newline = 1;
            return s;
        case RETURN:
            if (i + 1 == avail && !end_of_input) {
                s.length = avail;
                return s;
            }
            s.complete = true;
            s.newline = i + 1 < avail && p[i + 1] == '\n' ? 2 : 1;
            s.length = i + s.newline;
            return s;
        default: break;
        }
    }
    s.length = avail;
    return s;
}

enum class begin_kind { none, uuencoded, base64 };

bool octal_mode_and_space(std::string_view after_keyword)
{
    return after_keyword.size() >= 4 && after_keyword[0] >= '0' && after_keyword[0] <= '7' &&
           after_keyword[1] >= '0' && after_keyword[1] <= '7' && after_keyword[2] >= '0' &&
           after_keyword[2] <= '7' && after_keyword[3] == ' ';
}

// "begin" or "begin-base64", a space, three octal digits, a space and at
// least one character of the name (the line without its line end).
begin_kind begin_line(std::string_view line)
{
    constexpr std::string_view UU = "begin ", B64 = "begin-base64 ";
    if (line.size() >= UU.size() + 5 && line.substr(0, UU.size()) == UU &&
        octal_mode_and_space(line.substr(UU.size())))
        return begin_kind::uuencoded;
    if (line.size() >= B64.size() + 5 && line.substr(0, B64.size()) == B64 &&
        octal_mode_and_space(line.substr(B64.size())))
        return begin_kind::base64;
    return begin_kind::none;
}

std::string_view as_view(const unsigned char *p, size_t n)
{
    return {reinterpret_cast<const char *>(p), n};
}

// ---- The bid ------------------------------------------------------------------

// The bidder's view of the upstream: what it has looked at so far, grown
// on demand up to the window.
struct bid_cursor {
    ravlo_read_filter *upstream;
    const unsigned char *p = nullptr;
    size_t avail = 0;
    size_t pos = 0;
    bool at_end = false; // avail is all there is (or all the window allows)

    // At least `needed` bytes in view, if there are that many. First what
    // is at hand, then twice as much each time: the bid reads no further
    // than it must (a source may fail past the data a reader needs).
    bool fetch(size_t needed)
    {
        while (avail < needed && !at_end) {
            size_t want = avail == 0 ? 1
                                     : std::min(UU_BID_WINDOW,
                                                std::max({needed, avail * 2, size_t{4096}}));
            ssize_t got = 0;
            const void *q = __ravlo_read_filter_ahead(upstream, want, &got);
            if (q == nullptr && got >= 0) {
                // Fewer bytes are left than asked for: all of them.
                q = __ravlo_read_filter_ahead(upstream, 1, &got);
                at_end = true;
            }
            if (q == nullptr) {
                // A failed source: what was in view may have moved.
                p = nullptr;
                avail = pos = 0;
                at_end = true;
                return false;
            }
            p = static_cast<const unsigned char *>(q);
            avail = static_cast<size_t>(got);
            if (want >= UU_BID_WINDOW)
                at_end = true;
        }
        return avail >= needed;
    }

    // The next line, grown until its end is in view (bid_get_line).
    line_scan next_line()
    {
        if (!fetch(pos + 1))
            return line_scan{};
        for (;;) {
            line_scan s = get_line(p + pos, avail - pos, at_end);
            if (!s.text || s.complete || at_end)
                return s;
            if (!fetch(avail + 160) && p == nullptr)
                return s;
        }
    }
};

int uudecode_bidder_bid(ravlo_read_filter_bidder *, ravlo_read_filter *upstream)
{
    bid_cursor c{upstream};
    int bonus = 20; // while the begin line is the first line
    begin_kind kind = begin_kind::none;
    for (;;) {
        line_scan s = c.next_line();
        if (!s.text || !s.complete)
            return 0;
        kind = begin_line(as_view(c.p + c.pos, s.length - s.newline));
        c.pos += s.length;
        if (kind != begin_kind::none)
            break;
        bonus = 0;
    }

    if (!c.fetch(c.pos + 1))
        return 0;
    line_scan s = c.next_line();
    if (!s.text || !s.complete)
        return 0;
    const unsigned char *b = c.p + c.pos;
    size_t chars = s.length - s.newline;
    c.pos += s.length;

    if (kind == begin_kind::uuencoded) {
        if (chars == 0 || !ravlo_uu::is_line_char(b[0]))
            return 0;
        size_t n = ravlo_uu::decode_value(b[0]);
        if (n > ravlo_uu::LINE_BYTES)
            return 0;
        size_t needed = ravlo_uu::needed_chars(n);
        if (needed > chars - 1)
            return 0;
        for (size_t i = 1; i <= needed; i++)
            if (!ravlo_uu::is_line_char(b[i]))
                return 0;
        // One more character may follow: a check character, or filler.
        if (chars > needed + 1 && !ravlo_uu::is_line_char(b[needed + 1]) &&
            !(b[needed + 1] >= 'a' && b[needed + 1] <= 'z'))
            return 0;
        if (c.fetch(c.pos + 1) && ravlo_uu::is_line_char(c.p[c.pos]))
            return 30 + bonus;
        return 0;
    }

    for (size_t i = 0; i < chars; i++)
        if (!base64[b[i]])
            return 0;
    c.fetch(c.pos + 6);
    std::string_view rest = as_view(c.p + c.pos, c.avail - c.pos);
    if (rest.substr(0, 5) == "====\n" || rest.substr(0, 6) == "====\r\n")
        return 40 + bonus;
    if (!rest.empty() && base64[static_cast<unsigned char>(rest[0])])
        return 30 + bonus;
    return 0;
}

// ---- The stage ----------------------------------------------------------------

enum uu_phase { LOOKING_FOR_BEGIN = 0, UUENCODED_BODY = 1, EXPECTING_END = 2, BASE64_BODY = 3 };

struct uudecode_state {
    int64_t bytes_out = 0;
    malloc_ptr<unsigned char[]> line_buffer; // a line not yet ended in the input
    size_t line_bytes = 0;
    size_t line_buffer_size = 0;
    bool held_return = false; // the held bytes end with a return
    bool discarding = false;  // inside an overlong line before a begin line
    malloc_ptr<unsigned char[]> output_buffer;
    size_t output_size = 0;
    int phase = LOOKING_FOR_BEGIN;
    bool finished = false;
    deferred_failure failure;
};

uudecode_state *state_of(ravlo_read_filter *self)
{
    return static_cast<uudecode_state *>(self->data);
}
struct ravlo *handle_of(ravlo_read_filter *self) { return &self->archive->archive; }

int bad_data(ravlo_read_filter *self)
{
    return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_MISC,
                      "Insufficient compressed data");
}

int no_memory(ravlo_read_filter *self)
{
    return ravlo_fail(handle_of(self), RAVLO_FATAL, ENOMEM, "Can't allocate data for uudecode");
}

// Grows `buffer` (keeping its first `keep` bytes) to hold `size` bytes.
bool grow(malloc_ptr<unsigned char[]> &buffer, size_t *buffer_size, size_t keep, size_t size)
{
    if (size <= *buffer_size)
        return true;
    size_t grown = std::max(*buffer_size, size_t{1});
    while (grown < size) {
        if (grown > SIZE_MAX / 2)
            return false;
        grown *= 2;
    }
    malloc_ptr<unsigned char[]> p = malloc_array<unsigned char>(grown);
    if (p == nullptr)
        return false;
    if (keep > 0)
        memcpy(p.get(), buffer.get(), keep);
    buffer = std::move(p);
    *buffer_size = grown;
    return true;
}

int ensure_in_buff_size(ravlo_read_filter *self, size_t size)
{
    uudecode_state *state = state_of(self);
    if (!grow(state->line_buffer, &state->line_buffer_size, state->line_bytes, size))
        return no_memory(self);
    return RAVLO_OK;
}

int line_too_long(ravlo_read_filter *self)
{
    return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_FILE_FORMAT,
                      "Line too long in uuencoded data (more than %ju bytes)",
                      static_cast<uintmax_t>(UU_MAX_LINE));
}

// One line of a uuencoded body into `out`: its length character, then
// groups of 4 characters for 3 bytes each.
int decode_uu_line(ravlo_read_filter *self, const unsigned char *b, size_t chars,
                   unsigned char *out, size_t *produced)
{
    if (!ravlo_uu::decode_line(b, chars, out, produced))
        return bad_data(self);
    // The line of length 0 comes before "end".
    if (ravlo_uu::decode_value(b[0]) == 0)
        state_of(self)->phase = EXPECTING_END;
    return RAVLO_OK;
}

// One line of a base64 body: groups of 4 characters for 3 bytes, a short
// group at the end for what it holds; "=" ends the line's data.
int decode_base64_line(ravlo_read_filter *self, const unsigned char *b, size_t chars,
                       unsigned char *out, size_t *produced)
{
    uudecode_state *state = state_of(self);
    if (chars >= 3 && memcmp(b, "===", 3) == 0) {
        state->phase = LOOKING_FOR_BEGIN;
        return RAVLO_OK;
    }
    unsigned char *o = out;
    unsigned value = 0;
    int held = 0;
    for (size_t i = 0; i < chars && b[i] != '='; i++) {
        if (!base64[b[i]])
            return bad_data(self);
        value = value << 6 | static_cast<unsigned>(base64num[b[i]]);
        if (++held == 4) {
            *o++ = static_cast<unsigned char>(value >> 16);
            *o++ = static_cast<unsigned char>(value >> 8);
            *o++ = static_cast<unsigned char>(value);
            value = 0;
            held = 0;
        }
    }
    if (held >= 2)
        *o++ = static_cast<unsigned char>(value >> (6 * held - 8));
    if (held == 3)
        *o++ = static_cast<unsigned char>(value >> 2);
    *produced = static_cast<size_t>(o - out);
    return RAVLO_OK;
}

// Decodes one line (`chars` without its line end) at `used` in the output.
int decode_line(ravlo_read_filter *self, const unsigned char *b, size_t chars, size_t *used)
{
    uudecode_state *state = state_of(self);
    unsigned char *out = state->output_buffer.get() + *used;
    size_t produced = 0;
    int r = RAVLO_OK;
    switch (state->phase) {
    case LOOKING_FOR_BEGIN:
        switch (begin_line(as_view(b, chars))) {
        case begin_kind::uuencoded: state->phase = UUENCODED_BODY; break;
        case begin_kind::base64: state->phase = BASE64_BODY; break;
        case begin_kind::none: break;
        }
        break;
    case UUENCODED_BODY: r = decode_uu_line(self, b, chars, out, &produced); break;
    case EXPECTING_END:
        if (as_view(b, chars) != "end")
            return bad_data(self);
        state->phase = LOOKING_FOR_BEGIN;
        break;
    case BASE64_BODY: r = decode_base64_line(self, b, chars, out, &produced); break;
    }
    *used += produced;
    return r;
}

// No line decodes to more bytes than it has characters. A line that does
// not fit behind what the block holds waits for the next call; one that
// does not fit an empty block gets a block of its size.
enum class room { fits, later, failed };

room make_room(ravlo_read_filter *self, size_t used, size_t line_length)
{
    uudecode_state *state = state_of(self);
    if (used + line_length <= state->output_size)
        return room::fits;
    if (used > 0)
        return room::later;
    if (!grow(state->output_buffer, &state->output_size, 0, line_length)) {
        no_memory(self);
        return room::failed;
    }
    return room::fits;
}

// A line longer than any encoder writes: before a begin line it is
// dropped as it comes in; in a body it is an error.
int overlong_line(ravlo_read_filter *self)
{
    uudecode_state *state = state_of(self);
    if (state->phase != LOOKING_FOR_BEGIN)
        return line_too_long(self);
    state->discarding = true;
    state->line_bytes = 0;
    return RAVLO_OK;
}

// Appends `n` bytes to the held line.
int hold(ravlo_read_filter *self, const unsigned char *p, size_t n)
{
    uudecode_state *state = state_of(self);
    if (n == 0)
        return RAVLO_OK;
    state->held_return = p[n - 1] == '\r';
    if (state->discarding)
        return RAVLO_OK;
    if (state->line_bytes + n > UU_MAX_LINE)
        return overlong_line(self);
    if (ensure_in_buff_size(self, state->line_bytes + n) != RAVLO_OK)
        return RAVLO_FATAL;
    memcpy(state->line_buffer.get() + state->line_bytes, p, n);
    state->line_bytes += n;
    return RAVLO_OK;
}

// Finishes the held line with the bytes at `p` and decodes it (or drops
// it, if it was overlong). `*taken` is how many bytes of `p` that used;
// `*later` says the line does not fit in the block and waits, untouched,
// for the next call.
int finish_held_line(ravlo_read_filter *self, const unsigned char *p, size_t avail,
                     bool end_of_input, size_t *used, size_t *taken, bool *later)
{
    uudecode_state *state = state_of(self);
    *taken = 0;
    *later = false;
    size_t chars = 0; // of `p`, before the line end
    if (state->held_return) {
        // A return ended the held bytes; a newline right after it is part
        // of the same line end.
        *taken = avail > 0 && p[0] == '\n' ? 1 : 0;
    } else {
        line_scan s = get_line(p, avail, end_of_input);
        if (!s.text)
            return bad_data(self);
        if (!s.complete && !end_of_input) {
            *taken = avail;
            return hold(self, p, avail);
        }
        chars = s.length - s.newline;
        *taken = s.length;
    }
    const bool dropped = state->discarding;
    const size_t held = dropped ? 0 : state->line_bytes - (state->held_return ? 1 : 0);
    if (!dropped && held + chars > UU_MAX_LINE && overlong_line(self) != RAVLO_OK)
        return RAVLO_FATAL;
    if (state->discarding) {
        // The end of a line too long to keep, before any begin line.
        state->discarding = false;
        state->held_return = false;
        state->line_bytes = 0;
        return RAVLO_OK;
    }
    switch (make_room(self, *used, held + chars)) {
    case room::later:
        *taken = 0;
        *later = true;
        return RAVLO_OK;
    case room::failed: return RAVLO_FATAL;
    case room::fits: break;
    }
    if (hold(self, p, chars) != RAVLO_OK)
        return RAVLO_FATAL;
    state->line_bytes = 0;
    state->held_return = false;
    return decode_line(self, state->line_buffer.get(), held + chars, used);
}

int end_of_text(ravlo_read_filter *self)
{
    uudecode_state *state = state_of(self);
    state->finished = true;
    if (state->phase == LOOKING_FOR_BEGIN)
        return RAVLO_OK;
    return ravlo_fail(handle_of(self), RAVLO_FATAL, RAVLO_ERRNO_FILE_FORMAT,
                      "Truncated uuencoded data: no end line");
}

// Decodes whole lines into the output block until it is full or a line
// would not fit; lines cut by the end of a look-ahead are held and
// finished from the next one.
int uudecode_fill(ravlo_read_filter *self, size_t &used)
{
    uudecode_state *state = state_of(self);
    for (;;) {
        ssize_t got = 0;
        const auto *p = static_cast<const unsigned char *>(
            __ravlo_read_filter_ahead(self->upstream, 1, &got));
        if (p == nullptr) {
            if (got < 0)
                return RAVLO_FATAL;
            if (state->line_bytes > 0 || state->discarding) {
                // A last line without a line end.
                size_t taken = 0;
                bool later = false;
                if (finish_held_line(self, nullptr, 0, true, &used, &taken, &later) != RAVLO_OK)
                    return RAVLO_FATAL;
                if (later)
                    return RAVLO_OK;
            }
            return end_of_text(self);
        }
        const size_t avail = static_cast<size_t>(got);
        size_t off = 0;
        if (state->line_bytes > 0 || state->discarding) {
            bool later = false;
            int r = finish_held_line(self, p, avail, false, &used, &off, &later);
            __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(off));
            if (r != RAVLO_OK)
                return RAVLO_FATAL;
            if (later)
                return RAVLO_OK; // the block is full
            continue;
        }

        int r = RAVLO_OK;
        bool full = false;
        while (off < avail) {
            line_scan s = get_line(p + off, avail - off, false);
            if (!s.text) {
                r = bad_data(self);
                break;
            }
            if (!s.complete)
                break;
            if (s.length - s.newline > UU_MAX_LINE) {
                if (state->phase != LOOKING_FOR_BEGIN) {
                    r = line_too_long(self);
                    break;
                }
                off += s.length;
                continue;
            }
            room fit = make_room(self, used, s.length - s.newline);
            if (fit == room::failed) {
                r = RAVLO_FATAL;
                break;
            }
            if (fit == room::later) {
                full = true;
                break;
            }
            r = decode_line(self, p + off, s.length - s.newline, &used);
            if (r != RAVLO_OK)
                break;
            off += s.length;
        }
        if (r == RAVLO_OK && !full && off < avail) {
            r = hold(self, p + off, avail - off);
            if (r == RAVLO_OK)
                off = avail;
        }
        __ravlo_read_filter_consume(self->upstream, static_cast<int64_t>(off));
        if (r != RAVLO_OK)
            return RAVLO_FATAL;
        // Returning nothing would end the stream: read on until a line
        // yields bytes or the input ends.
        if (full || used > 0)
            return RAVLO_OK;
    }
}

ssize_t uudecode_filter_read(ravlo_read_filter *self, const void **buffer)
{
    uudecode_state *state = state_of(self);
    *buffer = nullptr;
    if (state->failure.pending())
        return state->failure.release(handle_of(self));
    if (state->finished)
        return 0;
    size_t used = 0;
    int status = uudecode_fill(self, used);
    state->bytes_out += static_cast<int64_t>(used);
    if (used > 0)
        *buffer = state->output_buffer.get();
    return state->failure.result(handle_of(self), status, used);
}

int uudecode_filter_close(ravlo_read_filter *self)
{
    delete state_of(self);
    self->data = nullptr;
    return RAVLO_OK;
}

int uudecode_bidder_init(ravlo_read_filter *self)
{
    self->code = RAVLO_COMPRESSION_UU;
    self->name = "uu";
    uudecode_state *state = new (std::nothrow) uudecode_state;
    if (state == nullptr)
        return no_memory(self);
    state->output_buffer = malloc_array<unsigned char>(UU_OUTPUT_SIZE);
    state->line_buffer = malloc_array<unsigned char>(UU_LINE_BUFFER_SIZE);
    if (state->output_buffer == nullptr || state->line_buffer == nullptr) {
        delete state;
        return no_memory(self);
    }
    state->output_size = UU_OUTPUT_SIZE;
    state->line_buffer_size = UU_LINE_BUFFER_SIZE;
    self->data = state;
    self->read = uudecode_filter_read;
    self->skip = nullptr;
    self->close = uudecode_filter_close;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_compression_uu(struct ravlo *_a)
{
    __ravlo_read_register_bidder(_a, "ravlo_read_support_compression_uu", uudecode_bidder_bid, uudecode_bidder_init);
    return RAVLO_OK;
}
