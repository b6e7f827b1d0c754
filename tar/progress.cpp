// The --progress status line (see progress.h).
#include "progress.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <unistd.h>

#include "libravlo_fe/ravfe.h"

// Keeps one status line on standard error while a long run goes on. Starting a meter notes a
// monotonic start time and hooks erase_shown_line into ravfe_before_diagnostic, so that a warning
// can clear the line first. Updates draw once enough time has gone by; suspending clears the line
// and holds them back until resume. Drawing and erasing share drawn_width, which must match what
// is on the terminal. Finishing draws a last time, unhooks the meter and frees it, so its pointer
// is dead afterwards.
struct progress_meter {
    int64_t total;
    double started;
    double last_drawn;
    bool terminal;
    bool suspended = false;
    size_t drawn_width = 0; // what a terminal shows of the line now
};

namespace {

// A terminal follows the work closely; a log gets a line now and then.
constexpr double terminal_interval = 0.25;
constexpr double plain_interval = 5.0;

// The meter whose line warnings must take away first.
progress_meter *shown_meter = nullptr;

double now()
{
    // The monotonic clock keeps the rate and the intervals right when the system time is set
    // during a run.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string human_bytes(double bytes)
{
    static constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t unit = 0;
    // Stops at the last unit, so huge values stay in EiB. 1536 becomes 1.5 KiB; 1048575 is still
    // below 1024 KiB here and prints as 1024.0 KiB.
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else
        std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

std::string elapsed_text(double seconds)
{
    // Fractions of a second are dropped: 125.9 gives 2:05, and 3725 gives 1:02:05.
    auto s = static_cast<int64_t>(seconds);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", s / 3600,
                      static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
    else
        std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(s / 60),
                      static_cast<int>(s % 60));
    return text;
}

void erase_line(progress_meter *m)
{
    if (m->terminal && m->drawn_width > 0) {
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(m->drawn_width), "");
        std::fflush(stderr);
    }
    m->drawn_width = 0;
}

void draw(progress_meter *m, int64_t done, double at, bool last)
{
    std::string line = std::string(ravfe_progname) + ": " +
                       progress_text(done, m->total, at - m->started);
    if (m->terminal) {
        // Blanks cover what a longer line left on the screen.
        size_t width = line.size();
        // After a 40-column line, a 36-column one gets 4 blanks, yet 36 is what drawn_width
        // records.
        if (width < m->drawn_width)
            line.append(m->drawn_width - width, ' ');
        std::fprintf(stderr, "\r%s%s", line.c_str(), last ? "\n" : "");
        m->drawn_width = last ? 0 : width;
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
    m->last_drawn = at;
}

void erase_shown_line()
{
    if (shown_meter != nullptr)
        erase_line(shown_meter);
}

} // namespace

std::string progress_text(int64_t done, int64_t total, double seconds)
{
    std::string text = human_bytes(static_cast<double>(done));
    if (total >= 0) {
        // A total of 0 counts as 100%, which also avoids dividing by zero; more bytes than
        // expected still show 100%.
        const int64_t percent = total > 0 ? done * 100 / total : 100;
        text += " of " + human_bytes(static_cast<double>(total)) + " (" +
                std::to_string(percent > 100 ? 100 : percent) + "%)";
    }
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    text += ", " + human_bytes(rate) + "/s, " + elapsed_text(seconds);
    return text;
}

struct progress_meter *progress_start(int64_t total)
{
    auto *m = new progress_meter;
    m->total = total;
    // Counting the start as a draw delays the first line by one full interval.
    m->started = m->last_drawn = now();
    m->terminal = isatty(STDERR_FILENO) != 0;
    shown_meter = m;
    ravfe_before_diagnostic = erase_shown_line;
    return m;
}

void progress_update(struct progress_meter *m, int64_t done)
{
    if (m == nullptr || m->suspended)
        return;
    const double at = now();
    const double interval = m->terminal ? terminal_interval : plain_interval;
    if (at - m->last_drawn >= interval)
        draw(m, done, at, false);
}

void progress_suspend(struct progress_meter *m)
{
    if (m == nullptr)
        return;
    // last_drawn stays as it is, so the first update after resume draws at once if the interval
    // has passed meanwhile.
    erase_line(m);
    m->suspended = true;
}

void progress_resume(struct progress_meter *m)
{
    if (m != nullptr)
        m->suspended = false;
}

void progress_erase(struct progress_meter *m)
{
    if (m != nullptr)
        erase_line(m);
}

void progress_finish(struct progress_meter *m, int64_t done)
{
    if (m == nullptr)
        return;
    erase_line(m);
    draw(m, done, now(), true);
    // A meter started later has taken over the hook and keeps it.
    if (shown_meter == m) {
        shown_meter = nullptr;
        ravfe_before_diagnostic = nullptr;
    }
    delete m;
}
