/*
 * Turns the state of a render into one line of text and writes it to a stream, either redrawn in
 * place or as separate lines. start() resets the counts and the clock; frames() and finishing()
 * update the state and call draw(), which decides from the style and the time since the last
 * drawing whether to write. line_open_ records that the cursor stands on an unfinished terminal
 * line, which start(), note() and the destructor end before other text follows. The class holds no
 * lock, so calls on one object must not overlap.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace qm::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often the terminal line is redrawn, and a plain line written.
constexpr auto TERMINAL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto PLAIN_INTERVAL = std::chrono::seconds(5);
constexpr int BAR_WIDTH = 24;

// Asked anew at each terminal drawing, so a resized window takes effect with the next one; 80
// columns stand in when the call fails or reports none.
int terminal_width(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

std::string fixed(double value, int digits) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    return buffer;
}

}  // namespace

ProgressStyle progress_style_for(std::FILE* stream, bool quiet) {
    if (quiet) return ProgressStyle::quiet;
    return ::isatty(::fileno(stream)) ? ProgressStyle::terminal : ProgressStyle::plain;
}

std::string duration_text(double seconds) {
    // Rounding comes before the split into units, so 3599.6 becomes 3600 and prints as 1:00:00,
    // not 59:60. Negative input gives 0:00.
    const long long whole = std::max(0LL, static_cast<long long>(std::llround(seconds)));
    char buffer[48];
    if (whole >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", whole / 60, whole % 60);
    return buffer;
}

std::string progress_line(const std::string& name, long long done, long long total, double seconds,
                          bool with_bar, int width) {
    const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    std::string figures;
    if (total > 0) {
        figures = std::to_string(done) + "/" + std::to_string(total) + " frames";
        if (!with_bar) figures += " (" + std::to_string(std::min(done, total) * 100 / total) + "%)";
    } else {
        figures = std::to_string(done) + " frames";
    }
    figures += ", " + fixed(fps, 1) + " fps";
    if (total > 0 && done > 0 && fps > 0)
        figures +=
            ", " + duration_text(static_cast<double>(std::max(total - done, 0LL)) / fps) + " left";

    std::string bar;
    if (with_bar && total > 0) {
        // With 30 of 120 frames done this is 30 * 24 / 120 = 6 filled cells. Capping done at total
        // keeps the count of dots below from going negative.
        const int filled = static_cast<int>(std::min(done, total) * BAR_WIDTH / total);
        bar = "[" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "] ";
    }
    std::string shown = name;
    if (width > 0) {
        // The name gives way first, keeping its end.
        const int room = width - 1 - static_cast<int>(bar.size() + figures.size()) - 2;
        // One column stays free at the right edge and two are the gap after the name. At width 80,
        // a bar of 27 and figures of 33 characters leave 17, so a longer name becomes "..." and
        // its last 14 characters. Below 4 nothing of the name would fit after the dots.
        if (room < 4)
            shown.clear();
        else if (static_cast<int>(shown.size()) > room)
            shown = "..." + shown.substr(shown.size() - (room - 3));
    }
    std::string line = shown.empty() ? "" : shown + "  ";
    line += bar + figures;
    if (width > 0 && static_cast<int>(line.size()) >= width) line.resize(std::max(width - 1, 0));
    return line;
}

Progress::Progress(ProgressStyle style, std::FILE* stream) : style_(style), stream_(stream) {}

Progress::~Progress() {
    close_line();
}

void Progress::start(const std::string& name, long long total) {
    close_line();
    name_ = name;
    total_ = total;
    done_ = 0;
    finishing_ = false;
    started_ = Clock::now();
    // Counting from the start makes the first unforced plain line wait a full interval after the
    // opening one.
    last_draw_ = started_;
    if (style_ == ProgressStyle::plain) {
        std::fprintf(stream_, "%s: %s\n", name_.c_str(),
                     total_ > 0 ? (std::to_string(total_) + " frames").c_str() : "rendering");
        std::fflush(stream_);
    } else {
        draw(true);
    }
}

void Progress::frames(long long done, long long total) {
    done_ = done;
    total_ = total;
    draw(false);
}

void Progress::finishing() {
    finishing_ = true;
    draw(true);
}

void Progress::close_line() {
    if (!line_open_) return;
    std::fputc('\n', stream_);
    std::fflush(stream_);
    line_open_ = false;
}

void Progress::note(const std::string& line) {
    if (style_ == ProgressStyle::quiet) return;
    close_line();
    std::fprintf(stream_, "%s\n", line.c_str());
    std::fflush(stream_);
}

double Progress::elapsed() const {
    return std::chrono::duration<double>(Clock::now() - started_).count();
}

void Progress::draw(bool force) {
    if (style_ == ProgressStyle::quiet) return;
    const auto now = Clock::now();
    const auto interval = style_ == ProgressStyle::terminal
                              ? TERMINAL_INTERVAL
                              : std::chrono::duration_cast<Clock::duration>(PLAIN_INTERVAL);
    if (style_ == ProgressStyle::plain) {
        // Plain lines only every few seconds, and one when the frames are
        // done; the start and the end have lines of their own.
        if (!force && now - last_draw_ < interval) return;
        last_draw_ = now;
        std::string line = progress_line(name_, done_, total_, elapsed(), false, 0);
        if (finishing_)
            line = name_ + ": " + std::to_string(done_) + " frames rendered, finishing the file";
        std::fprintf(stream_, "%s\n", line.c_str());
        std::fflush(stream_);
        return;
    }
    if (!force && now - last_draw_ < interval) return;
    last_draw_ = now;
    const int width = terminal_width(stream_);
    std::string line = progress_line(name_, done_, total_, elapsed(), true, width);
    if (finishing_) {
        const std::string tail = "  finishing the file";
        // Built again for a narrower width so that the tail fits: at 80 columns the line is given
        // 60, takes at most 59, and the tail's 20 end it at 79. The floor is 1 because a width of
        // 0 would lift the bound.
        line = progress_line(name_, done_, total_, elapsed(), true,
                             std::max(width - static_cast<int>(tail.size()), 1));
        line += tail;
    }
    // The carriage return goes back to the first column and the escape sequence erases what a
    // longer earlier line left behind. With no line break to push the text out, the flush is what
    // makes it appear.
    std::fprintf(stream_, "\r%s\x1b[K", line.c_str());
    std::fflush(stream_);
    line_open_ = true;
}

}  // namespace qm::cli
