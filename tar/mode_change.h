// The --mode argument of ravtape: chmod-style changes to the permissions
// of every member written ("go-w", "u+rwX,go=rX", "a=r", "0644").
#ifndef RAVTAPE_MODE_CHANGE_H_INCLUDED
#define RAVTAPE_MODE_CHANGE_H_INCLUDED

#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct mode_action {
    mode_t who;     // the bits of the classes named (07777 for "a" or none)
    char op;        // '+', '-' or '='
    mode_t bits;    // r w x s t given literally
    bool x_if_any;  // X: execute where a directory, or where some x is set
    char copy_from; // 'u', 'g', 'o': the bits of that class; 0: none
};

struct mode_change {
    std::vector<mode_action> actions;
};

// The changes that `text` names; nothing when it is not a mode. A clause
// that names no class applies to all of them, whatever the umask, so that
// the result does not depend on who runs the program.
std::optional<mode_change> parse_mode_change(std::string_view text);

// The permission bits (07777) of `mode` after the changes; `is_directory`
// decides X.
mode_t apply_mode_change(const mode_change &, mode_t mode, bool is_directory);

#endif
