// The JSON Lines listing of both programs: one object per member and one for
// the archive, with names escaped so that every line is JSON whatever bytes
// the archive holds.
#include <cstdio>
#include <string>
#include <string_view>

#include "libravlo/core/ravlo_utf8.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "ravfe.h"

namespace {

void append_escape(std::string &out, unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", value);
    out += text;
}

// The escape of a character JSON does not take raw: quote, backslash and
// the controls (DEL too, so that a listing cannot drive a terminal).
bool append_special(std::string &out, unsigned char c)
{
    switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: break;
    }
    if (c < 0x20 || c == 0x7f) {
        append_escape(out, c);
        return true;
    }
    return false;
}

// One JSON object built key by key, on one line.
class json_object {
public:
    json_object &text(const char *key, const char *value)
    {
        add_key(key);
        if (value == nullptr)
            out_ += "null";
        else
            ravfe_json_append_string(out_, value);
        return *this;
    }
    json_object &number(const char *key, std::string_view digits) { return raw(key, digits); }
    json_object &boolean(const char *key, bool value) { return raw(key, value ? "true" : "false"); }
    // A value that is JSON already (a number, or an object).
    json_object &raw(const char *key, std::string_view json)
    {
        add_key(key);
        out_ += json;
        return *this;
    }
    std::string done() { return out_ + '}'; }

private:
    void add_key(const char *key)
    {
        if (out_.size() > 1)
            out_ += ',';
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    std::string out_ = "{";
};

template <typename Number> std::string decimal(Number n) { return std::to_string(n); }

const char *type_name(mode_t type)
{
    switch (type) {
    case RAVLO_IFREG: return "file";
    case RAVLO_IFDIR: return "directory";
    case RAVLO_IFLNK: return "symlink";
    case RAVLO_IFCHR: return "character-device";
    case RAVLO_IFBLK: return "block-device";
    case RAVLO_IFIFO: return "fifo";
    case RAVLO_IFSOCK: return "socket";
    default: return "unknown";
    }
}

// tar's empty owner fields, like cpio's missing ones, name no one.
const char *name_or_none(const char *name)
{
    return name != nullptr && *name != '\0' ? name : nullptr;
}

std::string octal_mode(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

void ravfe_json_append_string(std::string &out, std::string_view text)
{
    out += '"';
    while (!text.empty()) {
        const unsigned char first = static_cast<unsigned char>(text.front());
        if (first < 0x80) {
            if (!append_special(out, first))
                out += static_cast<char>(first);
            text.remove_prefix(1);
            continue;
        }
        utf8_char c = utf8_decode_char(text, UTF8_STRICT);
        if (c.valid) {
            out.append(text.data(), c.length);
        } else {
            // The surrogate escapes U+DC80..U+DCFF stand for the bytes
            // 0x80..0xFF that are not UTF-8, as Python's file-system
            // decoding carries them: no byte of the name is lost.
            append_escape(out, 0xdc00 + first);
            c.length = 1;
        }
        text.remove_prefix(c.length);
    }
    out += '"';
}

std::string ravfe_json_entry(struct ravlo_entry *entry)
{
    const mode_t type = ravlo_entry_filetype(entry);
    const char *hardlink = ravlo_entry_hardlink(entry);
    const bool has_mtime = ravlo_entry_mtime_is_set(entry) != 0;
    json_object o;
    o.text("path", ravlo_entry_pathname(entry))
        .text("type", hardlink != nullptr ? "hardlink" : type_name(type))
        .number("size", decimal(ravlo_entry_size(entry)))
        .text("mode", octal_mode(ravlo_entry_mode(entry)).c_str())
        .number("uid", decimal(static_cast<uint64_t>(ravlo_entry_uid(entry))))
        .number("gid", decimal(static_cast<uint64_t>(ravlo_entry_gid(entry))))
        .text("uname", name_or_none(ravlo_entry_uname(entry)))
        .text("gname", name_or_none(ravlo_entry_gname(entry)))
        .number("mtime", has_mtime ? decimal(int64_t{ravlo_entry_mtime(entry)}) : "null")
        .number("mtime_nsec", decimal(has_mtime ? ravlo_entry_mtime_nsec(entry) : 0))
        .text("link", hardlink != nullptr ? hardlink : ravlo_entry_symlink(entry))
        .boolean("hardlink", hardlink != nullptr)
        .boolean("sparse", ravlo_entry_is_sparse(entry) != 0);
    if (type == RAVLO_IFCHR || type == RAVLO_IFBLK)
        o.number("devmajor", decimal(static_cast<uint64_t>(ravlo_entry_rdevmajor(entry))))
            .number("devminor", decimal(static_cast<uint64_t>(ravlo_entry_rdevminor(entry))));
    return o.done();
}

std::string ravfe_json_archive(struct ravlo *a)
{
    std::string inner = json_object()
                            .text("format", ravlo_format_name(a))
                            .text("compression", ravlo_compression_name(a))
                            .done();
    return json_object().raw("archive", inner).done();
}
