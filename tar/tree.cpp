// The directory tree walker. A directory is listed completely before any of
// its subdirectories is entered; subdirectories wait on a stack, the one
// pushed last entered first. The walker returns to a parent with chdir("..")
// except where it came in through a symbolic link (and at the starting
// point), where it returns with fchdir() to a descriptor saved on the way in.
#include "tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "libravlo_fe/ravfe.h"

namespace {

constexpr int CACHED_STAT = 0x10;
constexpr int CACHED_LSTAT = 0x20;

constexpr int STACK_DIR = 1;
constexpr int STACK_DIR_LINK = 2;
constexpr int STACK_FIRST_VISIT = 4;
constexpr int STACK_DESCEND = 8;
constexpr int STACK_OPEN = 16;
constexpr int STACK_ASCEND = 32;

constexpr size_t first_path_buffer_size = 1024;

} // namespace

struct tree_stack_entry {
    tree_stack_entry *next;
    tree_stack_entry *parent;
    char *name;
    size_t saved_dirname_length;
    int flags;
    int parent_fd;
    // Identity of the directory, recorded when it was pushed for entering,
    // so that the walk can tell when a link leads back into itself.
    bool has_identity;
    dev_t dev;
    ino_t ino;
};

// The names of one directory, read whole and sorted (TREE_ORDER_NAME,
// TREE_ORDER_INODE), handed out from `next` on.
struct tree_listing {
    struct name {
        std::string text;
        ino_t ino;
        unsigned char type; // DT_*, as the directory listed it
    };
    std::vector<name> names;
    size_t next = 0;
    int error = 0; // reading the directory stopped with this error
};

struct tree {
    tree_stack_entry *stack;
    tree_stack_entry *current;
    DIR *dir;
    struct dirent *dir_entry;
    int order;              // TREE_ORDER_*
    tree_listing *listing;  // the sorted directory being handed out
    int flags;
    int visit_type;
    int error;
    char *path_buffer;
    size_t path_buffer_size;
    const char *access_name;
    size_t dirname_length;
    size_t path_length;
    struct stat lstat_buf;
    struct stat stat_buf;
    unsigned char listed_type; // DT_* of the current name, DT_UNKNOWN when not listed
    ino_t listed_ino;          // the inode number listed with it, 0 when not listed
};

