// The directory tree walker of the create modes: returns each name below a
// starting path one at a time, lets the caller decide whether to enter a
// directory, and moves the working directory along so that every name can
// be reached with a short relative path.
#ifndef RAVTAPE_TREE_H_INCLUDED
#define RAVTAPE_TREE_H_INCLUDED

#include <sys/stat.h>

struct tree;

// Results of tree_next().
constexpr int TREE_VISIT_ENTRY = 1;       // a name to consider
constexpr int TREE_VISIT_DIR_ENTERED = 2; // entered a directory; the path is it
constexpr int TREE_VISIT_DIR_LEFT = 3;    // left a directory; the path is it
constexpr int TREE_VISIT_DIR_ERROR = -1;  // a directory cannot be entered or read
constexpr int TREE_VISIT_FATAL = -2;      // cannot get back to a parent directory

// Results of tree_descend().
constexpr int TREE_DESCEND_NONE = 0;   // not a directory: nothing to enter
constexpr int TREE_DESCEND_PUSHED = 1; // the next tree_next() enters it
constexpr int TREE_DESCEND_LOOP = -1;  // it is a directory the walk is already inside

// A new walker whose first result is `path` itself; none (with errno) when
// the current directory cannot be saved or memory is short.
struct tree *tree_open(const char *path);
int tree_next(struct tree *);
// After a TREE_VISIT_ENTRY result: when the current name is a directory (or
// a symbolic link to one), arrange for the next tree_next() to enter it. A
// directory that is one of the directories being walked (reached again
// through a symbolic link or a bind mount) is refused, so a walk that
// follows links always ends.
int tree_descend(struct tree *);
const char *tree_current_path(struct tree *);
const char *tree_current_access_path(struct tree *);
const struct stat *tree_current_stat(struct tree *);
const struct stat *tree_current_lstat(struct tree *);
// Whether the directory listed the current name as a regular file (a hint
// only: the name may have changed since).
int tree_current_listed_as_file(struct tree *);
// The inode number the directory listed with the current name; 0 when the
// name was not listed (an operand).
ino_t tree_current_listed_ino(struct tree *);
// Takes the current name's status, found by the caller (from a descriptor
// it opened without following links), in place of an lstat of its own.
void tree_set_current_lstat(struct tree *, const struct stat *);
int tree_current_is_dir(struct tree *);
int tree_current_is_physical_dir(struct tree *);
int tree_errno(struct tree *);
// "." and "..", which the walk passes over in every listing.
inline bool tree_name_is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The order of the names of each directory: as the directory lists them
// (the default), by their bytes, or by inode number. A sorted walk also
// enters the subdirectories in that order.
constexpr int TREE_ORDER_NONE = 0;
constexpr int TREE_ORDER_NAME = 1;
constexpr int TREE_ORDER_INODE = 2;
void tree_set_order(struct tree *, int order);
// Ends the walk. A walk closed before its end returns to the directory it
// started in.
void tree_close(struct tree *);

#endif
