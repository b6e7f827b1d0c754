// Extracting the current entry of a read handle into the file system through
// a disk writer (created on first use), with a progress callback after every
// block and the archive itself protected from being overwritten.
#include <cerrno>
#include <new>

#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"

namespace {

struct extract_context {
    struct ravlo *disk_writer = nullptr;
    ravlo_extract_progress_callback *progress_callback = nullptr;
    void *progress_user_data = nullptr;
};

int ravlo_read_extract_cleanup(ravlo_read *a)
{
    auto *extract = static_cast<extract_context *>(a->extract);
    int r = RAVLO_OK;
    if (extract != nullptr) {
        if (extract->disk_writer != nullptr) {
            // The caller sees only the read handle: a failed close of the
            // writer (its fix-ups not applied) must leave its message there.
            r = ravlo_write_close(extract->disk_writer);
            if (r != RAVLO_OK)
                ravlo_copy_error(&a->archive, extract->disk_writer);
            int finished = ravlo_write_finish(extract->disk_writer);
            if (finished < r)
                r = finished;
        }
        delete extract;
    }
    a->extract = nullptr;
    return r;
}

extract_context *get_extract(ravlo_read *a)
{
    auto *extract = static_cast<extract_context *>(a->extract);
    if (extract == nullptr) {
        extract = new (std::nothrow) extract_context;
        if (extract == nullptr) {
            ravlo_set_error(&a->archive, ENOMEM, "Can't extract");
            return nullptr;
        }
        a->extract = extract;
        a->cleanup_extract = ravlo_read_extract_cleanup;
    }
    if (extract->disk_writer == nullptr) {
        // A context whose writer could not be made is tried again rather
        // than handed out without one.
        extract->disk_writer = ravlo_write_disk_new();
        if (extract->disk_writer == nullptr) {
            ravlo_set_error(&a->archive, ENOMEM, "Can't extract");
            return nullptr;
        }
        ravlo_write_disk_set_standard_lookup(extract->disk_writer);
    }
    return extract;
}

// A status the disk writer reports for one entry is at most a warning for
// the read side; only a writer that can no longer work is fatal.
int entry_status(struct ravlo *ad, int r)
{
    if (r >= RAVLO_WARN)
        return r;
    if (r == RAVLO_FATAL && ad->state == RAVLO_STATE_FATAL)
        return RAVLO_FATAL;
    return RAVLO_WARN;
}

int copy_data(struct ravlo *ar, struct ravlo *ad)
{
    extract_context *extract = get_extract(ravlo_read_cast(ar));
    for (;;) {
        const void *buff;
        size_t size;
        int64_t offset;
        int r = ravlo_read_data_block(ar, &buff, &size, &offset);
        if (r == RAVLO_EOF) {
            // The reader reports the end at the entry's full size; only this
            // mark lets the disk writer give a file that ends in a hole its
            // size, so a member cut short keeps just the bytes it had.
            size = 0;
        } else if (r != RAVLO_OK) {
            return r;
        }
        const bool at_end = r == RAVLO_EOF;
        r = entry_status(ad, static_cast<int>(ravlo_write_data_block(ad, buff, size, offset)));
        if (r != RAVLO_OK) {
            ravlo_clear_error(ar);
            ravlo_set_error(ar, ravlo_errno(ad), "%s", ravlo_error_string(ad));
            return r;
        }
        if (at_end)
            return RAVLO_OK;
        if (extract != nullptr && extract->progress_callback != nullptr)
            extract->progress_callback(extract->progress_user_data);
    }
}

} // namespace

extern "C" {

int ravlo_read_extract(struct ravlo *_a, struct ravlo_entry *entry, int flags)
{
    extract_context *extract = get_extract(ravlo_read_cast(_a));
    if (extract == nullptr)
        return RAVLO_FATAL;
    ravlo_write_disk_set_options(extract->disk_writer, flags);
    return ravlo_read_extract2(_a, entry, extract->disk_writer);
}

int ravlo_read_extract2(struct ravlo *_a, struct ravlo_entry *entry, struct ravlo *ad)
{
    ravlo_read *a = ravlo_read_cast(_a);
    ravlo_write_disk_set_skip_file(ad, a->skip_file_dev, a->skip_file_ino);

    // A directory's body (a GNU incremental dump lists the names the
    // directory held) is no file content: the reader skips it.
    const bool has_content = ravlo_entry_filetype(entry) != RAVLO_IFDIR;
    int r = entry_status(ad, ravlo_write_header(ad, entry));
    if (r != RAVLO_OK)
        ravlo_copy_error(_a, ad);
    else if (has_content)
        r = copy_data(_a, ad);
    if (r == RAVLO_FATAL && ad->state == RAVLO_STATE_FATAL)
        return r;

    int r2 = entry_status(ad, ravlo_write_finish_entry(ad));
    if (r2 != RAVLO_OK && r == RAVLO_OK)
        ravlo_copy_error(_a, ad);
    return r < r2 ? r : r2;
}

void ravlo_read_extract_set_progress_callback(struct ravlo *_a,
                                              ravlo_extract_progress_callback *callback,
                                              void *user_data)
{
    extract_context *extract = get_extract(ravlo_read_cast(_a));
    if (extract == nullptr)
        return;
    extract->progress_callback = callback;
    extract->progress_user_data = user_data;
}

} // extern "C"