namespace {

// Saves the working directory. A directory we may only search, not read,
// can still be returned to through a path-only descriptor.
int save_working_directory()
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

tree_stack_entry *tree_push(tree *t, const char *name)
{
    auto *entry = static_cast<tree_stack_entry *>(calloc(1, sizeof(tree_stack_entry)));
    char *copy = strdup(name);
    if (entry == nullptr || copy == nullptr) {
        ravfe_errc(1, 0, "Out of memory");
    }
    entry->next = t->stack;
    entry->parent = t->current;
    entry->name = copy;
    entry->parent_fd = -1;
    entry->flags = STACK_DESCEND | STACK_OPEN | STACK_ASCEND;
    entry->saved_dirname_length = t->dirname_length;
    t->stack = entry;
    return entry;
}

void set_access_name_from_dirname(tree *t)
{
    const char *p = t->path_buffer + t->dirname_length;
    while (*p == '/')
        ++p;
    t->access_name = p;
}

void tree_append(tree *t, const char *name, size_t length)
{
    // Trailing slashes say nothing about the name; "/" itself stays.
    while (length > 1 && name[length - 1] == '/')
        --length;
    size_t needed = t->dirname_length + 1 + length + 1;
    if (needed > t->path_buffer_size) {
        size_t size = t->path_buffer_size < first_path_buffer_size ? first_path_buffer_size
                                                                   : t->path_buffer_size;
        while (size < needed)
            size *= 2;
        char *grown = static_cast<char *>(realloc(t->path_buffer, size));
        if (grown == nullptr) {
            ravfe_errc(1, 0, "Out of memory");
        }
        t->path_buffer = grown;
        t->path_buffer_size = size;
    }
    char *p = t->path_buffer + t->dirname_length;
    if (t->dirname_length > 0 && p[-1] != '/')
        *p++ = '/';
    memcpy(p, name, length);
    p[length] = '\0';
    t->access_name = p;
    t->path_length = static_cast<size_t>(p + length - t->path_buffer);
}

void tree_pop(tree *t)
{
    tree_stack_entry *top = t->stack;
    if (top == nullptr)
        return;
    if (t->path_buffer != nullptr) {
        t->path_buffer[t->dirname_length] = '\0';
        t->path_length = t->dirname_length;
    }
    if (top == t->current)
        t->current = top->parent;
    t->stack = top->next;
    t->dirname_length = top->saved_dirname_length;
    if (t->path_buffer != nullptr)
        set_access_name_from_dirname(t);
    // A descriptor still saved here belongs to a directory that was never
    // left normally (it could not be entered, or the walk was cut short).
    if (top->parent_fd >= 0)
        close(top->parent_fd);
    free(top->name);
    free(top);
}

int tree_ascend(tree *t)
{
    tree_stack_entry *top = t->stack;
    int result = 0;
    if (top->flags & STACK_DIR_LINK) {
        if (fchdir(top->parent_fd) != 0) {
            t->error = errno;
            result = TREE_VISIT_FATAL;
        }
        close(top->parent_fd);
        top->parent_fd = -1;
    } else if (chdir("..") != 0) {
        t->error = errno;
        result = TREE_VISIT_FATAL;
    }
    return result;
}

// Leaves the directory being read after a failure to read it.
int leave_after_error(tree *t, int error)
{
    int r = tree_ascend(t);
    tree_pop(t);
    if (r != 0)
        return r;
    t->error = error;
    return TREE_VISIT_DIR_ERROR;
}

// Reads the open directory whole, closes it, and sorts its names: by their
// bytes, or by inode number (the order in which a disk reads them fastest).
void read_sorted_listing(tree *t)
{
    auto *listing = new tree_listing;
    for (;;) {
        errno = 0;
        struct dirent *d = readdir(t->dir);
        if (d == nullptr) {
            listing->error = errno;
            break;
        }
        if (!tree_name_is_dot_or_dotdot(d->d_name))
            listing->names.push_back({d->d_name, d->d_ino, d->d_type});
    }
    closedir(t->dir);
    t->dir = nullptr;
    using name = tree_listing::name;
    if (t->order == TREE_ORDER_INODE)
        std::sort(listing->names.begin(), listing->names.end(), [](const name &a, const name &b) {
            return a.ino != b.ino ? a.ino < b.ino : a.text < b.text;
        });
    else
        std::sort(listing->names.begin(), listing->names.end(),
                  [](const name &a, const name &b) { return a.text < b.text; });
    t->listing = listing;
}

// The subdirectories pushed while their parent was listed wait on the stack
// last one first; in a sorted walk they are entered in the listing's order.
void enter_pushed_in_listing_order(tree *t)
{
    std::vector<tree_stack_entry *> pushed;
    for (tree_stack_entry *e = t->stack; e != nullptr && e != t->current; e = e->next)
        pushed.push_back(e);
    if (pushed.size() < 2)
        return;
    tree_stack_entry *below = pushed.back()->next;
    std::reverse(pushed.begin(), pushed.end());
    for (size_t i = 0; i < pushed.size(); ++i)
        pushed[i]->next = i + 1 < pushed.size() ? pushed[i + 1] : below;
    t->stack = pushed.front();
}

// A directory whose reading failed part way is reported, not passed off as
// complete. Subdirectories already pushed are still walked, and it is left
// in the usual way after them. 0: the directory ended well.
int end_of_directory(tree *t, int error)
{
    if (error == 0)
        return 0;
    t->error = error;
    t->path_buffer[t->dirname_length] = '\0';
    t->path_length = t->dirname_length;
    t->access_name = ".";
    t->flags &= ~(CACHED_STAT | CACHED_LSTAT);
    return TREE_VISIT_DIR_ERROR;
}

int next_result(tree *t)
{
    for (;;) {
        tree_stack_entry *top = t->stack;
        if (top == nullptr)
            return 0;
        if (t->dir == nullptr && t->listing == nullptr) {
            if (top->flags & STACK_FIRST_VISIT) {
                t->current = top;
                t->listed_type = DT_UNKNOWN;
                t->listed_ino = 0;
                tree_append(t, top->name, strlen(top->name));
                top->flags &= ~STACK_FIRST_VISIT;
                return TREE_VISIT_ENTRY;
            }
            if (top->flags & STACK_DESCEND) {
                t->current = top;
                tree_append(t, top->name, strlen(top->name));
                top->flags &= ~STACK_DESCEND;
                t->dirname_length = t->path_length;
                if (top->flags & STACK_DIR_LINK) {
                    top->parent_fd = save_working_directory();
                    if (top->parent_fd < 0) {
                        t->error = errno;
                        tree_pop(t);
                        return TREE_VISIT_DIR_ERROR;
                    }
                }
                if (chdir(top->name) != 0) {
                    t->error = errno;
                    tree_pop(t);
                    return TREE_VISIT_DIR_ERROR;
                }
                return TREE_VISIT_DIR_ENTERED;
            }
            if (top->flags & STACK_OPEN) {
                top->flags &= ~STACK_OPEN;
                t->dir = opendir(".");
                if (t->dir == nullptr)
                    return leave_after_error(t, errno);
                if (t->order != TREE_ORDER_NONE)
                    read_sorted_listing(t);
            } else if (top->flags & STACK_ASCEND) {
                int r = tree_ascend(t);
                tree_pop(t);
                return r != 0 ? r : TREE_VISIT_DIR_LEFT;
            } else {
                tree_pop(t);
                t->flags &= ~(CACHED_STAT | CACHED_LSTAT);
                continue;
            }
        }
        if (tree_listing *listing = t->listing) {
            if (listing->next == listing->names.size()) {
                const int error = listing->error;
                delete listing;
                t->listing = nullptr;
                enter_pushed_in_listing_order(t);
                if (int r = end_of_directory(t, error); r != 0)
                    return r;
                continue;
            }
            const tree_listing::name &name = listing->names[listing->next++];
            t->flags &= ~(CACHED_STAT | CACHED_LSTAT);
            t->listed_type = name.type;
            t->listed_ino = name.ino;
            tree_append(t, name.text.data(), name.text.size());
            return TREE_VISIT_ENTRY;
        }
        errno = 0;
        t->dir_entry = readdir(t->dir);
        if (t->dir_entry == nullptr) {
            int error = errno;
            closedir(t->dir);
            t->dir = nullptr;
            if (int r = end_of_directory(t, error); r != 0)
                return r;
            continue;
        }
        if (tree_name_is_dot_or_dotdot(t->dir_entry->d_name))
            continue;
        t->flags &= ~(CACHED_STAT | CACHED_LSTAT);
        t->listed_type = t->dir_entry->d_type;
        t->listed_ino = t->dir_entry->d_ino;
        tree_append(t, t->dir_entry->d_name, strlen(t->dir_entry->d_name));
        return TREE_VISIT_ENTRY;
    }
}

// True when the directory (dev, ino) is one the walk is already inside.
bool is_walk_ancestor(const tree *t, dev_t dev, ino_t ino)
{
    for (const tree_stack_entry *e = t->current; e != nullptr; e = e->parent)
        if (e->has_identity && e->dev == dev && e->ino == ino)
            return true;
    return false;
}

} // namespace

