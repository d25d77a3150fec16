// The plugin inside the real hosts: ffmpeg's frei0r filter, MLT's melt and
// GStreamer's frei0r element give, frame for frame and byte for byte, what
// quivermark-render writes for the same settings; and Kdenlive's
// description of the plugin agrees with the plugin's own parameter list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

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

// Runs a program and records a test failure with its stderr if it exits with anything but 0. The
// failure is not fatal: the caller goes on, so the tests check the frame count before they compare
// frames.
RunResult checked(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
    RunResult r = run(argv, options, std::chrono::minutes(5));
    if (r.exit_code != 0) ADD_FAILURE() << argv[0] << " failed (" << r.exit_code << "): " << r.err;
    return r;
}

// The frames of a file's first video stream as BGR bytes, one string each.
std::vector<std::string> bgr_frames(const fs::path& file, int width, int height) {
    TempDir dir;
    checked({ffmpeg_program(), "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0",
             "-f", "rawvideo", "-pix_fmt", "bgr24", (dir / "frames.raw").string()});
    const std::string all = read_file(dir / "frames.raw");
    // Three bytes a pixel with no padding between rows: a 192x144 frame takes 82944 bytes.
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    std::vector<std::string> frames;
    // A tail shorter than one frame is dropped, so a cut-off file shows up as a lower frame count.
    for (std::size_t at = 0; at + size <= all.size(); at += size)
        frames.push_back(all.substr(at, size));
    return frames;
}

// FREI0R_PATH names the directory of the plugin under test, where the hosts look it up by name.
// HOME and the GStreamer registry point into the given directory, so neither the user's settings
// nor a cached plugin list takes part.
SpawnOptions plugin_environment(const fs::path& home) {
    SpawnOptions options;
    options.env = {{"FREI0R_PATH", fs::path(plugin_path()).parent_path().string()},
                   {"HOME", home.string()},
                   {"GST_REGISTRY", (home / "gst-registry.bin").string()}};
    return options;
}

// Settings that are not listed keep the defaults of EffectParams. Each name must be in the
// settings table, because the result of find_setting is dereferenced unchecked.
EffectParams with(std::initializer_list<std::pair<const char*, const char*>> values) {
    EffectParams params;
    for (const auto& [name, text] : values) set_from_text(*find_setting(name), params, text);
    return params;
}

enum class Host { ffmpeg, melt };

// A setting's value as the plugin takes it: a [0, 1] double as text exact
// to the last bit, a choice's name, or a switch as the host writes a frei0r
// bool (ffmpeg y / n, MLT 1 / 0).
std::string host_value(const Setting& setting, const EffectParams& params, Host host) {
    if (setting.type == SettingType::choice) return value_text(setting, params);
    if (setting.type == SettingType::boolean) {
        const bool on = setting_number(setting, params) != 0;
        return host == Host::ffmpeg ? (on ? "y" : "n") : (on ? "1" : "0");
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.17g",
                  plugin::host_number(setting, setting_number(setting, params)));
    return text;
}

// Writes out every setting as "--name value", the defaults too, so the renderer gets the same full
// set of values as the hosts do.
std::vector<std::string> render_args(const EffectParams& params) {
    std::vector<std::string> args;
    for (const Setting& s : settings()) args.insert(args.end(), {"--" + std::string(s.name), value_text(s, params)});
    return args;
}

// A test's working directory and picture size. The tests fill in width and height when they create
// it, and make_source sets path; the source, the outputs of the hosts and their HOME all share
// dir, which therefore has to last until the last run is read.
struct Clip {
    TempDir dir;
    fs::path path;
    int width;
    int height;
};

void make_source(Clip& clip, const std::string& fps, int frames,
                 const std::string& pattern = "testsrc2") {
    clip.path = clip.dir / "source.mkv";
    ClipSpec spec;
    spec.width = clip.width;
    spec.height = clip.height;
    spec.frames = frames;
    spec.fps = fps;
    spec.pattern = pattern;
    spec.codec = "ffv1";
    make_clip(clip.path, spec);
}

