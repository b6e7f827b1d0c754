// Reads a list of names, one a line or NUL-terminated, from a file or from
// standard input. Entries are handed out in place from a buffer that grows
// by doubling, so a line of any length is returned whole.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libravlo_fe/ravfe.h"

namespace {

constexpr size_t initial_buffer_size = 8192;

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Free bytes after data_end, keeping one in reserve for the NUL that ends
// a last entry that had no terminator.
size_t free_space(const struct ravfe_line_reader *lr)
{
    return lr->buffer_size - 1 - static_cast<size_t>(lr->data_end - lr->buffer);
}

void make_room(struct ravfe_line_reader *lr)
{
    if (lr->line_begin > lr->buffer) {
        size_t keep = static_cast<size_t>(lr->data_end - lr->line_begin);
        size_t scanned = static_cast<size_t>(lr->scan - lr->line_begin);
        std::memmove(lr->buffer, lr->line_begin, keep);
        lr->line_begin = lr->buffer;
        lr->data_end = lr->buffer + keep;
        lr->scan = lr->buffer + scanned;
        return;
    }
    size_t new_size = lr->buffer_size * 2;
    char *grown = new_size > lr->buffer_size
                      ? static_cast<char *>(std::realloc(lr->buffer, new_size))
                      : nullptr;
    if (grown == nullptr)
        ravfe_errc(1, ENOMEM, "Line too long in %s", lr->path);
    lr->data_end = grown + (lr->data_end - lr->buffer);
    lr->scan = grown + (lr->scan - lr->buffer);
    lr->line_begin = grown;
    lr->buffer = grown;
    lr->buffer_size = new_size;
}

void finish_stream(struct ravfe_line_reader *lr)
{
    if (lr->stream != stdin)
        std::fclose(lr->stream);
    lr->stream = nullptr;
}

// Reads what is available into the free space. A signal that arrives in the
// middle of a read from a pipe (a progress request) is not an error.
void fill(struct ravfe_line_reader *lr)
{
    if (free_space(lr) == 0)
        make_room(lr);
    for (;;) {
        size_t got = std::fread(lr->data_end, 1, free_space(lr), lr->stream);
        lr->data_end += got;
        if (std::ferror(lr->stream)) {
            if (errno == EINTR) {
                std::clearerr(lr->stream);
                if (got == 0)
                    continue;
                return;
            }
            ravfe_errc(1, errno, "Can't read %s", lr->path);
        }
        if (std::feof(lr->stream))
            finish_stream(lr);
        return;
    }
}

// Looks for the end of the next entry among the bytes already read.
const char *scan_entry(struct ravfe_line_reader *lr)
{
    while (lr->scan < lr->data_end) {
        char *p = lr->scan;
        if (lr->nul_separated) {
            if (*p == '\0') {
                const char *entry = lr->line_begin;
                lr->line_begin = lr->scan = p + 1;
                return entry;
            }
        } else if (is_line_end(*p)) {
            *p = '\0';
            const char *entry = lr->line_begin;
            lr->line_begin = lr->scan = p + 1;
            if (p != entry) // blank lines, and the LF of CR LF, are skipped
                return entry;
            continue;
        }
        ++lr->scan;
    }
    return nullptr;
}

} // namespace

struct ravfe_line_reader *ravfe_line_reader(const char *path, int nul_separated)
{
    auto *lr = static_cast<struct ravfe_line_reader *>(std::calloc(1, sizeof(struct ravfe_line_reader)));
    if (lr == nullptr)
        ravfe_errc(1, ENOMEM, "Can't open %s", path);
    lr->nul_separated = nul_separated;
    lr->path = strdup(path);
    if (lr->path == nullptr)
        ravfe_errc(1, ENOMEM, "Can't open %s", path);
    if (std::strcmp(path, "-") == 0) {
        lr->stream = stdin;
    } else {
        lr->stream = std::fopen(path, "r");
        if (lr->stream == nullptr)
            ravfe_errc(1, errno, "Couldn't open %s", path);
    }
    lr->buffer = static_cast<char *>(std::malloc(initial_buffer_size));
    if (lr->buffer == nullptr)
        ravfe_errc(1, ENOMEM, "Can't read %s", path);
    lr->buffer_size = initial_buffer_size;
    lr->data_end = lr->line_begin = lr->scan = lr->buffer;
    return lr;
}

const char *ravfe_line_reader_next(struct ravfe_line_reader *lr)
{
    for (;;) {
        if (const char *entry = scan_entry(lr))
            return entry;
        if (lr->stream == nullptr) {
            if (lr->line_begin == lr->data_end)
                return nullptr;
            // The last entry needs no terminator; the reserve byte holds its NUL.
            *lr->data_end = '\0';
            const char *entry = lr->line_begin;
            lr->line_begin = lr->scan = lr->data_end;
            return entry;
        }
        fill(lr);
    }
}

void ravfe_line_reader_free(struct ravfe_line_reader *lr)
{
    if (lr == nullptr)
        return;
    // A caller that stopped early leaves a file open; standard input stays.
    if (lr->stream != nullptr && lr->stream != stdin)
        std::fclose(lr->stream);
    std::free(lr->buffer);
    std::free(lr->path);
    std::free(lr);
}
