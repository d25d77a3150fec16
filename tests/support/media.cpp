#include "tests/support/media.h"

#include <stdexcept>
#include <vector>

#include "tests/support/process.h"

namespace qm::test {

std::string ffmpeg_program() { return "ffmpeg"; }
std::string ffprobe_program() { return "ffprobe"; }

void make_clip(const std::filesystem::path& path, const ClipSpec& spec) {
    std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
    std::vector<std::string> argv = {ffmpeg_program(), "-nostdin", "-loglevel", "error", "-y",
                                     "-f", "lavfi", "-i",
                                     spec.pattern + "=size=" + size + ":rate=" + spec.fps};
    if (spec.audio) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
    }
    argv.insert(argv.end(), {"-frames:v", std::to_string(spec.frames), "-c:v", spec.codec});
    if (spec.codec == "libx264") argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-preset", "ultrafast"});
    if (spec.audio) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
    argv.push_back(path.string());
    RunResult r = run(argv);
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

}  // namespace qm::test
