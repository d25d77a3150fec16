// The progress of a render on standard error: on a terminal one line that
// updates itself (bar, frames done of all, frames per second, time left);
// elsewhere a plain line every few seconds; nothing when quiet.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace qm::cli {

enum class ProgressStyle { terminal, plain, quiet };

// The style for the stream: quiet when asked, terminal when it is one.
ProgressStyle progress_style_for(std::FILE* stream, bool quiet);

// "1:05", "12:00:07": whole seconds as minutes and seconds, with hours
// when there are any.
std::string duration_text(double seconds);

// The line that shows a render's progress, without the line break; `width`
// bounds its length on a terminal (0: no bound). total 0 is an unknown
// count: no bar and no time left.
std::string progress_line(const std::string& name, long long done, long long total, double seconds,
                          bool with_bar, int width);

class Progress {
public:
    Progress(ProgressStyle style, std::FILE* stream);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A new render of `total` frames (0 when unknown) under the given name.
    void start(const std::string& name, long long total);
    // `done` frames of `total` (0: unknown) are rendered.
    void frames(long long done, long long total);
    // Every frame is rendered; the encoder finishes the file.
    void finishing();
    // Ends the progress line, if one is open, so that other lines can follow.
    void close_line();
    // A line of its own, after the progress line, unless quiet.
    void note(const std::string& line);

    // Seconds since start().
    double elapsed() const;

private:
    void draw(bool force);

    ProgressStyle style_;
    std::FILE* stream_;
    std::string name_;
    long long total_ = 0;
    long long done_ = 0;
    bool finishing_ = false;
    bool line_open_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace qm::cli
