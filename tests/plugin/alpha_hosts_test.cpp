// The plugin on clips with alpha inside the real hosts: ffmpeg's frei0r
// filter on QuickTime Animation and PNG-in-MOV clips, and melt, give frame
// for frame and byte for byte the chain on the decoded frames with their
// alpha; the red box on a transparent clip boils clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "effects/chain.h"
#include "effects/settings.h"
#include "plugin/parameters.h"
#include "tests/plugin/frei0r_host.h"
#include "tests/support/media.h"
#include "tests/support/process.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr int W = 320, H = 240, FRAMES = 6;

#ifdef QM_SANITIZED
#define SKIP_UNDER_SANITIZERS() \
    GTEST_SKIP() << "the hosts cannot load a plugin built with the sanitizers"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

RunResult checked(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
    RunResult r = run(argv, options, std::chrono::minutes(5));
    if (r.exit_code != 0) ADD_FAILURE() << argv[0] << " failed (" << r.exit_code << "): " << r.err;
    return r;
}

SpawnOptions plugin_environment(const fs::path& home) {
    SpawnOptions options;
    options.env = {{"FREI0R_PATH", fs::path(plugin_path()).parent_path().string()},
                   {"HOME", home.string()}};
    return options;
}

EffectParams with(std::initializer_list<std::pair<const char*, const char*>> values) {
    EffectParams params;
    for (const auto& [name, text] : values) set_from_text(*find_setting(name), params, text);
    return params;
}

// A setting as the host writes it: the plugin's number exact to the last bit,
// a choice's name, a bool as ffmpeg (y / n) or MLT (1 / 0) writes it.
std::string host_value(const Setting& setting, const EffectParams& params, bool ffmpeg) {
    if (setting.type == SettingType::choice) return value_text(setting, params);
    if (setting.type == SettingType::boolean) {
        const bool on = setting_number(setting, params) != 0;
        return ffmpeg ? (on ? "y" : "n") : (on ? "1" : "0");
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.17g",
                  plugin::host_number(setting, setting_number(setting, params)));
    return text;
}

// Blue, green, red, alpha frames of a file's first video stream.
std::vector<cv::Mat> bgra_frames(const fs::path& file) {
    TempDir dir;
    checked({ffmpeg_program(), "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0",
             "-f", "rawvideo", "-pix_fmt", "bgra", (dir / "frames.raw").string()});
    const std::string all = read_file(dir / "frames.raw");
    const std::size_t size = static_cast<std::size_t>(W) * H * 4;
    std::vector<cv::Mat> frames;
    for (std::size_t at = 0; at + size <= all.size(); at += size)
        frames.push_back(cv::Mat(H, W, CV_8UC4, const_cast<char*>(all.data() + at)).clone());
    return frames;
}

// The red 120 x 80 box on a fully transparent clip that users try first,
// moving a pixel a frame.
std::vector<cv::Mat> red_box_frames() {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat f(H, W, CV_8UC4, cv::Scalar::all(0));
        f(cv::Rect(100 + i, 80, 120, 80)).setTo(cv::Scalar(0, 0, 255, 255));
        frames.push_back(f);
    }
    return frames;
}