// The reference frames: the renderer writes lossless FFV1, which is then decoded by the same
// bgr_frames that reads the hosts' output, so both sides go through the same last conversion.
std::vector<std::string> rendered(const Clip& clip, const EffectParams& params) {
    const fs::path out = clip.dir / "render.mkv";
    std::vector<std::string> argv = {QM_RENDER_PATH, clip.path.string(), "-o", out.string(),
                                     "--format", "ffv1", "-q"};
    const auto args = render_args(params);
    argv.insert(argv.end(), args.begin(), args.end());
    checked(argv);
    return bgr_frames(out, clip.width, clip.height);
}

// `stored` gives some parameters' numbers as they are, in place of the
// plugin's own form of the settings' values.
std::vector<std::string> through_ffmpeg(const Clip& clip, const EffectParams& params,
                                        const std::map<std::string, double>& stored = {}) {
    // By position, in the plugin's order (frame_rate among them).
    std::string values;
    for (const plugin::Param& p : plugin::params()) {
        if (p.kind == plugin::ParamKind::offsets) continue;  // the last; the three offsets give them
        std::string value = p.setting ? host_value(*p.setting, params, Host::ffmpeg)
                                      : std::string(plugin::FRAME_RATE_AUTO);
        if (const auto it = stored.find(p.name); it != stored.end()) {
            char text[64];
            std::snprintf(text, sizeof text, "%.17g", it->second);
            value = text;
        }
        values += (values.empty() ? "" : "|") + value;
    }
    const fs::path out = clip.dir / "ffmpeg.mkv";
    checked({ffmpeg_program(), "-nostdin", "-v", "error", "-y", "-i", clip.path.string(), "-vf",
             "frei0r=filter_name=quivermark:filter_params=" + values, "-c:v", "ffv1", "-pix_fmt",
             "bgr0", out.string()},
            plugin_environment(clip.dir.path()));
    return bgr_frames(out, clip.width, clip.height);
}

// melt with the filter on the whole clip; `consumer` adds the consumer's
// own properties (in=N starts the render at frame N, a seek).
std::vector<std::string> through_melt(const Clip& clip, const EffectParams& params,
                                      const std::vector<std::string>& filter_extra = {},
                                      const std::vector<std::string>& consumer = {}) {
    const fs::path out = clip.dir / "melt.mkv";
    std::vector<std::string> argv = {"melt", "-quiet", clip.path.string(), "-filter",
                                     "frei0r.quivermark"};
    // melt takes the values by name, so here the order does not matter.
    for (const Setting& s : settings()) argv.push_back(std::string(s.name) + "=" + host_value(s, params, Host::melt));
    // melt gives each name=value to the service named before it: the filter's extras must come
    // before -consumer, and the consumer's own properties after it.
    argv.insert(argv.end(), filter_extra.begin(), filter_extra.end());
    // Asking for rgba keeps the frames out of YUV between the filter and the encoder, and an=1
    // turns audio off.
    argv.insert(argv.end(), {"-consumer", "avformat:" + out.string(), "vcodec=ffv1",
                             "pix_fmt=bgr0", "mlt_image_format=rgba", "an=1"});
    argv.insert(argv.end(), consumer.begin(), consumer.end());
    checked(argv, plugin_environment(clip.dir.path()));
    return bgr_frames(out, clip.width, clip.height);
}

// The index of the first differing frame, or -1; sizes must match.
int first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b,
                     std::size_t offset = 0) {
    // Compares a[i] with b[i + offset]: with offset 19, a[0] is held against b[19]. Running past
    // the end of b counts as a difference, but frames left over in b go unnoticed, and an empty a
    // gives -1. That is why the callers assert the sizes first.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i + offset >= b.size() || a[i] != b[i + offset]) return static_cast<int>(i);
    return -1;
}

#ifdef QM_SANITIZED
// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body.
#define SKIP_UNDER_SANITIZERS() \
    GTEST_SKIP() << "the hosts cannot load a plugin built with the sanitizers"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

