// The options of ravtape's writing modes that change what is written rather
// than what is chosen: --mtime and --clamp-mtime, --owner, --group, --mode,
// --numeric-owner, and the --pax-option deletions. Together with --sort they
// make archives that depend only on the files' contents and names.
#ifndef RAVTAPE_CREATE_OPTIONS_H_INCLUDED
#define RAVTAPE_CREATE_OPTIONS_H_INCLUDED

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "mode_change.h"

struct ravlo;
struct ravlo_entry;
struct ravtape;

struct create_options {
    std::optional<int64_t> mtime_sec; // --mtime
    long mtime_nsec = 0;
    bool clamp_mtime = false;         // only later times are brought down to it
    std::optional<uid_t> uid;         // --owner
    std::optional<std::string> uname;
    std::optional<gid_t> gid;         // --group
    std::optional<std::string> gname;
    std::optional<mode_change> mode;  // --mode
    std::string pax_options;          // "delete=P,delete=Q" for the pax writer
};

// The run's options, made on first use; freed by free_create_options().
create_options *create_options_of(struct ravtape *);
void free_create_options(struct ravtape *);

// The option arguments; a malformed one ends the run with a message.
void set_owner_option(struct ravtape *, const char *spec);
void set_group_option(struct ravtape *, const char *spec);
void set_mode_option(struct ravtape *, const char *spec);
void add_pax_option(struct ravtape *, const char *list);

// What the options do to one member before it is written.
void apply_create_options(struct ravtape *, struct ravlo_entry *);
// What they ask of the write handle once its format and compression are
// set: the pax deletions, and a gzip header without a time when member
// times are fixed by --mtime.
void configure_write_handle(struct ravtape *, struct ravlo *);

#endif
