// The entry's text holder: one value kept in multibyte, UTF-8 and wide form,
// each produced from the others only when someone asks for it.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/ravlo_endian.h"
#include "core/ravlo_entry_private.h"
#include "core/ravlo_private.h"

namespace {

// Storing a new value makes every other form stale: their buffers are kept
// for reuse, the wide copy is released.
void drop_other_forms(ravlo_entry_text *m)
{
    ravlo_string_reset(&m->mbs);
    ravlo_string_reset(&m->utf8);
    free(m->wcs);
    m->wcs = nullptr;
}

// `characters` includes the terminator. The byte count is checked before malloc, since a wrapped
// product would give a block too small for the copy that follows; callers use the result without a
// null test.
wchar_t *allocate_wide(size_t characters, const char *failure)
{
    size_t bytes;
    if (ravlo_mul_overflows(characters, sizeof(wchar_t), &bytes))
        __ravlo_errx(1, failure);
    wchar_t *w = static_cast<wchar_t *>(malloc(bytes));
    if (w == nullptr)
        __ravlo_errx(1, failure);
    return w;
}

// A null buffer behind a current form reads as an empty text, because null from the getters means
// there is no value to give.
const char *text_of(const ravlo_string *s) { return s->s != nullptr ? s->s : ""; }

} // namespace

void aes_clean(ravlo_entry_text *m)
{
    free(m->wcs);
    m->wcs = nullptr;
    __ravlo_string_free(&m->mbs);
    __ravlo_string_free(&m->utf8);
    m->forms = 0;
}

// All three buffers are copied, current or not; `forms` decides in dest, as in src, which may be
// read. dest must already be a valid holder, because its old wide copy is freed here.
void aes_copy(ravlo_entry_text *dest, const ravlo_entry_text *src)
{
    dest->forms = src->forms;
    __ravlo_string_copy(&dest->mbs, &src->mbs);
    __ravlo_string_copy(&dest->utf8, &src->utf8);
    free(dest->wcs);
    dest->wcs = nullptr;
    if (src->wcs != nullptr) {
        size_t length = wcslen(src->wcs);
        dest->wcs = allocate_wide(length + 1, "No memory for aes_copy()");
        wmemcpy(dest->wcs, src->wcs, length + 1);
    }
}

int aes_copy_mbs(ravlo_entry_text *m, const char *s)
{
    // Null makes the text unset by clearing `forms` alone; the buffers are left in place.
    if (s == nullptr) {
        m->forms = 0;
        return 0;
    }
    drop_other_forms(m);
    ravlo_string_set_text(&m->mbs, s);
    m->forms = TEXT_FORM_MBS;
    return 0;
}

int aes_copy_wcs(ravlo_entry_text *m, const wchar_t *w)
{
    return aes_copy_wcs_len(m, w, w != nullptr ? wcslen(w) : 0);
}

// Takes exactly `length` characters, so w needs no terminator; one is added here. The old wide
// copy is freed before w is read, so w must not point into it.
int aes_copy_wcs_len(ravlo_entry_text *m, const wchar_t *w, size_t length)
{
    if (w == nullptr) {
        m->forms = 0;
        return 0;
    }
    drop_other_forms(m);
    // length + 1 would wrap to 0 here and slip past the overflow check in allocate_wide.
    if (length == static_cast<size_t>(-1))
        __ravlo_errx(1, "No memory for aes_copy_wcs()");
    m->wcs = allocate_wide(length + 1, "No memory for aes_copy_wcs()");
    wmemcpy(m->wcs, w, length);
    m->wcs[length] = L'\0';
    m->forms = TEXT_FORM_WCS;
    return 0;
}

int aes_update_utf8(ravlo_entry_text *m, const char *s)
{
    if (s == nullptr) {
        m->forms = 0;
        return 1;
    }
    drop_other_forms(m);
    ravlo_string_set_text(&m->utf8, s);
    m->forms = TEXT_FORM_UTF8;

    // The wide form is the bridge from UTF-8 to multibyte, so it comes first. `forms` grows only
    // after a step succeeds (2, then 6, then 7), which keeps it right at either early return.
    wchar_t *w = __ravlo_string_utf8_w(&m->utf8);
    if (w == nullptr)
        return 0;
    m->wcs = w;
    m->forms |= TEXT_FORM_WCS;

    if (__ravlo_strappend_w_mbs(&m->mbs, m->wcs) == nullptr) {
        ravlo_string_reset(&m->mbs); // a partial conversion is stale anyway
        return 0;
    }
    m->forms |= TEXT_FORM_MBS;
    return 1;
}

const char *aes_get_utf8(ravlo_entry_text *m)
{
    if (m->forms & TEXT_FORM_UTF8)
        return text_of(&m->utf8);
    // Only the wide form is converted here: a value set through aes_copy_mbs gives null until
    // aes_get_wcs has added its wide form.
    if ((m->forms & TEXT_FORM_WCS) && m->wcs != nullptr) {
        ravlo_string_reset(&m->utf8);
        if (__ravlo_strappend_w_utf8(&m->utf8, m->wcs) != nullptr) {
            m->forms |= TEXT_FORM_UTF8;
            return text_of(&m->utf8);
        }
    }
    return nullptr;
}

const char *aes_get_mbs(ravlo_entry_text *m)
{
    if (m->forms & TEXT_FORM_MBS)
        return text_of(&m->mbs);
    if ((m->forms & TEXT_FORM_WCS) && m->wcs != nullptr) {
        ravlo_string_reset(&m->mbs);
        if (__ravlo_strappend_w_mbs(&m->mbs, m->wcs) != nullptr) {
            m->forms |= TEXT_FORM_MBS;
            return text_of(&m->mbs);
        }
    }
    // A text the locale cannot express is better shown in UTF-8 than lost.
    return aes_get_utf8(m);
}

const wchar_t *aes_get_wcs(ravlo_entry_text *m)
{
    if (m->forms & TEXT_FORM_WCS)
        return m->wcs;
    if (m->forms & TEXT_FORM_MBS) {
        // A wide character takes at least one byte, so the byte length plus a terminator is
        // enough: 3 bytes forming 2 characters get room 4 and converted 2.
        size_t room = m->mbs.length + 1;
        wchar_t *w = allocate_wide(room, "No memory for aes_get_wcs()");
        size_t converted = mbstowcs(w, text_of(&m->mbs), room);
        // Neither an invalid sequence (-1) nor a result of 0 is kept; the buffer is freed and the
        // UTF-8 form, if current, is tried next.
        if (converted != static_cast<size_t>(-1) && converted != 0 && converted < room) {
            w[converted] = L'\0';
            free(m->wcs);
            m->wcs = w;
            m->forms |= TEXT_FORM_WCS;
            return m->wcs;
        }
        free(w);
    }
    if (m->forms & TEXT_FORM_UTF8) {
        wchar_t *w = __ravlo_string_utf8_w(&m->utf8);
        if (w != nullptr) {
            free(m->wcs);
            m->wcs = w;
            m->forms |= TEXT_FORM_WCS;
        }
        return w;
    }
    return nullptr;
}
