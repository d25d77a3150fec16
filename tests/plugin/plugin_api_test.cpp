// quivermark.so driven as a host drives it: its parameters, its frames
// against the chain run directly, instances side by side, and bad input.
#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "effects/chain.h"
#include "effects/settings.h"
#include "plugin/instance.h"
#include "plugin/parameters.h"
#include "tests/plugin/frei0r_host.h"

namespace qm::test {
namespace {

// The library is loaded on the first call and shared by the tests here; initialising a
// function-local static is thread-safe, so worker threads may call this too. The function shares
// its name with the namespace qm::plugin: before `::` the compiler looks up only namespaces, types
// and templates, so plugin::params() still reaches the namespace.
const Frei0rPlugin& plugin() {
    static const Frei0rPlugin loaded(plugin_path());
    return loaded;
}

// An RGBA picture with blocks of colour (edges for the boil) and an alpha
// channel that varies from pixel to pixel, or is 255 everywhere.
cv::Mat test_picture(int width, int height, int seed, bool opaque = false) {
    // One is added because cv::RNG replaces a state of 0 with its own default; seed 0 thus starts
    // from state 1. The same seed gives the same picture on every run.
    cv::RNG rng(static_cast<std::uint64_t>(seed) + 1);
    // One random colour per block of about 6 x 6 pixels: 64 x 48 starts as 10 x 8. The lower bound
    // of 1 keeps a source pixel for pictures under 6 pixels wide or high, such as 1 x 7.
    cv::Mat small(std::max(1, height / 6), std::max(1, width / 6), CV_8UC4);
    // The upper bound of a uniform fill is exclusive, so bytes run from 0 to 255.
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat picture;
    // Nearest-neighbour enlarging keeps the blocks flat with hard borders; an interpolating resize
    // would smear the edges the boil is meant to find.
    cv::resize(small, picture, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
    cv::Mat alpha(height, width, CV_8UC1);
    // Alpha is drawn after the colours and drawn even when `opaque` overwrites it, so one seed
    // gives the same colours either way.
    rng.fill(alpha, cv::RNG::UNIFORM, 0, 256);
    if (opaque) alpha.setTo(255);
    // A from-to pair: channel 0 of `alpha` goes into channel 3 of `picture`, over the random alpha
    // the blocks came with.
    const int to_alpha[] = {0, 3};
    cv::mixChannels(&alpha, 1, &picture, 1, to_alpha, 1);
    return picture;
}

// What the plugin must give: the chain on the picture, alpha and all, as
// blue, green, red, alpha; the picture unchanged where the chain fails.
cv::Mat expected_output(const cv::Mat& rgba, const EffectParams& params, int frame_index) {
    // The chain is run here on blue-first pixels while the plugin's frames are red-first, hence
    // the swap before and the swap back after.
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    cv::Mat processed;
    try {
        // The maps are made afresh on each call, so the expected frame depends only on the
        // picture, settings and index, and cannot inherit state from earlier frames as a plugin
        // instance might.
        processed = apply_frame_effects(bgra, frame_index, params,
                                        make_boil_maps(rgba.rows, rgba.cols, params), rgba.rows,
                                        rgba.cols, FALLBACK_FRAME_RATE);
    } catch (const std::exception&) {
        // OpenCV's errors derive from std::exception, so a size the chain refuses lands here as
        // well. The tiny sizes in the bad input test rely on this branch when the chain throws.
        return rgba.clone();
    }
    cv::Mat out;
    cv::cvtColor(processed, out, cv::COLOR_BGRA2RGBA);
    return out;
}

// For an opaque picture: the chain on its colours alone, its alpha kept.
cv::Mat expected_opaque_output(const cv::Mat& rgba, const EffectParams& params,
                               int frame_index) {
    // Three channels go in, so alpha takes no part in the chain and has to be put back from the
    // input at the end.
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    cv::Mat processed;
    try {
        processed = apply_frame_effects(bgr, frame_index, params,
                                        make_boil_maps(rgba.rows, rgba.cols, params), rgba.rows,
                                        rgba.cols, FALLBACK_FRAME_RATE);
    } catch (const std::exception&) {
        return rgba.clone();
    }
    cv::Mat out(rgba.size(), CV_8UC4);
    const cv::Mat sources[] = {processed, rgba};
    // Channels are counted across both sources: processed has 0 to 2 (blue, green, red), rgba has
    // 3 to 6. The pairs read 2 to 0 for red, 1 to 1 for green, 0 to 2 for blue, and 6 to 3 for the
    // input's alpha.
    const int from_to[] = {2, 0, 1, 1, 0, 2, 6, 3};
    cv::mixChannels(sources, 2, &out, 1, from_to, 4);
    return out;
}

cv::Mat run_frame(f0r_instance_t instance, const cv::Mat& rgba, double time) {
    // The output starts as 7 in every byte, so pixels the plugin leaves unwritten keep a value
    // that is neither black nor a copy of the input, and are likely to fail the comparison.
    cv::Mat out(rgba.size(), CV_8UC4, cv::Scalar::all(7));
    plugin().update(instance, time, rgba.ptr<std::uint32_t>(), out.ptr<std::uint32_t>());
    return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    // Size and type come first because cv::norm throws when they differ. NORM_INF is the largest
    // absolute difference of any channel, so 0 means equal byte for byte.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Sets every setting of params on the instance, as a host would.
void set_all(f0r_instance_t instance, const EffectParams& params) {
    // A position in this list is also the index the plugin's calls take. Numbers go through
    // host_number, switches as plain 0 or 1, choices by name. The frame rate and the offsets text
    // match no branch and stay as they are; the three offsets are sent as numbers of their own.
    const auto list = plugin::params();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const plugin::Param& p = list[i];
        if (p.kind == plugin::ParamKind::number)
            plugin().set_double(instance, static_cast<int>(i),
                                plugin::host_number(*p.setting, setting_number(*p.setting, params)));
        else if (p.kind == plugin::ParamKind::boolean)
            plugin().set_double(instance, static_cast<int>(i), setting_number(*p.setting, params));
        else if (p.kind == plugin::ParamKind::choice)
            plugin().set_string(instance, static_cast<int>(i),
                                value_text(*p.setting, params).c_str());
    }
}

EffectParams with(std::initializer_list<std::pair<const char*, const char*>> values) {
    // Settings not named keep their defaults. Each name must exist in the settings table, since
    // the result of find_setting is dereferenced unchecked.
    EffectParams params;
    for (const auto& [name, text] : values) set_from_text(*find_setting(name), params, text);
    return params;
}

struct ChainCase {
    const char* name;
    EffectParams params;
};

const std::vector<ChainCase>& chain_cases() {
    // Built once and kept for the whole run, so references to the elements stay valid. The order
    // matters: ShareNothingSideBySideOrOnTwoThreads picks its cases by position, 1 for grain and 4
    // for hold_1.
    static const std::vector<ChainCase> cases = {
        {"defaults", {}},
        {"grain", with({{"noise_type", "grain_medium"}, {"noise_intensity", "0.15"},
                        {"noise_speed", "2.5"}})},
        {"aberration", with({{"ca_red", "3"}, {"ca_blue", "-2"}, {"ca_blur", "2"}})},
        {"flat_boil", with({{"edge_weight", "0"}, {"wave_type", "square"}})},
        {"hold_1", with({{"hold", "1"}, {"variations", "3"}, {"noise_type", "scanlines"},
                         {"noise_intensity", "0.3"}})},
        {"hold_8", with({{"hold", "8"}, {"variations", "2"}, {"shift", "7"}, {"region", "11"},
                         {"chunkiness", "0.2"}})},
    };
    return cases;
}

// The plugin's position of the setting at `i` in the table: frame_rate keeps
// the place it had before the later settings came.
int plugin_index(std::size_t i) {
    // With the frame rate at position 19, setting 18 is parameter 18 and setting 19 is parameter
    // 20; every later setting is shifted by one.
    return static_cast<int>(i < plugin::FRAME_RATE_POSITION ? i : i + 1);
}

TEST(PluginParameters, OnePerSettingInTableOrderWithTheFrameRateInItsPlace) {
    const f0r_plugin_info_t info = plugin().info();
    EXPECT_STREQ(info.name, "quivermark");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    const auto table = settings();
    // The two beyond the table are frame_rate and ca_offsets. This is an ASSERT because the
    // indices below, up to num_params - 1, mean nothing if the count is off.
    ASSERT_EQ(info.num_params, static_cast<int>(table.size()) + 2);

    Frei0rInstance instance(plugin(), 32, 24);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Setting& s = table[i];
        const int index = plugin_index(i);
        const f0r_param_info_t p = plugin().param_info(index);
        SCOPED_TRACE(s.name);
        EXPECT_STREQ(p.name, s.name);
        if (s.type == SettingType::boolean) {
            EXPECT_EQ(p.type, F0R_PARAM_BOOL);
            // A switch is reported unscaled, so its default compares directly with the table's.
            EXPECT_EQ(plugin().get_double(instance.get(), index), s.default_value);
        } else if (s.type == SettingType::choice) {
            EXPECT_EQ(p.type, F0R_PARAM_STRING);
            // For a choice the table's default_value is a position in `choices`, and the plugin
            // reports that choice's text.
            EXPECT_EQ(plugin().get_string(instance.get(), index),
                      s.choices[static_cast<std::size_t>(s.default_value)].value);
            for (const SettingChoice& choice : s.choices)
                EXPECT_NE(std::string(p.explanation).find(choice.value), std::string::npos);
        } else {
            EXPECT_EQ(p.type, F0R_PARAM_DOUBLE);
            // The default, as the [0, 1] value that maps back onto it.
            const double unit = plugin().get_double(instance.get(), index);
            // Aberration offsets below 0 are passed as negative numbers, yet each default itself
            // has to lie between 0 and 1.
            EXPECT_GE(unit, 0.0);
            EXPECT_LE(unit, 1.0);
            EXPECT_EQ(plugin::setting_value(s, unit), s.default_value);
            // The explanation gives the real range and unit.
            std::string range = shortest_number_text(s.min) + " to " + shortest_number_text(s.max);
            // The unit is added only where its text is not empty. For shift, whose range is 1 to
            // 10, the searched text begins "1 to 10".
            if (*s.unit) range += std::string(" ") + s.unit;
            EXPECT_NE(std::string(p.explanation).find(range), std::string::npos) << p.explanation;
        }
    }
    // Where ffmpeg's positional parameters have always found it.
    ASSERT_EQ(plugin::FRAME_RATE_POSITION, 19u);
    const int rate_index = static_cast<int>(plugin::FRAME_RATE_POSITION);
    const f0r_param_info_t rate = plugin().param_info(rate_index);
    EXPECT_STREQ(rate.name, "frame_rate");
    EXPECT_EQ(rate.type, F0R_PARAM_STRING);
    EXPECT_EQ(plugin().get_string(instance.get(), rate_index), "auto");
    // Last, the offsets as one string, empty at first.
    const f0r_param_info_t offsets = plugin().param_info(info.num_params - 1);
    EXPECT_STREQ(offsets.name, "ca_offsets");
    EXPECT_EQ(offsets.type, F0R_PARAM_STRING);
    EXPECT_EQ(plugin().get_string(instance.get(), info.num_params - 1), "");
}

// ca_offsets gives the three aberration offsets at once, negative ones too;
// a text that names none leaves them as they are.
TEST(PluginParameters, OffsetsTextSetsTheThreeOffsets) {
    struct Case {
        const char* text;
        std::optional<std::array<int, 3>> offsets;
    };
    const Case cases[] = {
        {"-4,0,3", std::array{-4, 0, 3}},     {" -10 , 10,+2 ", std::array{-10, 10, 2}},
        {"-12,0,40", std::array{-10, 0, 10}}, {"", std::nullopt},
        {"1,2", std::nullopt},                {"1,2,3,4", std::nullopt},
        {"1.5,0,0", std::nullopt},            {"a,b,c", std::nullopt},
        {"1,,3", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Spaces and a plus sign are accepted and each number is clamped to -10 to 10, so
        // "-12,0,40" gives -10, 0, 10. A wrong count, a fraction, a word or an empty field refuses
        // the whole text.
        EXPECT_EQ(plugin::parse_offsets(c.text), c.offsets);
    }
    Frei0rInstance instance(plugin(), 32, 24);
    const int index = plugin().param_index("ca_offsets");
    const int red = plugin().param_index("ca_red");
    const int blue = plugin().param_index("ca_blue");
    plugin().set_string(instance.get(), index, "-4,0,3");
    EXPECT_EQ(plugin().get_string(instance.get(), index), "-4,0,3");
    // The text also moves the single offsets: -4 over the largest value, 10, reads back as -0.4.
    EXPECT_EQ(plugin().get_double(instance.get(), red), -0.4);
    EXPECT_EQ(plugin().get_double(instance.get(), blue), 0.3);
    plugin().set_string(instance.get(), index, "zigzag");
    // A refused text reads back as empty, although the offsets set before it stay in force.
    EXPECT_EQ(plugin().get_string(instance.get(), index), "");
    EXPECT_EQ(plugin().get_double(instance.get(), red), -0.4);
}

TEST(PluginParameters, HostValuesLandOnTheStepsAsTheirDecimalTextReads) {
    for (const Setting& s : settings()) {
        if (s.type == SettingType::choice || s.type == SettingType::boolean) continue;
        SCOPED_TRACE(s.name);
        // Rounding matters here: in doubles 0.3 / 0.1 comes out just under 3, and a plain cast
        // would lose the last step.
        const int steps = static_cast<int>(std::lround((s.max - s.min) / s.step));
        for (int k = 0; k <= steps; ++k) {
            double decimal = 0;
            // Going through text gives the double nearest the written decimal. For example 3 * 0.1
            // is 0.30000000000000004, which the rounding to six places and the parse turn into
            // 0.3. The comparisons below are exact, so they need this form.
            ASSERT_TRUE(parse_float_text(
                shortest_number_text(std::round((s.min + k * s.step) * 1e6) / 1e6), decimal));
            const double unit = plugin::host_number(s, decimal);
            EXPECT_EQ(plugin::setting_value(s, unit), decimal) << "step " << k;
            // A little off the step still lands on it.
            const double nudge = 0.3 * s.step / plugin::param_scale(s);
            // The nudge is 0.3 of a step, put into the host's scale. Being under half a step it
            // must round back, and at the two ends of the range it must be clamped back.
            EXPECT_EQ(plugin::setting_value(s, unit + nudge), decimal);
            EXPECT_EQ(plugin::setting_value(s, unit - nudge), decimal);
        }
        // Beyond the range: its ends.
        EXPECT_EQ(plugin::setting_value(s, -3), s.min);
        EXPECT_EQ(plugin::setting_value(s, 7), s.max);
        EXPECT_EQ(plugin::setting_value(s, -std::numeric_limits<double>::infinity()), s.min);
        EXPECT_EQ(plugin::setting_value(s, std::numeric_limits<double>::infinity()), s.max);
        // Not a number has no nearest end to clamp to, so no value comes back at all.
        EXPECT_FALSE(plugin::setting_value(s, std::nan("")));
    }
    struct Case {
        const char* setting;
        double unit;
        double value;
    };
    // The number is the setting over its scale (its largest value).
    for (const Case c : {Case{"shift", 0.5, 5}, Case{"shift", 0.0, 1}, Case{"shift", 0.1, 1},
                         Case{"noise_intensity", 0.06, 0.03}, Case{"noise_speed", 0.5, 2},
                         Case{"noise_speed", 0.0625, 0.25}, Case{"edge_sens", 0.0, 0.1},
                         Case{"ca_red", 0.5, 5}, Case{"ca_red", -0.3, -3}, Case{"ca_red", -1, -10},
                         Case{"hold", 0, 1}, Case{"random", 0.3, 0.3}, Case{"seed", 7.0 / 9999, 7},
                         Case{"loop_frames", 0.00024, 24}}) {
        // Worked through: 0.06 of noise_intensity's largest 0.5 is 0.03, and 0.0625 of
        // noise_speed's 4 is 0.25. For shift 0.0 gives 0, which is below the minimum and becomes
        // 1.
        EXPECT_EQ(plugin::setting_value(*find_setting(c.setting), c.unit), c.value) << c.setting;
    }
}

TEST(PluginFrames, EqualTheChainWithAndWithoutAlpha) {
    for (const ChainCase& c : chain_cases()) {
        for (const cv::Size size : {cv::Size(64, 48), cv::Size(33, 17)}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            Frei0rInstance instance(plugin(), size.width, size.height);
            // Settings go in before the first frame, so frame 0 is already made with them.
            set_all(instance.get(), c.params);
            for (int frame = 0; frame < 10; ++frame) {
                // ffmpeg's clock: milliseconds at 25 fps; opaque and
                // transparent pictures in turn.
                const bool opaque = frame % 2 == 1;
                // The frame number is the seed, so every frame has a different picture and output
                // left over from an earlier frame would show.
                const cv::Mat in = test_picture(size.width, size.height, frame, opaque);
                const cv::Mat out = run_frame(instance.get(), in, frame * 40.0);
                EXPECT_TRUE(same(out, expected_output(in, c.params, frame))) << "frame " << frame;
                // Opaque frames are held to both expectations, which also ties the four-channel
                // run of the chain to the three-channel one.
                if (opaque)
                    EXPECT_TRUE(same(out, expected_opaque_output(in, c.params, frame)))
                        << "frame " << frame;
            }
        }
    }
}

// A frame processed in place (the host's input buffer is its output) is
// the frame processed into another buffer.
TEST(PluginFrames, InPlaceEqualsIntoAnotherBuffer) {
    for (const ChainCase& c : chain_cases()) {
        SCOPED_TRACE(c.name);
        // Two instances with equal settings each see the times 0, 40 and 80 once, so they number
        // the frames alike. A single instance would be handed every time twice.
        Frei0rInstance apart(plugin(), 40, 30), in_place(plugin(), 40, 30);
        set_all(apart.get(), c.params);
        set_all(in_place.get(), c.params);
        for (int frame = 0; frame < 3; ++frame) {
            const cv::Mat in = test_picture(40, 30, frame);
            // The copy is overwritten by the update; `in` has to stay untouched as the input of
            // the other run.
            cv::Mat same_buffer = in.clone();
            plugin().update(in_place.get(), frame * 40.0, same_buffer.ptr<std::uint32_t>(),
                            same_buffer.ptr<std::uint32_t>());
            EXPECT_TRUE(same(same_buffer, run_frame(apart.get(), in, frame * 40.0)));
        }
    }
}

TEST(PluginFrames, AChangedParameterHoldsFromTheNextFrame) {
    Frei0rInstance instance(plugin(), 48, 40);
    const cv::Mat in = test_picture(48, 40, 3);
    EXPECT_TRUE(same(run_frame(instance.get(), in, 0), expected_output(in, {}, 0)));
    const EffectParams changed = with({{"shift", "9"}, {"noise_type", "static"},
                                       {"noise_intensity", "0.2"}});
    // Sent between two frames on a running instance: the next time, 40 ms, must be frame 1 with
    // the new settings, so neither the old look nor a restarted frame count passes.
    set_all(instance.get(), changed);
    EXPECT_TRUE(same(run_frame(instance.get(), in, 40), expected_output(in, changed, 1)));
    // Default params still send every setting explicitly, which is what undoes the changes above.
    set_all(instance.get(), {});
    EXPECT_TRUE(same(run_frame(instance.get(), in, 80), expected_output(in, {}, 2)));
}

TEST(PluginInstances, ShareNothingSideBySideOrOnTwoThreads) {
    const ChainCase& a = chain_cases()[1];
    const ChainCase& b = chain_cases()[4];
    // Interleaved on one thread, at different sizes, as MLT does for a
    // track whose clips differ in size.
    {
        Frei0rInstance first(plugin(), 64, 48);
        Frei0rInstance second(plugin(), 40, 30);
        set_all(first.get(), a.params);
        set_all(second.get(), b.params);
        for (int frame = 0; frame < 6; ++frame) {
            const cv::Mat in_a = test_picture(64, 48, frame);
            // The offset of 50 gives the second instance other picture seeds than the first, so a
            // mix-up of their frames would show.
            const cv::Mat in_b = test_picture(40, 30, frame + 50);
            EXPECT_TRUE(same(run_frame(first.get(), in_a, frame / 25.0),
                             expected_output(in_a, a.params, frame)));
            EXPECT_TRUE(same(run_frame(second.get(), in_b, frame / 25.0),
                             expected_output(in_b, b.params, frame)));
        }
    }
    // Two threads at once, each with its own instance.
    std::vector<int> mismatches(2, 0);
    // Each thread writes only its own element of `mismatches`, so no lock is needed, and the
    // counts are read only after both joins. The instance is created, used and destroyed within
    // the thread.
    auto work = [&](int which, const ChainCase& c, int width, int height) {
        Frei0rInstance instance(plugin(), width, height);
        set_all(instance.get(), c.params);
        for (int frame = 0; frame < 8; ++frame) {
            const cv::Mat in = test_picture(width, height, frame + which);
            // Times in milliseconds at 30000/1001 frames a second: frame 1 is at about 33.37 and
            // frame 3 at 100.1.
            if (!same(run_frame(instance.get(), in, frame * 1001.0 / 30.0),
                      expected_output(in, c.params, frame)))
                ++mismatches[static_cast<std::size_t>(which)];
        }
    };
    std::thread one(work, 0, a, 64, 48);
    std::thread two(work, 1, b, 72, 40);
    one.join();
    two.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0}));
}

