/*
 * Makes the benchmarks' temporary folders and test clips, the clips by running ffmpeg as a child
 * process and turning a failure into an exception.
 */
#include "bench/support.h"

#include <stdlib.h>

#include <stdexcept>

#include "system/child_process.h"

namespace qm::bench {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string and path_ is
    // taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void run_ffmpeg(const std::vector<std::string>& args) {
    ChildCommand command{"ffmpeg", {"-nostdin", "-loglevel", "error", "-y"}, true, ChildOutput::Inherit};
    command.args.insert(command.args.end(), args.begin(), args.end());
    if (int status = run_child(command); status != 0)
        throw std::runtime_error("ffmpeg failed with status " + std::to_string(status));
}

void make_media(const fs::path& path, int width, int height, int frames, int fps,
                const std::string& pattern) {
    std::vector<std::string> args = {
        "-f", "lavfi", "-i",
        pattern + "=size=" + std::to_string(width) + "x" + std::to_string(height) +
            ":rate=" + std::to_string(fps),
        "-frames:v", std::to_string(frames)};
    // For a GIF no codec is named, which leaves the choice to ffmpeg.
    if (path.extension() != ".gif")
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    args.push_back(path.string());
    run_ffmpeg(args);
}

}  // namespace qm::bench
