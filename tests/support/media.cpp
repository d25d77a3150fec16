/*
 * Makes test clips by running ffmpeg as a child process, and reads clips back as OpenCV matrices.
 * make_clip turns a ClipSpec into one argument list, with the inputs first, then the encoder
 * options and last the output path, and hands it to run, which waits for ffmpeg to end.
 * decode_frames stands apart and takes any file OpenCV can open.
 */
#include "tests/support/media.h"

#include <stdexcept>
#include <vector>

#include <opencv2/videoio.hpp>

#include "tests/support/process.h"

namespace qm::test {

std::vector<cv::Mat> decode_frames(const std::filesystem::path& path) {
    cv::VideoCapture capture(path.string());
    std::vector<cv::Mat> frames;
    // Copying a cv::Mat shares its pixels, so without the clone a later read could overwrite
    // frames already stored. A file that cannot be opened gives an empty vector, as the first read
    // fails.
    for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
    return frames;
}

std::string ffmpeg_program() { return "ffmpeg"; }
std::string ffprobe_program() { return "ffprobe"; }

void make_clip(const std::filesystem::path& path, const ClipSpec& spec) {
    std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
    // The defaults give "testsrc=size=320x240:rate=25,trim=end_frame=30"; the trim is what ends
    // the generated source.
    std::vector<std::string> argv = {ffmpeg_program(), "-nostdin", "-loglevel", "error", "-y",
                                     "-f", "lavfi", "-i",
                                     spec.pattern + "=" +
                                         (spec.source_options.empty() ? "" : spec.source_options + ":") +
                                         "size=" + size + ":rate=" + spec.fps +
                                         ",trim=end_frame=" + std::to_string(spec.frames) +
                                         spec.filters};
    if (spec.audio) {
        // The tone outlasts the picture by half a second, so the audio covers
        // every frame (-frames:v or -shortest would end the whole file at the
        // last video frame and leave the audio short of the picture).
        double fps = std::stod(spec.fps);
        // stod stops at the slash, so "30000/1001" is first read as 30000 and then divided by
        // 1001, about 29.97.
        if (auto slash = spec.fps.find('/'); slash != std::string::npos)
            fps /= std::stod(spec.fps.substr(slash + 1));
        std::string seconds = std::to_string(spec.frames / fps + 0.5);
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=44100:duration=" + seconds});
    }
    argv.insert(argv.end(), {"-c:v", spec.codec});
    if (spec.codec == "libx264") argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-preset", "ultrafast"});
    if (spec.codec == "ffv1") argv.insert(argv.end(), {"-pix_fmt", "bgr0"});
    if (spec.keyint > 0) argv.insert(argv.end(), {"-g", std::to_string(spec.keyint)});
    // These follow the codec's options because ffmpeg lets the last of a repeated option win, so a
    // caller can replace -pix_fmt.
    argv.insert(argv.end(), spec.output_args.begin(), spec.output_args.end());
    if (spec.audio) argv.insert(argv.end(), {"-c:a", "aac"});
    argv.push_back(path.string());
    RunResult r = run(argv);
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

}  // namespace qm::test