TEST(PluginInstances, MakeEachBoilVariationOncePerSizeAndBoilSettings) {
    // The class is used directly rather than through the loaded library, because the test reads
    // its variations_made counter.
    plugin::Instance instance(96, 64);
    const cv::Mat in = test_picture(96, 64, 1);
    cv::Mat out(in.size(), CV_8UC4);
    auto frames = [&](int first, int count) {
        // Each batch continues the times of the one before, so the three calls below form one run
        // of frames 0 to 71 without a jump back.
        for (int frame = first; frame < first + count; ++frame)
            instance.update(frame / 25.0, in.ptr<std::uint32_t>(), out.ptr<std::uint32_t>());
    };
    // Defaults: hold 2, 4 variations; 24 frames use each variation 3 times.
    frames(0, 24);
    EXPECT_EQ(instance.variations_made(), 4);
    // Noise and aberration do not touch the maps.
    auto set_number = [&](const char* name, double value) {
        const int index = plugin().param_index(name);
        // set_param takes the address of the value: a double for a number, and for a text the
        // address of the char pointer, as with `grain` below.
        const double unit = plugin::host_number(*find_setting(name), value);
        instance.set_param(index, &unit);
    };
    const char* grain = "grain_fine";
    instance.set_param(plugin().param_index("noise_type"), &grain);
    set_number("noise_intensity", 0.2);
    set_number("ca_red", 4);
    frames(24, 24);
    EXPECT_EQ(instance.variations_made(), 4);
    // A boil setting makes them anew, once each.
    set_number("shift", 5);
    frames(48, 24);
    // The counter runs over the instance's whole life: 4 from the first settings and 4 more after
    // shift changed.
    EXPECT_EQ(instance.variations_made(), 8);
}