struct tree *tree_open(const char *path)
{
    auto *t = static_cast<tree *>(calloc(1, sizeof(tree)));
    if (t == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    tree_stack_entry *bottom = tree_push(t, path);
    bottom->flags = STACK_FIRST_VISIT | STACK_ASCEND | STACK_DIR_LINK;
    bottom->parent_fd = save_working_directory();
    if (bottom->parent_fd < 0) {
        int error = errno;
        tree_pop(t);
        free(t);
        errno = error;
        return nullptr;
    }
    return t;
}

int tree_next(struct tree *t)
{
    if (t->visit_type == TREE_VISIT_FATAL) {
        fputs("Unable to continue traversing directory heirarchy after a fatal error.\n",
              stderr);
        abort();
    }
    t->visit_type = next_result(t);
    return t->visit_type;
}

int tree_descend(struct tree *t)
{
    if (t->visit_type != TREE_VISIT_ENTRY)
        return TREE_DESCEND_NONE;
    int flag;
    const struct stat *st;
    if (tree_current_is_physical_dir(t)) {
        flag = STACK_DIR;
        st = tree_current_lstat(t);
    } else if (tree_current_is_dir(t)) {
        flag = STACK_DIR_LINK;
        st = tree_current_stat(t);
    } else {
        return TREE_DESCEND_NONE;
    }
    if (st == nullptr)
        return TREE_DESCEND_NONE;
    if (is_walk_ancestor(t, st->st_dev, st->st_ino))
        return TREE_DESCEND_LOOP;
    tree_stack_entry *entry = tree_push(t, t->access_name);
    entry->flags |= flag;
    entry->has_identity = true;
    entry->dev = st->st_dev;
    entry->ino = st->st_ino;
    return TREE_DESCEND_PUSHED;
}

const char *tree_current_path(struct tree *t)
{
    return t->path_buffer != nullptr ? t->path_buffer : "";
}

const char *tree_current_access_path(struct tree *t)
{
    return t->access_name != nullptr ? t->access_name : "";
}

const struct stat *tree_current_stat(struct tree *t)
{
    if (!(t->flags & CACHED_STAT)) {
        if (stat(tree_current_access_path(t), &t->stat_buf) != 0)
            return nullptr;
        t->flags |= CACHED_STAT;
    }
    return &t->stat_buf;
}

const struct stat *tree_current_lstat(struct tree *t)
{
    if (!(t->flags & CACHED_LSTAT)) {
        if (lstat(tree_current_access_path(t), &t->lstat_buf) != 0)
            return nullptr;
        t->flags |= CACHED_LSTAT;
    }
    return &t->lstat_buf;
}

ino_t tree_current_listed_ino(struct tree *t)
{
    return t->visit_type == TREE_VISIT_ENTRY ? t->listed_ino : 0;
}

int tree_current_listed_as_file(struct tree *t)
{
    return t->visit_type == TREE_VISIT_ENTRY && t->listed_type == DT_REG ? 1 : 0;
}

void tree_set_current_lstat(struct tree *t, const struct stat *st)
{
    t->lstat_buf = *st;
    t->flags |= CACHED_LSTAT;
}

int tree_current_is_dir(struct tree *t)
{
    if (t->flags & CACHED_LSTAT) {
        if (S_ISDIR(t->lstat_buf.st_mode))
            return 1;
        if (!S_ISLNK(t->lstat_buf.st_mode))
            return 0;
    }
    const struct stat *st = tree_current_stat(t);
    return st != nullptr && S_ISDIR(st->st_mode);
}

int tree_current_is_physical_dir(struct tree *t)
{
    if ((t->flags & CACHED_STAT) && !S_ISDIR(t->stat_buf.st_mode))
        return 0;
    const struct stat *st = tree_current_lstat(t);
    return st != nullptr && S_ISDIR(st->st_mode);
}

int tree_errno(struct tree *t) { return t->error; }

void tree_set_order(struct tree *t, int order) { t->order = order; }

void tree_close(struct tree *t)
{
    if (t == nullptr)
        return;
    if (t->dir != nullptr)
        closedir(t->dir);
    delete t->listing;
    // Cut short: go back to where the walk began, whose descriptor the
    // bottom entry still holds.
    tree_stack_entry *bottom = t->stack;
    while (bottom != nullptr && bottom->next != nullptr)
        bottom = bottom->next;
    if (bottom != nullptr && bottom->parent_fd >= 0 && fchdir(bottom->parent_fd) != 0)
        fprintf(stderr, "Cannot return to the starting directory: %s\n", strerror(errno));
    while (t->stack != nullptr)
        tree_pop(t);
    free(t->path_buffer);
    free(t);
}