// Anti-aliased discs of many colours and a half-transparent gradient, with
// random colour under alpha 0.
std::vector<cv::Mat> artwork_frames() {
    std::vector<cv::Mat> frames;
    cv::RNG rng(17);
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat colour(H, W, CV_8UC3);
        rng.fill(colour, cv::RNG::UNIFORM, 0, 256);
        cv::Mat small(H / 8, W / 8, CV_8UC3);
        rng.fill(small, cv::RNG::UNIFORM, 0, 256);
        cv::Mat blocks;
        cv::resize(small, blocks, colour.size(), 0, 0, cv::INTER_NEAREST);
        cv::Mat alpha(H, W, CV_8UC1, cv::Scalar(0));
        cv::circle(alpha, cv::Point(90 + 3 * i, 110), 60, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        cv::ellipse(alpha, cv::Point(230, 130 - 2 * i), cv::Size(50, 80), 30, 0, 360,
                    cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        for (int y = 0; y < 40; ++y) alpha.row(H - 40 + y).setTo(cv::Scalar(y * 6));
        blocks.copyTo(colour, alpha);
        cv::Mat planes[4];
        cv::split(colour, planes);
        planes[3] = alpha;
        cv::Mat f;
        cv::merge(planes, 4, f);
        frames.push_back(f);
    }
    return frames;
}

// Encodes BGRA frames at 25 fps with the given video codec arguments.
void write_clip(const fs::path& path, const std::vector<cv::Mat>& frames,
                const std::vector<std::string>& codec) {
    TempDir dir;
    std::string raw;
    for (const cv::Mat& f : frames) raw.append(reinterpret_cast<const char*>(f.data), f.total() * 4);
    write_file(dir / "frames.raw", raw);
    std::vector<std::string> argv = {ffmpeg_program(), "-nostdin", "-v", "error", "-y", "-f",
                                     "rawvideo", "-pix_fmt", "bgra", "-video_size",
                                     std::to_string(W) + "x" + std::to_string(H), "-framerate",
                                     "25", "-i", (dir / "frames.raw").string()};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(path.string());
    checked(argv);
}

// The chain on each decoded source frame with its alpha, frames numbered
// from 0.
std::vector<cv::Mat> chain_frames(const std::vector<cv::Mat>& source, const EffectParams& params) {
    const EffectParams sized = sized_for(params, H);
    const BoilMaps maps = make_boil_maps(H, W, sized);
    std::vector<cv::Mat> out;
    for (std::size_t i = 0; i < source.size(); ++i)
        out.push_back(apply_frame_effects(source[i], static_cast<int>(i), sized, maps, H, W,
                                          FrameRate{25, 1}));
    return out;
}

std::vector<cv::Mat> through_ffmpeg(const fs::path& clip, const EffectParams& params,
                                    const fs::path& dir) {
    // By position, in the plugin's order (frame_rate among them).
    std::string values;
    for (const plugin::Param& p : plugin::params()) {
        if (p.kind == plugin::ParamKind::offsets) continue;  // the three offsets give them
        values += (values.empty() ? "" : "|") +
                  (p.setting ? host_value(*p.setting, params, true)
                             : std::string(plugin::FRAME_RATE_AUTO));
    }
    const fs::path out = dir / "ffmpeg.mkv";
    checked({ffmpeg_program(), "-nostdin", "-v", "error", "-y", "-i", clip.string(), "-vf",
             "format=rgba,frei0r=filter_name=quivermark:filter_params=" + values, "-c:v", "ffv1",
             "-pix_fmt", "bgra", out.string()},
            plugin_environment(dir));
    return bgra_frames(out);
}

std::vector<cv::Mat> through_melt(const fs::path& clip, const EffectParams& params,
                                  const fs::path& dir) {
    const fs::path out = dir / "melt.mkv";
    std::vector<std::string> argv = {"melt", "-quiet", clip.string(), "-filter",
                                     "frei0r.quivermark"};
    for (const Setting& s : settings())
        argv.push_back(std::string(s.name) + "=" + host_value(s, params, false));
    argv.insert(argv.end(), {"-consumer", "avformat:" + out.string(), "vcodec=ffv1",
                             "pix_fmt=bgra", "mlt_image_format=rgba", "an=1"});
    checked(argv, plugin_environment(dir));
    return bgra_frames(out);
}

// The index of the first differing frame, or -1; the counts must match.
int first_difference(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (cv::norm(a[i], b[i], cv::NORM_INF) != 0) return static_cast<int>(i);
    return -1;
}

struct AlphaCase {
    const char* name;
    EffectParams params;
};

void PrintTo(const AlphaCase& c, std::ostream* os) { *os << c.name; }

class HostsOnAlphaClips : public testing::TestWithParam<AlphaCase> {};

TEST_P(HostsOnAlphaClips, EqualTheChain) {
    SKIP_UNDER_SANITIZERS();
    TempDir dir;
    const auto artwork = artwork_frames();
    for (const auto& [name, codec] :
         {std::pair<const char*, std::vector<std::string>>{"qtrle.mov",
                                                           {"-c:v", "qtrle", "-pix_fmt", "argb"}},
          {"png.mov", {"-c:v", "png", "-pix_fmt", "rgba"}}}) {
        SCOPED_TRACE(name);
        const fs::path clip = dir / name;
        write_clip(clip, artwork, codec);
        const auto source = bgra_frames(clip);
        ASSERT_EQ(source.size(), static_cast<std::size_t>(FRAMES));
        ASSERT_EQ(first_difference(source, artwork), -1) << "the clip is not lossless";
        const auto expected = chain_frames(source, GetParam().params);
        EXPECT_EQ(first_difference(through_ffmpeg(clip, GetParam().params, dir.path()), expected),
                  -1)
            << "ffmpeg";
        if (std::string(name) == "qtrle.mov")
            EXPECT_EQ(first_difference(through_melt(clip, GetParam().params, dir.path()), expected),
                      -1)
                << "melt";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, HostsOnAlphaClips,
    testing::Values(AlphaCase{"defaults", {}},
                    AlphaCase{"aberration_noise",
                              with({{"ca_red", "3"}, {"ca_blue", "-2"}, {"ca_blur", "1"},
                                    {"noise_type", "grain_medium"}, {"noise_intensity", "0.2"},
                                    {"shift", "8"}, {"hold", "1"}})}),
    [](const testing::TestParamInfo<AlphaCase>& info) { return info.param.name; });

// The command a user tries first: the boiled box is red wherever it shows,
// with no colour where alpha is 0 and its outline boiled.
TEST(RedBoxOnATransparentClip, BoilsCleanInFfmpeg) {
    SKIP_UNDER_SANITIZERS();
    TempDir dir;
    const fs::path clip = dir / "box.mov";
    write_clip(clip, red_box_frames(), {"-c:v", "qtrle", "-pix_fmt", "argb"});
    checked({ffmpeg_program(), "-nostdin", "-v", "error", "-y", "-i", clip.string(), "-vf",
             "format=rgba,frei0r=quivermark", "-pix_fmt", "rgba", (dir / "out_%02d.png").string()},
            plugin_environment(dir.path()));
    const auto expected = chain_frames(bgra_frames(clip), {});
    for (int i = 0; i < FRAMES; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        char name[32];
        std::snprintf(name, sizeof name, "out_%02d.png", i + 1);
        const cv::Mat out = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(out.type(), CV_8UC4);
        EXPECT_EQ(cv::norm(out, expected[static_cast<std::size_t>(i)], cv::NORM_INF), 0);
        int hidden_colour = 0, not_red = 0, partly = 0, moved = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const auto& p = out.at<cv::Vec4b>(y, x);
                if (p[3] == 0) {
                    if (p[0] || p[1] || p[2]) ++hidden_colour;
                } else if (p != cv::Vec4b(0, 0, 255, p[3])) {
                    ++not_red;
                }
                if (p[3] != 0 && p[3] != 255) ++partly;
                const bool inside = cv::Rect(100 + i, 80, 120, 80).contains(cv::Point(x, y));
                if ((p[3] == 255) != inside) ++moved;
            }
        EXPECT_EQ(hidden_colour, 0);
        EXPECT_EQ(not_red, 0);
        EXPECT_GT(partly, 0);  // the outline is sampled between box and background
        EXPECT_GT(moved, 0);   // and boiled
    }
}

}  // namespace
}  // namespace qm::test