struct SettingsCase {
    const char* name;
    EffectParams params;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingsCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class HostsMatchTheRenderer : public testing::TestWithParam<SettingsCase> {};

// Runs one source through the renderer, ffmpeg and melt with the same settings. Eighteen frames
// are enough for the slowest case: with hold 8 and 2 variations, frames 0 to 7 and 8 to 15 use one
// variation each, and frame 16 starts the next turn.
TEST_P(HostsMatchTheRenderer, FrameForFrame) {
    SKIP_UNDER_SANITIZERS();
    Clip clip{{}, {}, 192, 144};
    make_source(clip, "25", 18);
    const auto expected = rendered(clip, GetParam().params);
    // Fatal on purpose: two empty lists would compare as equal, so a render that gave nothing must
    // stop the test here.
    ASSERT_EQ(expected.size(), 18u);
    const auto ffmpeg = through_ffmpeg(clip, GetParam().params);
    ASSERT_EQ(ffmpeg.size(), expected.size());
    EXPECT_EQ(first_difference(ffmpeg, expected), -1) << "ffmpeg";
    const auto melt = through_melt(clip, GetParam().params);
    ASSERT_EQ(melt.size(), expected.size());
    EXPECT_EQ(first_difference(melt, expected), -1) << "melt";
}

// The last argument turns each case's name into part of the test name, so the names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, HostsMatchTheRenderer,
    testing::Values(
        SettingsCase{"defaults", {}},
        SettingsCase{"noise", with({{"noise_type", "perlin_medium"}, {"noise_intensity", "0.25"},
                                    {"noise_size", "1.7"}, {"noise_speed", "1.75"},
                                    {"noise_random", "0.6"}})},
        SettingsCase{"aberration", with({{"ca_red", "4"}, {"ca_green", "-1"}, {"ca_blue", "-3"},
                                         {"ca_blur", "2"}})},
        SettingsCase{"edge_weight_0", with({{"edge_weight", "0"}, {"wave_type", "triangle"}})},
        SettingsCase{"hold_1", with({{"hold", "1"}, {"variations", "5"}, {"shift", "6"}})},
        SettingsCase{"hold_8", with({{"hold", "8"}, {"variations", "2"}, {"region", "13"},
                                     {"chunkiness", "0.2"}, {"random", "0.3"}})}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// Noise moves every frame and the boil every second frame, so any frame
// numbered wrong shows.
const EffectParams ANIMATED = with({{"noise_type", "grain_fine"}, {"noise_intensity", "0.2"},
                                    {"hold", "1"}, {"variations", "7"}});

// The rate stays text, because the same string goes to the source clip and to the plugin's
// frame_rate parameter; a fraction such as 24000/1001 is thus never rounded on the way.
class FrameRates : public testing::TestWithParam<const char*> {};

// The renderer's numbering is the reference for both hosts at each rate, first for the whole clip
// and then for a melt render that begins in the middle.
TEST_P(FrameRates, NumberFramesAsTheRendererDoes) {
    SKIP_UNDER_SANITIZERS();
    Clip clip{{}, {}, 128, 96};
    make_source(clip, GetParam(), 30);
    const auto expected = rendered(clip, ANIMATED);
    ASSERT_EQ(expected.size(), 30u);
    const auto ffmpeg = through_ffmpeg(clip, ANIMATED);
    ASSERT_EQ(ffmpeg.size(), expected.size());
    EXPECT_EQ(first_difference(ffmpeg, expected), -1) << "ffmpeg";
    const auto melt = through_melt(clip, ANIMATED);
    ASSERT_EQ(melt.size(), expected.size());
    EXPECT_EQ(first_difference(melt, expected), -1) << "melt";
    // A render that starts at frame 18 (melt seeks there first): every
    // frame after the first is numbered from the steps between times; with
    // the rate given, the first too.
    const auto seek = through_melt(clip, ANIMATED, {}, {"in=18"});
    // Frames 18 to 29 of the 30 are left, which makes 12.
    ASSERT_EQ(seek.size(), 12u);
    // The first frame is dropped, so element 0 of the shortened list is source frame 19, and the
    // 11 frames that remain are held against expected[19] to expected[29].
    EXPECT_EQ(first_difference(std::vector(seek.begin() + 1, seek.end()), expected, 19), -1)
        << "melt from frame 18";
    const auto seek_rate =
        through_melt(clip, ANIMATED, {std::string("frame_rate=") + GetParam()}, {"in=18"});
    ASSERT_EQ(seek_rate.size(), 12u);
    // With the rate known the first frame counts too, so the offset is 18 and all 12 frames are
    // compared.
    EXPECT_EQ(first_difference(seek_rate, expected, 18), -1) << "melt from frame 18, rate given";
}

// ffmpeg 5.1 hands the filter no time (AV_NOPTS_VALUE) for the frames of
// some small FFV1 clips, such as 96 x 64 ones: the plugin counts them.
TEST(FramesWithoutTimes, AreCountedInOrder) {
    SKIP_UNDER_SANITIZERS();
    Clip clip{{}, {}, 96, 64};
    make_source(clip, "25", 12);
    const auto expected = rendered(clip, ANIMATED);
    ASSERT_EQ(expected.size(), 12u);
    const auto ffmpeg = through_ffmpeg(clip, ANIMATED);
    ASSERT_EQ(ffmpeg.size(), expected.size());
    EXPECT_EQ(first_difference(ffmpeg, expected), -1) << "ffmpeg";
}

INSTANTIATE_TEST_SUITE_P(Rates, FrameRates,
                         testing::Values("24000/1001", "24", "25", "30000/1001", "30", "60"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // A slash is not allowed in a test name: "24000/1001" becomes
                             // "fps_24000_1001".
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '/') c = '_';
                             return "fps_" + name;
                         });

// The frames that differ from the one before.
std::vector<int> changes_in(const std::vector<std::string>& frames) {
    std::vector<int> at;
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (frames[i] != frames[i - 1]) at.push_back(static_cast<int>(i));
    return at;
}

struct BoilRateCase {
    const char* fps;
    std::vector<int> changes;  // where 12 drawings a second change, in frames 0 to 20
};

void PrintTo(const BoilRateCase& c, std::ostream* os) { *os << c.fps; }

class BoilRateInHosts : public testing::TestWithParam<BoilRateCase> {};

// On a still picture a frame differs from the one before exactly where its
// drawing changes: floor(i / fps x 12). ffmpeg hands the plugin times in
// milliseconds of the container (83 ms for frame 5 at 60 fps, whose exact
// time is the first of drawing 1), melt in seconds.
TEST_P(BoilRateInHosts, DrawingsChangeWhereTheirTimeSays) {
    SKIP_UNDER_SANITIZERS();
    Clip clip{{}, {}, 128, 96};
    make_source(clip, GetParam().fps, 21, "smptebars");
    const EffectParams params = with({{"boil_rate", "12"}, {"variations", "8"}, {"hold", "3"}});
    const auto expected = rendered(clip, params);
    ASSERT_EQ(expected.size(), 21u);
    EXPECT_EQ(changes_in(expected), GetParam().changes) << "render";
    const auto ffmpeg = through_ffmpeg(clip, params);
    ASSERT_EQ(ffmpeg.size(), expected.size());
    EXPECT_EQ(first_difference(ffmpeg, expected), -1) << "ffmpeg";
    EXPECT_EQ(changes_in(ffmpeg), GetParam().changes) << "ffmpeg";
    const auto melt = through_melt(clip, params);
    ASSERT_EQ(melt.size(), expected.size());
    EXPECT_EQ(first_difference(melt, expected), -1) << "melt";
}

INSTANTIATE_TEST_SUITE_P(
    Rates, BoilRateInHosts,
    testing::Values(BoilRateCase{"24", {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}},
                    BoilRateCase{"30", {3, 5, 8, 10, 13, 15, 18, 20}},
                    BoilRateCase{"60", {5, 10, 15, 20}}),
    [](const testing::TestParamInfo<BoilRateCase>& info) {
        return std::string("fps_") + info.param.fps;
    });

// The factor of a parameter in the Kdenlive description.
double kdenlive_factor(const std::string& name) {
    const std::string xml = read_file(QM_KDENLIVE_XML);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(
        xml, m, std::regex("<parameter[^>]* name=\"" + name + "\"[^>]* factor=\"([^\"]*)\"")))
        << name;
    return m.empty() ? 1.0 : std::stod(m[1]);
}

