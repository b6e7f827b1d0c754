// ar writer in both dialects: GNU/SVR4, whose long names live in a "//" table
// that the caller writes as a member and are referred to by offset, and BSD,
// whose long names go in front of the member's data as "#1/" and a length.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/ravlo_ar_layout.h"
#include "libravlo/ravlo_entry.h"
#include "write/ravlo_write_private.h"

namespace {

using namespace ravlo_ar;

struct ar_writer_state {
    int64_t data_remaining = 0;
    int64_t pad_remaining = 0;
    bool wrote_magic = false;
    bool is_strtab = false;  // the current member is the "//" table
    bool has_strtab = false; // a table member was written
    // The table's text, gathered from the table member's data; the names
    // of later members are looked up in it.
    std::string strtab;
};

ar_writer_state *state_of(ravlo_write *a) { return static_cast<ar_writer_state *>(a->format_data); }

bool is_gnu(ravlo_write *a) { return a->archive.format_code == RAVLO_FORMAT_AR_GNU; }

// What one header says about its member's name.
struct ar_name {
    std::string field;      // the name field's text
    std::string front;      // a BSD long name, written before the data
    bool pseudo = false;    // a symbol table or the name table
    bool is_strtab = false; // the name table: no time, owner or mode
};

int refuse(ravlo_write *a, int error_number, const char *message)
{
    // The member is left out; the caller goes on with the next one.
    return ravlo_fail(&a->archive, RAVLO_FAILED, error_number, "%s", message);
}

int gnu_long_name(ravlo_write *a, ar_writer_state *ar, std::string_view base, ar_name *name)
{
    if (!ar->has_strtab)
        return refuse(a, EINVAL, "Can't find string table");
    std::string wanted(base);
    wanted.append(GNU_NAME_END);
    size_t offset = ar->strtab.find(wanted);
    if (offset == std::string::npos)
        return refuse(a, EINVAL, "Invalid string table");
    name->field = "/" + std::to_string(offset);
    if (name->field.size() > NAME.width)
        return refuse(a, ERANGE, "string table offset too large");
    return RAVLO_OK;
}

int bsd_name(ravlo_write *a, std::string_view base, ar_name *name)
{
    if (base.size() <= BSD_SHORT_NAME_MAX && base.find(' ') == std::string_view::npos) {
        name->field = base;
        return RAVLO_OK;
    }
    name->field = std::string(BSD_LONG_NAME_PREFIX) + std::to_string(base.size());
    if (name->field.size() > NAME.width)
        return refuse(a, ERANGE, "File name too long");
    name->front = base;
    return RAVLO_OK;
}

// The name field of a member: the pseudo members by their own names,
// anything else by the last element of its path.
int member_name(ravlo_write *a, ar_writer_state *ar, std::string_view path, ar_name *name)
{
    if (path == SVR4_SYMBOL_TABLE || path == BSD_SYMBOL_TABLE) {
        name->field = path;
        name->pseudo = true;
        return RAVLO_OK;
    }
    if (path == GNU_NAME_TABLE) {
        name->field = path;
        name->pseudo = name->is_strtab = true;
        return RAVLO_OK;
    }
    size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.empty())
        return refuse(a, EINVAL, "Invalid filename");
    if (!is_gnu(a))
        return bsd_name(a, base, name);
    if (base.size() > GNU_SHORT_NAME_MAX)
        return gnu_long_name(a, ar, base, name);
    name->field = std::string(base) + "/";
    return RAVLO_OK;
}

// Time, owner, group and mode. A value the field cannot hold is written as
// the nearest one it can (0, or all nines or sevens) and the header comes
// back as a warning: the member's data is whole, only this detail differs.
class metadata_fields {
public:
    metadata_fields(ravlo_write *a, char *header) : a_(a), header_(header) {}

    void number(field f, int64_t value, unsigned base, const char *message)
    {
        if (put_number(header_, f, value, base))
            return;
        if (value < 0)
            put_text(header_, f, "0");
        else
            std::memset(header_ + f.offset, base == 8 ? '7' : '9', f.width);
        if (status_ == RAVLO_OK) {
            ravlo_set_error(&a_->archive, ERANGE, "%s", message);
            status_ = RAVLO_WARN;
        }
    }
    int status() const { return status_; }

private:
    ravlo_write *a_;
    char *header_;
    int status_ = RAVLO_OK;
};

int write_magic(ravlo_write *a, ar_writer_state *ar)
{
    if (ar->wrote_magic)
        return RAVLO_OK;
    int r = __ravlo_write_output(a, GLOBAL_MAGIC.data(), GLOBAL_MAGIC.size());
    if (r == RAVLO_OK)
        ar->wrote_magic = true;
    return r;
}

