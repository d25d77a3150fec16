// quivermark-render: the effect without a window, for one clip, a batch of
// clips, or a frame range of a clip rendered on a farm.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "cli/options.h"
#include "cli/progress.h"
#include "cli/render_file.h"
#include "cli/stop_children.h"
#include "effects/line_boil.h"
#include "system/allocator.h"
#include "system/process_control.h"
#include "video/encoder.h"

namespace {
namespace fs = std::filesystem;
using namespace qm;
using namespace qm::cli;

// How long a stop request may take before the process ends on its own.
constexpr auto STOP_LIMIT = std::chrono::milliseconds(400);

void error_line(Progress& progress, const std::string& line) {
    progress.close_line();
    std::fprintf(stderr, "quivermark-render: %s\n", line.c_str());
    std::fflush(stderr);
}

std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f s", seconds);
    return buffer;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: SIGINT and SIGTERM go to the thread that
    // turns them into a stop request.
    block_termination_signals();
    ignore_broken_pipes();
    // Freed frames kept for the next ones, as in the service: without it a
    // 1080p render faulted in about 2,000 fresh pages a frame, 1.5 to 2.5 s
    // of processor time of its 20.
    tune_allocator();

    ParseResult parsed = parse_command_line(argc, argv);
    if (!parsed.request) {
        if (!parsed.out_text.empty()) std::fputs(parsed.out_text.c_str(), stdout);
        if (!parsed.error_line.empty()) std::fprintf(stderr, "%s\n", parsed.error_line.c_str());
        end_process(parsed.exit_status);
    }
    const Request& request = *parsed.request;
    // --threads keeps the whole render to about that many processors: the
    // effect's threads share one pool of that size, and the render job bounds
    // its encoder runs likewise (RenderOptions::encoder_threads).
    if (request.threads > 0) cv::setNumThreads(request.threads);
    // The effect's tables are built while the clips are looked at (each
    // render's job would start them too, a little later); the process ends
    // without waiting for the thread.
    try {
        std::thread(build_effect_tables).detach();
    } catch (const std::system_error&) {
    }

    // A signal asks the render to stop; the render job ends its threads,
    // kills its encoder and removes its files within a frame or so. Should it
    // take longer, this thread ends the encoder, removes the working folders
    // and ends the process itself.
    std::stop_source stop;
    std::atomic<int> signal_number{0};
    std::mutex ending_mutex;
    std::condition_variable ending_cv;
    bool ending = false;
    WorkFolders folders;
    on_termination_signal([&](int signal) {
        signal_number = signal;
        stop.request_stop();
        std::unique_lock lock(ending_mutex);
        if (ending_cv.wait_for(lock, STOP_LIMIT, [&] { return ending; })) return;
        stop_own_children();
        folders.remove_all();
        end_process(128 + signal);
    });
    auto finish = [&](int status) {
        {
            std::lock_guard lock(ending_mutex);
            ending = true;
        }
        ending_cv.notify_all();
        end_process(status);
    };

    Progress progress(progress_style_for(stderr, request.quiet), stderr);
    const std::optional<std::string> encoder = find_ffmpeg();
    if (!encoder)
        progress.note(
            "quivermark-render: ffmpeg was not found; MP4 output will be MPEG-4 without "
            "sound, and the other formats fail");

    if (request.to_folder) {
        std::error_code ec;
        fs::create_directories(request.output, ec);
        if (ec || !fs::is_directory(request.output, ec)) {
            error_line(progress, "cannot create the folder " + request.output);
            finish(2);
        }
    }

    const std::size_t count = request.inputs.size();
    std::size_t written = 0;
    std::vector<std::string> failures;
    int render_failures = 0;
    bool was_stopped = false;
    for (std::size_t i = 0; i < count && !stop.stop_requested(); ++i) {
        const std::string& input = request.inputs[i];
        FileTask task;
        task.input = input;
        task.output = request.output;
        task.to_folder = request.to_folder;
        task.format = request.format;
        task.sequence = request.sequences[i];
        task.save_name = save_name_of(input, *request.format, task.sequence);
        task.params = request.params;
        task.frames = request.frames;
        task.export_options = request.export_options;
        task.threads = request.threads;
        task.encoder = encoder;
        task.sequence_fps = request.sequence_fps;
        task.background = request.background;
        task.label = fs::path(input).filename().string();
        if (count > 1)
            task.label =
                "[" + std::to_string(i + 1) + "/" + std::to_string(count) + "] " + task.label;

        const FileResult result = render_file(task, stop.get_token(), progress, folders);
        switch (result.outcome) {
            case Outcome::written:
                ++written;
                progress.note(task.label + ": " + std::to_string(result.frames) + " frames in " +
                              seconds_text(progress.elapsed()) + ", wrote " +
                              result.written.string());
                break;
            case Outcome::failed:
            case Outcome::refused:
                failures.push_back(input);
                if (result.outcome == Outcome::failed) ++render_failures;
                error_line(progress, input + ": " + result.message);
                break;
            case Outcome::stopped:
                was_stopped = true;
                break;
        }
        if (was_stopped) break;
    }

    if (was_stopped || stop.stop_requested()) {
        progress.note("quivermark-render: stopped; the unfinished render was removed");
        const int signal = signal_number.load();
        finish(128 + (signal ? signal : SIGINT));
    }
    if (count > 1 || request.to_folder) {
        std::string summary =
            std::to_string(written) + " of " + std::to_string(count) + " rendered";
        if (!failures.empty()) {
            summary += ", " + std::to_string(failures.size()) + " failed:";
            for (const std::string& input : failures) summary += " " + input;
        }
        progress.note(summary);
    }
    // Only refused inputs: as bad arguments; any render that failed: 1.
    finish(failures.empty() ? 0 : render_failures ? 1 : 2);
}