// Sliders set in Kdenlive to Max Shift 1 and 10 and R Offset -10 and 10:
// what Kdenlive stores (shown / factor), given to ffmpeg, gives the
// renderer's frames at those settings.
TEST(KdenliveDescription, StoredValuesGiveTheRenderersFrames) {
    SKIP_UNDER_SANITIZERS();
    Clip clip{{}, {}, 128, 96};
    make_source(clip, "25", 6);
    struct Case {
        const char* name;
        const char* value;
    };
    for (const Case c : {Case{"shift", "1"}, Case{"shift", "10"}, Case{"ca_red", "-10"},
                         Case{"ca_red", "10"}}) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        const EffectParams params = with({{c.name, c.value}});
        const auto expected = rendered(clip, params);
        ASSERT_EQ(expected.size(), 6u);
        const double stored = std::stod(c.value) / kdenlive_factor(c.name);
        const auto ffmpeg = through_ffmpeg(clip, EffectParams{}, {{c.name, stored}});
        ASSERT_EQ(ffmpeg.size(), expected.size());
        EXPECT_EQ(first_difference(ffmpeg, expected), -1);
        EXPECT_NE(first_difference(ffmpeg, rendered(clip, EffectParams{})), -1) << "the setting counts";
    }
}

TEST(GStreamer, FrameForFrameTheChainOnItsPictures) {
    SKIP_UNDER_SANITIZERS();
    TempDir dir;
    const int width = 160, height = 120, frames = 8;
    auto pipeline = [&](const std::string& filter, const fs::path& out) {
        std::vector<std::string> argv = {
            "gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte", "num-buffers=8", "!",
            "video/x-raw,format=RGBA,width=160,height=120,framerate=30000/1001", "!"};
        // Intensity 0.3 of the largest 0.5, hold 0 of 1 to 8 (its minimum),
        // and aberration offsets below 0, which GStreamer's doubles cannot
        // give, as one string.
        if (!filter.empty()) argv.insert(argv.end(), {filter, "noise-type=static",
                                                      "noise-intensity=0.3", "hold=0",
                                                      "ca-offsets=-4,0,3", "!"});
        argv.insert(argv.end(), {"filesink", "location=" + out.string()});
        return checked(argv, plugin_environment(dir.path()));
    };
    pipeline("", dir / "source.rgba");
    pipeline("frei0r-filter-quivermark", dir / "boiled.rgba");
    const std::string source = read_file(dir / "source.rgba");
    const std::string boiled = read_file(dir / "boiled.rgba");
    const std::size_t size = width * height * 4;
    ASSERT_EQ(source.size(), size * frames);
    ASSERT_EQ(boiled.size(), size * frames);
    const EffectParams params = with({{"noise_type", "static"}, {"noise_intensity", "0.15"},
                                      {"hold", "1"}, {"ca_red", "-4"}, {"ca_blue", "3"}});
    for (int i = 0; i < frames; ++i) {
        cv::Mat rgba(height, width, CV_8UC4, const_cast<char*>(source.data() + i * size));
        cv::Mat bgr;
        cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
        const cv::Mat out = apply_frame_effects(bgr, i, params, make_boil_maps(height, width, params),
                                                height, width, FALLBACK_FRAME_RATE);
        cv::Mat got_rgba(height, width, CV_8UC4, const_cast<char*>(boiled.data() + i * size));
        cv::Mat got;
        cv::cvtColor(got_rgba, got, cv::COLOR_RGBA2BGR);
        EXPECT_EQ(cv::norm(out, got, cv::NORM_INF), 0) << "frame " << i;
    }
}

