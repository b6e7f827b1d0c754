// The changes ravtape's writing modes make to each member (see
// create_options.h), and the write-handle settings that go with them.
#include "create_options.h"

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string_view>

#include "libravlo/core/ravlo_number.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "libravlo_fe/ravfe.h"
#include "ravtape.h"

namespace {

// A decimal id that fits the id types and is not the all-ones value, which
// the system calls read as "leave unchanged".
std::optional<uint32_t> parse_id(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.starts_with('-'))
        return std::nullopt;
    parsed_number n = parse_number_text(text);
    if (!n.ok() || n.value >= INT64_C(0xffffffff))
        return std::nullopt;
    return static_cast<uint32_t>(n.value);
}

bool all_digits(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// NAME, ID or NAME:ID. With both, the user database is not asked; with one,
// the other is looked up and left as the file's own when there is none.
template <typename Id>
void parse_owner_spec(const char *spec, const char *what, std::optional<Id> *id,
                      std::optional<std::string> *name, bool (*lookup_id)(const char *, Id *),
                      bool (*lookup_name)(Id, std::string *))
{
    std::string_view text = spec;
    size_t colon = text.rfind(':');
    std::string_view name_part = colon == std::string_view::npos ? text : text.substr(0, colon);
    std::string_view id_part = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    if (colon == std::string_view::npos && all_digits(text)) {
        name_part = "";
        id_part = text;
    }
    if (!id_part.empty()) {
        std::optional<uint32_t> n = parse_id(id_part);
        if (!n)
            ravfe_errc(1, 0, "Invalid %s \"%s\"", what, spec);
        *id = static_cast<Id>(*n);
    }
    if (!name_part.empty())
        *name = std::string(name_part);
    if (colon != std::string_view::npos && name_part.empty() && id_part.empty())
        ravfe_errc(1, 0, "Invalid %s \"%s\"", what, spec);
    if (colon != std::string_view::npos)
        return;
    std::string found_name;
    Id found_id;
    if (name->has_value() && lookup_id(std::string(name_part).c_str(), &found_id))
        *id = found_id;
    else if (id->has_value() && lookup_name(**id, &found_name))
        *name = found_name;
}

bool user_id(const char *name, uid_t *id)
{
    const struct passwd *pw = getpwnam(name);
    if (pw != nullptr)
        *id = pw->pw_uid;
    return pw != nullptr;
}

bool user_name(uid_t id, std::string *name)
{
    const struct passwd *pw = getpwuid(id);
    if (pw != nullptr)
        *name = pw->pw_name;
    return pw != nullptr;
}

bool group_id(const char *name, gid_t *id)
{
    const struct group *gr = getgrnam(name);
    if (gr != nullptr)
        *id = gr->gr_gid;
    return gr != nullptr;
}

bool group_name(gid_t id, std::string *name)
{
    const struct group *gr = getgrgid(id);
    if (gr != nullptr)
        *name = gr->gr_name;
    return gr != nullptr;
}

bool later_than(int64_t sec, long nsec, int64_t bound_sec, long bound_nsec)
{
    return sec > bound_sec || (sec == bound_sec && nsec > bound_nsec);
}

} // namespace

create_options *create_options_of(struct ravtape *t)
{
    if (t->create_options == nullptr)
        t->create_options = new create_options;
    return t->create_options;
}

void free_create_options(struct ravtape *t)
{
    delete t->create_options;
    t->create_options = nullptr;
}

void set_owner_option(struct ravtape *t, const char *spec)
{
    create_options *o = create_options_of(t);
    parse_owner_spec<uid_t>(spec, "owner", &o->uid, &o->uname, user_id, user_name);
}

void set_group_option(struct ravtape *t, const char *spec)
{
    create_options *o = create_options_of(t);
    parse_owner_spec<gid_t>(spec, "group", &o->gid, &o->gname, group_id, group_name);
}

void set_mode_option(struct ravtape *t, const char *spec)
{
    std::optional<mode_change> change = parse_mode_change(spec);
    if (!change)
        ravfe_errc(1, 0, "Invalid mode \"%s\"", spec);
    create_options_of(t)->mode = std::move(change);
}

// Only deletions are understood: the other keywords of such lists (names
// of extended headers, records of one's own) have no counterpart here, and
// quietly ignoring them would write something other than what was asked.
void add_pax_option(struct ravtape *t, const char *list)
{
    create_options *o = create_options_of(t);
    std::string_view rest = list;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        constexpr std::string_view prefix = "delete=";
        if (!item.starts_with(prefix) || item.size() == prefix.size() ||
            item.find(' ') != std::string_view::npos)
            ravfe_errc(1, 0, "Unsupported pax option \"%.*s\"", static_cast<int>(item.size()),
                       item.data());
        if (!o->pax_options.empty())
            o->pax_options += ',';
        o->pax_options += item;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
}

void apply_create_options(struct ravtape *t, struct ravlo_entry *entry)
{
    if (const create_options *o = t->create_options) {
        if (o->mtime_sec &&
            (!o->clamp_mtime || later_than(ravlo_entry_mtime(entry), ravlo_entry_mtime_nsec(entry),
                                           *o->mtime_sec, o->mtime_nsec)))
            ravlo_entry_set_mtime(entry, static_cast<time_t>(*o->mtime_sec), o->mtime_nsec);
        if (o->uid)
            ravlo_entry_set_uid(entry, *o->uid);
        if (o->uname)
            ravlo_entry_copy_uname(entry, o->uname->c_str());
        if (o->gid)
            ravlo_entry_set_gid(entry, *o->gid);
        if (o->gname)
            ravlo_entry_copy_gname(entry, o->gname->c_str());
        // A symbolic link's own permissions mean nothing and stay as read.
        const mode_t type = ravlo_entry_filetype(entry);
        if (o->mode && type != RAVLO_IFLNK)
            ravlo_entry_set_perm(entry, apply_mode_change(*o->mode, ravlo_entry_mode(entry),
                                                          type == RAVLO_IFDIR));
    }
    if (t->opt_numeric_owner) {
        ravlo_entry_set_uname(entry, nullptr);
        ravlo_entry_set_gname(entry, nullptr);
    }
}

void configure_write_handle(struct ravtape *t, struct ravlo *a)
{
    const create_options *o = t->create_options;
    if (o == nullptr)
        return;
    if (!o->pax_options.empty()) {
        const int format = ravlo_format(a);
        if (format != RAVLO_FORMAT_TAR_PAX_INTERCHANGE && format != RAVLO_FORMAT_TAR_PAX_RESTRICTED)
            ravfe_errc(1, 0, "Option --pax-option requires the pax format");
        if (ravlo_write_set_format_options(a, o->pax_options.c_str()) != RAVLO_OK)
            ravfe_errc(1, 0, "%s", ravfe_library_message(a).c_str());
    }
    // Member times that no longer depend on the run should not be undone
    // by the time of writing in a gzip header.
    if (o->mtime_sec && ravlo_compression(a) == RAVLO_COMPRESSION_GZIP &&
        ravlo_write_set_compressor_options(a, "!timestamp") != RAVLO_OK)
        ravfe_errc(1, 0, "%s", ravfe_library_message(a).c_str());
}
