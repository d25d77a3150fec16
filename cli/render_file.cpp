#include "cli/render_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <system_error>

#include "service/config.h"
#include "service/names.h"
#include "system/files.h"
#include "video/colour.h"
#include "video/frame_decoder.h"
#include "video/gif.h"
#include "video/image_sequence.h"
#include "video/sequence_reader.h"
#include "video/render_job.h"
#include "video/opencv_files.h"

namespace qm::cli {
namespace {
namespace fs = std::filesystem;

FileResult failed(std::string message) {
    FileResult result;
    result.outcome = Outcome::failed;
    result.message = std::move(message);
    return result;
}

FileResult stopped() {
    FileResult result;
    result.outcome = Outcome::stopped;
    return result;
}

// Reads "Frame N/T" into done and total.
bool parse_frame_message(const std::string& message, long long& done, long long& total) {
    constexpr std::string_view prefix = "Frame ";
    if (!message.starts_with(prefix)) return false;
    const char* at = message.data() + prefix.size();
    const char* end = message.data() + message.size();
    // "Frame 12/300" gives 12 and 300. The first number must end at a slash and the second at the
    // end of the message, so a text that merely begins alike is not taken for a count.
    auto [slash, ec] = std::from_chars(at, end, done);
    if (ec != std::errc() || slash == end || *slash != '/') return false;
    auto [rest, ec2] = std::from_chars(slash + 1, end, total);
    return ec2 == std::errc() && rest == end;
}

// The job's description of its failure, without its "Error: " prefix.
std::string failure_text(const std::string& message) {
    constexpr std::string_view prefix = "Error: ";
    return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// Moves the finished file onto `target`, replacing what is there.
std::string move_replacing(const fs::path& from, const fs::path& target) {
    std::error_code ec;
    fs::rename(from, target, ec);
    if (ec) return "cannot write " + target.string() + ": " + ec.message();
    return {};
}

// Moves the finished file into the folder under the first free name of
// save_name. The name is taken by creating it exclusively, so a file that
// appears meanwhile is never replaced.
std::string move_to_free_name(const fs::path& from, const fs::path& folder,
                              const std::string& save_name, fs::path& written) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const fs::path target = unique_path(folder, save_name);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Another file took the name between the search and the creation, so the search runs
            // again.
            if (errno == EEXIST) continue;
            return "cannot write " + target.string() + ": " + errno_text(errno);
        }
        ::close(fd);
        // The empty file just created holds the name until the rename replaces it.
        std::string problem = move_replacing(from, target);
        if (!problem.empty()) {
            // Without this the empty placeholder would stay behind under the save name.
            std::error_code ec;
            fs::remove(target, ec);
            return problem;
        }
        written = target;
        return {};
    }
    return "no free name for " + save_name + " in " + folder.string();
}

}  // namespace

void WorkFolders::add(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(folder);
}

void WorkFolders::remove(const fs::path& folder) {
    // The deletion runs before the lock is taken, so a large folder does not hold up other
    // threads. The folder stays registered until then, which lets remove_all() still find it if
    // the process ends meanwhile.
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::lock_guard lock(mutex_);
    std::erase(folders_, folder);
}

void WorkFolders::remove_all() {
    std::lock_guard lock(mutex_);
    // Each folder gets its own error code, and errors are ignored, so one that cannot be deleted
    // does not keep the others from being tried.
    for (const fs::path& folder : folders_) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    folders_.clear();
}

namespace {

// The name an input is known by: a sequence's files' name before the number
// ("shot" of shot_%04d.png or shot_0001.png) or its folder's, else the
// file's.
std::string input_name(const std::string& input, const std::optional<ImageSequence>& sequence) {
    std::error_code ec;
    const fs::path path(input);
    if (fs::is_directory(path, ec)) return path.lexically_normal().filename().empty()
                                               ? path.lexically_normal().parent_path().filename().string()
                                               : path.lexically_normal().filename().string();
    if (!sequence) return input;
    std::string name = sequence->pattern.substr(0, sequence->pattern.find('%'));
    while (!name.empty() && (name.back() == '_' || name.back() == '.' || name.back() == '-')) name.pop_back();
    if (name.empty()) name = path.parent_path().filename().string();
    return name + ".seq";
}

}  // namespace

std::string save_name_of(const std::string& input, const OutputFormat& format,
                         const std::optional<ImageSequence>& sequence) {
    return sanitize_name(source_name_from_filename(input_name(input, sequence))) + "_boiled" +
           format.extension;
}

