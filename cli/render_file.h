// One input rendered into one finished file: a GIF turned into its looping
// clip first, the render job run in a hidden working folder beside the
// output, and its result moved into place only when it succeeded.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/progress.h"
#include "effects/keyframes.h"
#include "effects/settings.h"
#include "video/export_options.h"
#include "video/image_sequence.h"
#include "video/output_formats.h"

namespace qm::cli {

// The working folders of unfinished renders. When a stop request is not
// answered in time, they are removed from the thread that ends the process.
class WorkFolders {
public:
    void add(const std::filesystem::path& folder);
    void remove(const std::filesystem::path& folder);
    // Removes every folder still registered.
    void remove_all();

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;
};

struct FileTask {
    std::string input;
    // The file to write; with to_folder, the folder that takes save_name
    // (or the next free name of it).
    std::filesystem::path output;
    bool to_folder = false;
    std::string save_name;
    const OutputFormat* format = nullptr;
    AnimatedParams params;
    std::optional<FrameRange> frames;
    ExportOptions export_options;
    int threads = 0;
    std::optional<std::string> encoder;
    std::string label;  // the name shown with the progress
    // The image sequence the input names, read at sequence_fps.
    std::optional<ImageSequence> sequence;
    double sequence_fps = 24.0;
    cv::Vec3b background{0, 0, 0};  // BGR, under a source's alpha in formats without it
};

// refused: the input itself is refused (an image sequence whose images are
// found to differ in size as it is read), which ends the program as bad
// arguments do.
enum class Outcome { written, failed, refused, stopped };

struct FileResult {
    Outcome outcome = Outcome::failed;
    std::string message;            // why it failed
    std::filesystem::path written;  // where the result went
    long long frames = 0;           // frames rendered
};

FileResult render_file(const FileTask& task, std::stop_token stop, Progress& progress,
                       WorkFolders& folders);

// The file name an input is saved under in a folder: its name without
// directory and extension (an image sequence's, that of its files before
// the number, or of its folder), cleaned, then "_boiled" and the extension.
std::string save_name_of(const std::string& input, const OutputFormat& format,
                         const std::optional<ImageSequence>& sequence = std::nullopt);

}  // namespace qm::cli