// Kdenlive's description, read as Kdenlive reads it: one parameter element
// per plugin parameter, in order, with the plugin's names, ranges, steps and
// defaults, and every slider at its minimum, default and maximum sending the
// plugin the value it shows.
TEST(KdenliveDescription, AgreesWithThePluginsParameters) {
    const std::string xml = read_file(QM_KDENLIVE_XML);
    EXPECT_NE(xml.find("tag=\"frei0r.quivermark\""), std::string::npos);
    const std::regex element(R"re(<parameter([^>]*)>([\s\S]*?)</parameter>)re");
    const std::regex attribute(R"re(([a-z_]+)="([^"]*)")re");
    std::vector<std::map<std::string, std::string>> found;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), element);
         it != std::sregex_iterator(); ++it) {
        std::map<std::string, std::string> attrs;
        const std::string head = (*it)[1];
        for (auto a = std::sregex_iterator(head.begin(), head.end(), attribute);
             a != std::sregex_iterator(); ++a)
            attrs[(*a)[1]] = (*a)[2];
        std::smatch label;
        const std::string body = (*it)[2];
        if (std::regex_search(body, label, std::regex("<name>([^<]*)</name>")))
            attrs["label"] = label[1];
        found.push_back(attrs);
    }

    const Frei0rPlugin plugin(plugin_path());
    Frei0rInstance instance(plugin, 16, 16);
    // Every parameter but the last, ca_offsets, for hosts without negative
    // numbers.
    ASSERT_EQ(found.size(), static_cast<std::size_t>(plugin.info().num_params) - 1);
    EXPECT_EQ(plugin.param_info(plugin.info().num_params - 1).name, std::string("ca_offsets"));
    for (std::size_t i = 0; i < found.size(); ++i) {
        auto& attrs = found[i];
        const int index = static_cast<int>(i);
        const f0r_param_info_t info = plugin.param_info(index);
        SCOPED_TRACE(info.name);
        EXPECT_EQ(attrs["name"], info.name);
        if (info.type == F0R_PARAM_BOOL) {
            EXPECT_EQ(attrs["type"], "bool");
            EXPECT_EQ(std::stod(attrs["default"]), plugin.get_double(instance.get(), index));
            EXPECT_EQ(attrs["label"], find_setting(info.name)->label);
        } else if (info.type == F0R_PARAM_DOUBLE) {
            const Setting& s = *find_setting(info.name);
            // Keyframes where the setting takes keys.
            EXPECT_EQ(attrs["type"], takes_keys(s) ? "animated" : "constant");
            // Kdenlive reads min and max as shown values, default as stored;
            // it shows stored x factor (to `decimals` digits) and stores
            // shown / factor. It has no offset.
            EXPECT_EQ(attrs.count("offset"), 0u);
            const double factor = std::stod(attrs["factor"]);
            const int decimals = std::stoi(attrs["decimals"]);
            EXPECT_EQ(decimals, plugin::step_decimals(s));
            const double places = std::pow(10.0, decimals);
            auto shown_of = [&](double stored) { return std::round(stored * factor * places) / places; };
            const double stored_default = std::stod(attrs["default"]);
            EXPECT_EQ(stored_default, plugin.get_double(instance.get(), index)) << "the plugin's default";
            struct Shown {
                const char* what;
                double value;
                double expected;  // the setting the page shows there
            };
            for (const Shown& shown : {Shown{"min", std::stod(attrs["min"]), s.min},
                                       Shown{"default", shown_of(stored_default), s.default_value},
                                       Shown{"max", std::stod(attrs["max"]), s.max}}) {
                SCOPED_TRACE(shown.what);
                EXPECT_EQ(shown.value, shown.expected);
                // What Kdenlive stores for it, fed to the plugin: the plugin
                // uses the value shown, and reports the number Kdenlive shows
                // it as again.
                const double stored = shown.value / factor;
                Frei0rInstance fresh(plugin, 16, 16);
                plugin.set_double(fresh.get(), index, stored);
                const double used = *plugin::setting_value(s, stored);
                EXPECT_EQ(used, shown.value);
                EXPECT_EQ(shown_of(plugin.get_double(fresh.get(), index)), shown.value);
            }
            EXPECT_EQ(attrs["label"], s.label);
            EXPECT_EQ(attrs["suffix"], s.unit);
        } else {
            EXPECT_EQ(attrs["type"], "list");
            EXPECT_EQ(attrs["default"], plugin.get_string(instance.get(), index));
            if (const Setting* s = find_setting(info.name)) {
                std::string values;
                for (const SettingChoice& c : s->choices)
                    values += (values.empty() ? "" : ";") + std::string(c.value);
                EXPECT_EQ(attrs["paramlist"], values);
                EXPECT_EQ(attrs["label"], s->label);
            } else {
                EXPECT_STREQ(info.name, "frame_rate");
            }
        }
    }
}

}  // namespace
}  // namespace qm::test
