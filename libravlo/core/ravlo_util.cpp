// Version numbers, the handle accessors and the error functions shared by
// every kind of handle.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/ravlo_private.h"

extern "C" {

// The number is major * 1000000 + minor * 1000 + revision: 2 * 1000000 + 8 * 1000 + 4 = 2008004.
// The text "2.8.4", API version 2 and feature 8 below repeat these parts by hand and must change
// with it.
int ravlo_version_number(void) { return 2008004; }
int ravlo_version_stamp(void) { return ravlo_version_number(); }
const char *ravlo_version_string(void) { return "libravlo 2.8.4"; }
const char *ravlo_version(void) { return ravlo_version_string(); }
int ravlo_api_version(void) { return 2; }
int ravlo_api_feature(void) { return 8; }

int ravlo_errno(struct ravlo *a) { return a->error_number; }

const char *ravlo_error_string(struct ravlo *a)
{
    // An empty text counts as none; ravlo_copy_error leaves one when its source had no text.
    if (a->error != nullptr && *a->error != '\0')
        return a->error;
    return "(Empty error message)";
}

int ravlo_file_count(struct ravlo *a) { return a->file_count; }
int ravlo_format(struct ravlo *a) { return a->format_code; }
const char *ravlo_format_name(struct ravlo *a) { return a->format_name; }
int ravlo_compression(struct ravlo *a) { return a->compression_code; }
const char *ravlo_compression_name(struct ravlo *a) { return a->compression_name; }
int64_t ravlo_position_compressed(struct ravlo *a) { return a->raw_position; }
int64_t ravlo_position_uncompressed(struct ravlo *a) { return a->file_position; }

void ravlo_clear_error(struct ravlo *a)
{
    ravlo_string_reset(&a->error_text);
    // error points into error_text's buffer, so it is dropped together with the text.
    a->error = nullptr;
}

void ravlo_set_error(struct ravlo *a, int error_number, const char *format, ...)
{
    // With error null, ravlo_error_string falls back to its fixed text.
    if (format == nullptr) {
        a->error_number = error_number;
        a->error = nullptr;
        return;
    }
    va_list ap;
    va_start(ap, format);
    __ravlo_set_error_v(a, error_number, format, ap);
    va_end(ap);
}

} // extern "C"

void __ravlo_set_error_v(struct ravlo *a, int error_number, const char *format, va_list ap)
{
    a->error_number = error_number;
    __ravlo_string_vsprintf(&a->error_text, format, ap);
    // Taken after formatting, because the buffer may be allocated or moved while the text is
    // written.
    a->error = a->error_text.s;
}

// Hands status back unchanged, so a caller can record the error and return in one statement.
int ravlo_fail(struct ravlo *a, int status, int error_number, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    __ravlo_set_error_v(a, error_number, format, ap);
    va_end(ap);
    return status;
}

int ravlo_corrupt(struct ravlo *a, int status, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    __ravlo_set_error_v(a, RAVLO_ERRNO_FILE_FORMAT, format, ap);
    va_end(ap);
    return status;
}

int ravlo_corrupt_at(struct ravlo *a, int status, int64_t offset, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    __ravlo_set_error_v(a, RAVLO_ERRNO_FILE_FORMAT, format, ap);
    va_end(ap);
    // With the message "Bad header" and offset 512 the text ends in "Bad header at offset 512".
    // This may move the buffer, so error is set again.
    __ravlo_string_sprintf(&a->error_text, " at offset %jd", static_cast<intmax_t>(offset));
    a->error = a->error_text.s;
    return status;
}

extern "C" {

void ravlo_copy_error(struct ravlo *dest, struct ravlo *src)
{
    dest->error_number = src->error_number;
    __ravlo_string_copy(&dest->error_text, &src->error_text);
    if (dest->error_text.s == nullptr)
        ravlo_string_set_text(&dest->error_text, "");
    dest->error = dest->error_text.s;
}

} // extern "C"

void __ravlo_write_stderr(std::string_view text)
{
    const char *p = text.data();
    size_t left = text.size();
    // write may take fewer bytes than asked: of 100 with 60 taken, the next round sends the
    // remaining 40. An error or a zero result ends the attempt silently.
    while (left > 0) {
        ssize_t n = write(2, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Does not return. The message must be a terminated string, since its length is measured on
// conversion to string_view.
void __ravlo_errx(int status, const char *message)
{
    __ravlo_write_stderr("Fatal Internal Error in libravlo: ");
    __ravlo_write_stderr(message);
    __ravlo_write_stderr("\n");
    // A normal exit, so that what the program already printed (a listing in
    // a full stdout buffer) is not thrown away with the process.
    exit(status);
}