FileResult render_file(const FileTask& task, std::stop_token stop, Progress& progress,
                       WorkFolders& folders) {
    const OutputFormat& format = task.format ? *task.format : default_output_format();
    fs::path folder = task.to_folder ? task.output : task.output.parent_path();
    if (folder.empty()) folder = ".";

    // The working folder, beside the output so that the result moves into
    // place in one step.
    std::string pattern = (folder / ".quivermark-render-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return failed("cannot create a working folder in " + folder.string() + ": " +
                      errno_text(errno));
    const fs::path work = pattern;
    folders.add(work);
    struct Cleanup {
        WorkFolders& folders;
        const fs::path& work;
        ~Cleanup() { folders.remove(work); }
    } cleanup{folders, work};

    progress.start(task.label, 0);

    // An animated GIF becomes the looping clip the page's upload makes.
    std::string input = task.input;
    if (has_extension(input, ".gif")) {
        const fs::path clip = work / "input.mp4";
        try {
            convert_gif_to_video(input, clip.string(), DEFAULT_GIF_DURATION);
        } catch (const std::exception& e) {
            if (stop.stop_requested()) return stopped();
            return failed(std::string("Failed to process GIF: ") + e.what());
        }
        if (stop.stop_requested()) return stopped();
        input = clip.string();
    }
    // An image sequence is read where it lies; its first image tells its
    // figures.
    std::optional<SequenceClip> sequence;
    if (task.sequence) {
        try {
            sequence = SequenceReader(*task.sequence, 1).figures();
        } catch (const std::exception& e) {
            return failed(e.what());
        }
        if (sequence->bit_depth > 8)
            if (const auto warning = colour_warning(SourceColour{.bit_depth = sequence->bit_depth}))
                progress.note(task.label + ": " + *warning);
    }
    // A clip's colour is read while its alpha is looked for: each opens the
    // file and decodes its first frame (about 20 ms at 4K).
    std::future<SourceColour> clip_colour;
    if (!sequence) {
        try {
            clip_colour = std::async(std::launch::async, [&input] { return probe_colour(input); });
        } catch (const std::system_error&) {
            clip_colour = std::async(std::launch::deferred, [&input] { return probe_colour(input); });
        }
    }
    const bool alpha = sequence ? sequence->alpha : clip_has_alpha(input);
    if (alpha) progress.note(task.label + ": the clip has alpha");

    RenderJob job;
    job.input_path = input;
    job.sequence = task.sequence;
    job.sequence_fps = task.sequence_fps;
    job.output_path = (work / (std::string("render") + format.extension)).string();
    if (format.image_sequence) {
        // Numbered files: into a folder of the working folder, then beside
        // each other where they go.
        job.output_path = (work / "frames").string();
        job.frame_pattern = task.to_folder
                                ? fs::path(task.save_name).replace_extension().string() + "_%05d.png"
                                : fs::path(task.output).filename().string();
    }
    job.params = task.params;
    job.encoder = task.encoder;
    job.format = &format;
    // A sequence's frames are its images' RGB, untagged.
    job.colour = sequence ? SourceColour{.rgb = true} : clip_colour.get();
    job.export_options = task.export_options;
    job.alpha = alpha;
    job.background = task.background;
    if (const auto warning = colour_warning(job.colour)) progress.note(task.label + ": " + *warning);

    RenderOptions options;
    options.workers = task.threads;
    options.encoder_threads = task.threads;
    options.stop = stop;
    options.return_memory_after_frames = true;
    if (task.frames) {
        options.first_frame = task.frames->first;
        options.end_frame = task.frames->end;
        options.with_audio = false;
    }

    JobStatus last = starting_record();
    long long done = 0;
    long long clip_total = 0;
    process_video_task(
        job,
        [&](const JobStatus& record) {
            if (stop.stop_requested()) return false;
            last = record;
            if (record.status != JobState::processing) return true;
            // The total is the output's frames: those of the range at the
            // output's rate.
            if (parse_frame_message(record.message, done, clip_total)) {
                progress.frames(done, clip_total);
            } else if (record.message == "Encoding for web..." && done > 0) {
                progress.finishing();
            }
            return true;
        },
        options);

    if (stop.stop_requested()) return stopped();
    if (last.status == JobState::error) {
        FileResult result = failed(failure_text(last.message));
        if (last.input_refused) result.outcome = Outcome::refused;
        return result;
    }
    if (last.status != JobState::complete) return failed("the render ended without a result");
    if (done == 0) {
        if (!task.frames) return failed("the clip has no frames");
        std::string range =
            std::to_string(task.frames->first) + ":" + std::to_string(task.frames->end);
        double count = sequence ? sequence->total_frames : 0.0;
        if (!sequence) {
            const std::unique_ptr<cv::VideoCapture> reader = open_capture(input);
            if (reader->isOpened()) count = reader->get(cv::CAP_PROP_FRAME_COUNT);
        }
        if (count >= 1)
            range += " (the clip has " + std::to_string(static_cast<long long>(count)) + ")";
        return failed("no frames in the range " + range);
    }

    // A range past the clip's end renders to the end; the clip's length is
    // where its frames ran out. (At a lower rate, or cut to a target's
    // length, fewer frames than the range holds are what was asked.)
    const bool every_frame = task.export_options.fps == 0 && !task.export_options.target;
    if (task.frames && every_frame && task.frames->first + done < task.frames->end) {
        const std::string first = std::to_string(task.frames->first);
        const std::string length = std::to_string(task.frames->first + done);
        progress.note(task.label + ": warning: --frames " + first + ":" +
                      std::to_string(task.frames->end) +
                      " goes past the end of the clip, which has " + length + " frames; rendered " +
                      first + ":" + length);
    }

    FileResult result;
    result.outcome = Outcome::written;
    result.frames = done;
    std::string problem;
    if (format.image_sequence) {
        // The frames join the folder, replacing files of their names (the
        // chunks of one render fill one folder).
        const fs::path into = task.to_folder ? task.output : fs::path(task.output).parent_path();
        std::error_code ec;
        for (const auto& frame : fs::directory_iterator(job.output_path, ec)) {
            fs::rename(frame.path(), (into.empty() ? fs::path(".") : into) / frame.path().filename(), ec);
            if (ec) return failed("cannot move " + frame.path().filename().string() + " into place: " + ec.message());
        }
        result.written = into / job.frame_pattern;
        return result;
    }
    if (task.to_folder) {
        problem = move_to_free_name(job.output_path, task.output, task.save_name, result.written);
    } else {
        problem = move_replacing(job.output_path, task.output);
        result.written = task.output;
    }
    if (!problem.empty()) return failed(problem);
    return result;
}

}  // namespace qm::cli