int ravlo_write_ar_header(ravlo_write *a, ravlo_entry *entry)
{
    ar_writer_state *ar = state_of(a);
    // Whatever is refused here takes no data: what the caller writes for
    // it goes nowhere, so the next header stays where it belongs.
    ar->data_remaining = 0;
    ar->pad_remaining = 0;
    ar->is_strtab = false;

    const char *path = ravlo_entry_pathname(entry);
    if (path == nullptr || path[0] == '\0')
        return refuse(a, EINVAL, "Invalid filename");
    ar_name name;
    int r = member_name(a, ar, path, &name);
    if (r != RAVLO_OK)
        return r;
    if (!name.pseudo && ravlo_entry_filetype(entry) != RAVLO_IFREG)
        return refuse(a, EINVAL, "Regular file required for non-pseudo member");
    if (name.is_strtab && ar->has_strtab)
        return refuse(a, EINVAL, "More than one string tables exist");

    int64_t data_size = ravlo_entry_size(entry);
    int64_t size = data_size + static_cast<int64_t>(name.front.size());
    char h[HEADER_SIZE];
    blank_header(h);
    if (data_size < 0 || !put_number(h, SIZE, size, 10))
        return refuse(a, ERANGE, "File size out of range");
    put_text(h, NAME, name.field);

    metadata_fields fields(a, h);
    if (!name.is_strtab) {
        fields.number(DATE, ravlo_entry_mtime(entry), 10, "File modification time too large");
        fields.number(UID, ravlo_entry_uid(entry), 10, "Numeric user ID too large");
        fields.number(GID, ravlo_entry_gid(entry), 10, "Numeric group ID too large");
        fields.number(MODE, ravlo_entry_mode(entry), 8, "Numeric mode too large");
    }

    if (write_magic(a, ar) != RAVLO_OK || __ravlo_write_output(a, h, HEADER_SIZE) != RAVLO_OK)
        return RAVLO_FATAL;
    if (!name.front.empty() &&
        __ravlo_write_output(a, name.front.data(), name.front.size()) != RAVLO_OK)
        return RAVLO_FATAL;
    ar->data_remaining = data_size;
    ar->pad_remaining = padding_for(size);
    if (name.is_strtab) {
        ar->is_strtab = ar->has_strtab = true;
        ar->strtab.clear();
    }
    return fields.status();
}

ssize_t ravlo_write_ar_data(ravlo_write *a, const void *bytes, size_t length)
{
    ar_writer_state *ar = state_of(a);
    ssize_t n = __ravlo_write_entry_data(a, &ar->data_remaining, bytes, length);
    // The table may come in any number of pieces; the members that use it
    // follow the table member.
    if (n > 0 && ar->is_strtab)
        ar->strtab.append(static_cast<const char *>(bytes), static_cast<size_t>(n));
    return n;
}

// A member whose data fell short is completed with zeros, so the next
// header starts where this one's size says.
int ravlo_write_ar_finish_entry(ravlo_write *a)
{
    ar_writer_state *ar = state_of(a);
    int r = __ravlo_write_nulls(a, static_cast<size_t>(ar->data_remaining));
    ar->data_remaining = 0;
    if (r == RAVLO_OK && ar->pad_remaining > 0)
        r = __ravlo_write_output(a, &PADDING_BYTE, 1);
    ar->pad_remaining = 0;
    ar->is_strtab = false;
    return r;
}

int ravlo_write_ar_finish(ravlo_write *a)
{
    // A handle that never opened has no archive to end.
    if (a->compressor.write == nullptr)
        return RAVLO_OK;
    // ar readers take the end of the file for the end of the archive: a
    // last block padded with zeros would read as a damaged member.
    a->bytes_in_last_block = 1;
    return write_magic(a, state_of(a));
}

int ravlo_write_ar_destroy(ravlo_write *a)
{
    delete state_of(a);
    a->format_data = nullptr;
    return RAVLO_OK;
}

int ravlo_write_set_format_ar(ravlo_write *a)
{
    __ravlo_write_drop_format(a);
    auto *ar = new (std::nothrow) ar_writer_state;
    if (ar == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate ar data");
    a->format_data = ar;
    a->format_module_name = "ar";
    a->format_write_header = ravlo_write_ar_header;
    a->format_write_data = ravlo_write_ar_data;
    a->format_finish = ravlo_write_ar_finish;
    a->format_destroy = ravlo_write_ar_destroy;
    a->format_finish_entry = ravlo_write_ar_finish_entry;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_write_set_format_ar_svr4(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_format_ar_svr4");
    int r = ravlo_write_set_format_ar(ravlo_write_cast(_a));
    if (r != RAVLO_OK)
        return r;
    _a->format_code = RAVLO_FORMAT_AR_GNU;
    _a->format_name = "ar (GNU/SVR4)";
    return RAVLO_OK;
}

extern "C" int ravlo_write_set_format_ar_bsd(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_format_ar_bsd");
    int r = ravlo_write_set_format_ar(ravlo_write_cast(_a));
    if (r != RAVLO_OK)
        return r;
    _a->format_code = RAVLO_FORMAT_AR_BSD;
    _a->format_name = "ar (BSD)";
    return RAVLO_OK;
}
