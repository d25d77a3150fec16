/*
 * Draws frames with known transparency, sends them through ffmpeg and back, and measures how far
 * two frame lists differ. Both directions use headerless raw BGRA in a temporary file beside the
 * clip, so the frame size has to travel separately: as an option when writing, from ffprobe when
 * reading. Those files are named after the clip, so calls on one path must not overlap.
 */
#include "tests/support/alpha_media.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "tests/support/media.h"
#include "tests/support/process.h"

namespace qm::test {

std::vector<cv::Mat> alpha_fixture(int width, int height, int frames) {
    std::vector<cv::Mat> out;
    for (int f = 0; f < frames; ++f) {
        cv::Mat frame(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 0));
        const double cx = width * 0.4 + 3 * f, cy = height * 0.45, r = std::min(width, height) * 0.3;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                auto& p = frame.at<cv::Vec4b>(y, x);
                // Coverage of the disc's edge over about two pixels.
                const double d = r - std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                // d is the distance inside the edge: 0 gives half coverage, 1 or more gives full,
                // -1 or less gives none.
                const double cover = std::clamp(d / 2 + 0.5, 0.0, 1.0);
                double alpha = 255 * cover;
                // In the bottom eighth alpha rises from 0 at the left to 128 at the right. The
                // maximum keeps the disc where they overlap, and width must exceed 1.
                if (y >= height * 7 / 8) alpha = std::max(alpha, 255.0 * x / (width - 1) * 0.5);
                p[0] = static_cast<uchar>(40 + 180 * x / width);
                p[1] = static_cast<uchar>(200 - 150 * y / height);
                // Red grows by 3 per frame and fits a byte for the first 26 frames.
                p[2] = static_cast<uchar>(30 + 3 * f + 150 * (x + y) / (width + height));
                p[3] = static_cast<uchar>(std::lround(alpha));
                // Invisible pixels get one fixed colour, so comparisons do not depend on hidden
                // values.
                if (p[3] == 0) p[0] = p[1] = p[2] = 0;
            }
        out.push_back(frame);
    }
    return out;
}

void write_alpha_clip(const std::filesystem::path& path, const std::vector<cv::Mat>& frames,
                      const std::vector<std::string>& args, const std::string& fps) {
    const std::filesystem::path raw = path.string() + ".bgra";
    std::string bytes;
    // Copies each frame as one block, so it must be continuous, with four 8-bit channels and the
    // first frame's size.
    for (const cv::Mat& f : frames) bytes.append(reinterpret_cast<const char*>(f.data), f.total() * 4);
    write_file(raw, bytes);
    std::vector<std::string> argv = {ffmpeg_program(), "-nostdin", "-loglevel", "error", "-y",
                                     "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                                     std::to_string(frames.at(0).cols) + "x" +
                                         std::to_string(frames.at(0).rows),
                                     "-r", fps, "-i", raw.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path.string());
    const RunResult r = run(argv);
    // Removed before the exit code is checked, so a failed encode leaves no raw file.
    std::filesystem::remove(raw);
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

std::vector<cv::Mat> ffmpeg_bgra_frames(const std::filesystem::path& path, const std::string& decoder) {
    const std::string probe_size =
        run({ffprobe_program(), "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=width,height", "-of", "csv=p=0:s=x", path.string()})
            .out;
    int w = 0, h = 0;
    if (std::sscanf(probe_size.c_str(), "%dx%d", &w, &h) != 2) throw std::runtime_error("no size");
    const std::filesystem::path raw = path.string() + ".decoded";
    std::vector<std::string> argv = {ffmpeg_program(), "-nostdin", "-loglevel", "error", "-y"};
    // Placed before -i, the option chooses the decoder; after it, it would choose an encoder.
    if (!decoder.empty()) argv.insert(argv.end(), {"-c:v", decoder});
    argv.insert(argv.end(), {"-i", path.string(), "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt",
                             "bgra", raw.string()});
    const RunResult r = run(argv);
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
    const std::string bytes = read_file(raw);
    std::filesystem::remove(raw);
    std::vector<cv::Mat> frames;
    const std::size_t size = static_cast<std::size_t>(w) * h * 4;
    // A 160x90 frame takes 57600 bytes, and an incomplete last frame is dropped. The Mat only
    // borrows from bytes, so clone gives each frame its own pixels before the buffer goes.
    for (std::size_t at = 0; at + size <= bytes.size(); at += size)
        frames.push_back(cv::Mat(h, w, CV_8UC4, const_cast<char*>(bytes.data() + at)).clone());
    return frames;
}

int channel_difference(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b, int channel) {
    // Two empty lists pass and give 0.
    if (a.size() != b.size()) return -1;
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size() || a[i].type() != b[i].type()) return -1;
        cv::Mat ca, cb;
        cv::extractChannel(a[i], ca, channel);
        cv::extractChannel(b[i], cb, channel);
        worst = std::max(worst, static_cast<int>(cv::norm(ca, cb, cv::NORM_INF)));
    }
    return worst;
}

}  // namespace qm::test