TEST(PluginBadInput, NeverCrashesAndClampsOrPassesTheFrameThrough) {
    // Sizes of nothing.
    for (const auto& [w, h] : {std::pair{0u, 0u}, std::pair{0u, 10u}, std::pair{10u, 0u}}) {
        Frei0rInstance instance(plugin(), w, h);
        ASSERT_NE(instance.get(), nullptr);
        // With no pixels to process the plugin must leave the output alone, so the 9 put there
        // beforehand has to survive.
        std::uint32_t in[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
        plugin().update(instance.get(), 0, in, out);
        EXPECT_EQ(out[0], 9u);
    }
    // Tiny and odd sizes: the chain's frame, or the frame unchanged.
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(2, 1), cv::Size(1, 7), cv::Size(3, 3),
                                cv::Size(7, 5)}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        Frei0rInstance instance(plugin(), size.width, size.height);
        const cv::Mat in = test_picture(size.width, size.height, 9);
        EXPECT_TRUE(same(run_frame(instance.get(), in, 0), expected_output(in, {}, 0)));
    }

    Frei0rInstance instance(plugin(), 32, 24);
    const cv::Mat in = test_picture(32, 24, 4);
    // Null frames and parameter pointers, indices out of range.
    cv::Mat out = in.clone();
    // Without an input there is nothing to write; `out` starts as a copy of `in` and must still
    // equal it.
    plugin().update(instance.get(), 0, nullptr, out.ptr<std::uint32_t>());
    EXPECT_TRUE(same(out, in));
    plugin().update(instance.get(), 0, in.ptr<std::uint32_t>(), nullptr);
    // For this call and the ones with null pointers or wrong indices, returning normally is the
    // main check. Afterwards `unit` must still be 0.5, as get_param at index 99 may not write to
    // it.
    plugin().update(nullptr, 0, in.ptr<std::uint32_t>(), out.ptr<std::uint32_t>());
    plugin().set_param(instance.get(), nullptr, 0);
    plugin().get_param(instance.get(), nullptr, 0);
    double unit = 0.5;
    plugin().set_param(instance.get(), &unit, -1);
    plugin().set_param(instance.get(), &unit, 99);
    plugin().get_param(instance.get(), &unit, 99);
    EXPECT_EQ(unit, 0.5);
    plugin().set_param(nullptr, &unit, 0);

    const int shift = plugin().param_index("shift");
    const int noise = plugin().param_index("noise_type");
    const int rate = plugin().param_index("frame_rate");
    plugin().set_double(instance.get(), shift, 0.5);
    plugin().set_double(instance.get(), shift, std::nan(""));
    // Not a number is ignored rather than clamped, so the 0.5 set just before, a shift of 5, still
    // stands.
    EXPECT_EQ(plugin().get_double(instance.get(), shift), plugin::host_number(*find_setting("shift"), 5));
    // Below the range its minimum, 1 of 10.
    plugin().set_double(instance.get(), shift, -4);
    EXPECT_EQ(plugin().get_double(instance.get(), shift), 0.1);
    plugin().set_double(instance.get(), shift, 1e300);
    EXPECT_EQ(plugin().get_double(instance.get(), shift), 1.0);
    plugin().set_string(instance.get(), noise, "static");
    plugin().set_string(instance.get(), noise, "zigzag");
    plugin().set_string(instance.get(), noise, nullptr);
    // An unknown name and a null text both leave the last accepted choice in place.
    EXPECT_EQ(plugin().get_string(instance.get(), noise), "static");
    plugin().set_string(instance.get(), rate, "30000/1001");
    EXPECT_EQ(plugin().get_string(instance.get(), rate), "30000/1001");
    for (const char* bad : {"fast", "-25", "0", "1/0", "", "nan"}) {
        plugin().set_string(instance.get(), rate, bad);
        // Unlike a choice, the frame rate does not keep its earlier value on a bad text:
        // 30000/1001 gives way to "auto".
        EXPECT_EQ(plugin().get_string(instance.get(), rate), "auto") << bad;
    }
    // A frame processed in place.
    {
        // A new instance is needed because the shared one now has shift at its maximum and static
        // noise, while the expected frame is made with the defaults.
        Frei0rInstance fresh(plugin(), 32, 24);
        cv::Mat frame = in.clone();
        plugin().update(fresh.get(), 0, frame.ptr<std::uint32_t>(), frame.ptr<std::uint32_t>());
        EXPECT_TRUE(same(frame, expected_output(in, {}, 0)));
    }
    // Times that are no times still give a frame.
    for (const double time : {std::nan(""), std::numeric_limits<double>::infinity(), -1e300, 1e300})
        EXPECT_EQ(run_frame(instance.get(), in, time).size(), in.size());
}

}  // namespace
}  // namespace qm::test
