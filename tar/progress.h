// --progress: one status line on standard error with the archive bytes
// read or written, the total when it is known, the rate and the time taken.
// On a terminal the line is redrawn in place a few times a second;
// elsewhere (a log, a pipe) a plain line is written every few seconds.
#ifndef RAVTAPE_PROGRESS_H_INCLUDED
#define RAVTAPE_PROGRESS_H_INCLUDED

#include <cstdint>
#include <string>

struct progress_meter;

// A meter for work that ends at `total` bytes (-1: not known). It writes
// to standard error, in place when that is a terminal.
struct progress_meter *progress_start(int64_t total);
// Every call is cheap: the line is drawn only when its interval has passed
// and the meter is not suspended. All of these take no meter as nothing.
void progress_update(struct progress_meter *, int64_t done);
// Around other output that shares the screen (a listing line, a verbose
// line): the status line is taken away, and drawn again after resume.
void progress_suspend(struct progress_meter *);
void progress_resume(struct progress_meter *);
// Takes the line away until the next update draws it (before a warning).
void progress_erase(struct progress_meter *);
// The last state, ended by a line feed; frees the meter.
void progress_finish(struct progress_meter *, int64_t done);

// The text of the line: "12.3 MiB of 45.6 MiB (27%), 3.4 MiB/s, 0:05"; a
// total below 0 is left out.
std::string progress_text(int64_t done, int64_t total, double seconds);

#endif
