// Settings over a clip: the value at a frame between keys, keys read from
// requests and refused with a clear message, sizes that follow the picture,
// and boil maps made once per distinct set of boil settings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "effects/boil_map_cache.h"
#include "effects/chain.h"
#include "effects/keyframes.h"

namespace qm {
namespace {

using nlohmann::json;

// Exercises settings that change over a clip, from the request to the boil maps made for each
// frame. The usual path is that keys_from_json turns JSON into keys for one setting, set_keys
// stores them in an AnimatedParams, and at(frame, height) gives the complete record for one frame.
// Keys are addressed by a setting's position in the settings() table, so a name passed here must
// be in that table: find_setting gives null for an unknown one. The later tests check scaling by
// picture height on its own, then feed per-frame records to the map cache.
std::size_t index_of(const char* name) {
    return static_cast<std::size_t>(find_setting(name) - settings().data());
}

TEST(Keyframes, ValueAtAFrameFollowsTheEarlierKeysEase) {
    struct Case {
        const char* what;
        const char* setting;
        json keys;
        long long frame;
        double value;
    };
    const json two = json::parse(R"([{"frame": 10, "value": 0.2}, {"frame": 20, "value": 0.6}])");
    // Frame 13 lies 3 of the 10 frames past the key at 10, so t is 0.3 and smooth is 0.09 * 2.4 =
    // 0.216. The comparison below is exact, so the expected values are written as formulas instead
    // of rounded decimals.
    const double t = 0.3, smooth = t * t * (3 - 2 * t);
    // For whole-number settings the blend is rounded after interpolation: from 1 to 3 over 4
    // frames, frame 1 gives 1 + 2 * 0.25 = 1.5, so 2. Styles have nothing in between and keep the
    // earlier key's style up to the frame before the next key.
    const Case cases[] = {
        {"linear, between", "random", two, 13, 0.2 + (0.6 - 0.2) * t},
        {"before the first key", "random", two, 0, 0.2},
        {"at the first key", "random", two, 10, 0.2},
        {"at the last key", "random", two, 20, 0.6},
        {"after the last key", "random", two, 5000, 0.6},
        {"smooth, between", "random",
         json::parse(R"([{"frame": 10, "value": 0.2, "ease": "smooth"}, {"frame": 20, "value": 0.6}])"),
         13, 0.2 + (0.6 - 0.2) * smooth},
        {"hold until the next key", "random",
         json::parse(R"([{"frame": 10, "value": 0.2, "ease": "hold"}, {"frame": 20, "value": 0.6}])"),
         19, 0.2},
        {"the later key's ease does not matter", "random",
         json::parse(R"([{"frame": 10, "value": 0.2}, {"frame": 20, "value": 0.6, "ease": "hold"}])"),
         15, 0.4},
        {"keys out of order in the input", "random",
         json::parse(R"([{"frame": 20, "value": 0.6}, {"frame": 10, "value": 0.2}])"), 15, 0.4},
        {"one key holds everywhere", "random", json::parse(R"([{"frame": 7, "value": 0.9}])"), 0,
         0.9},
        {"integers round half away from zero", "shift",
         json::parse(R"([{"frame": 0, "value": 1}, {"frame": 4, "value": 3}])"), 1, 2},  // 1.5
        {"integers round half away from zero, below 0", "ca_red",
         json::parse(R"([{"frame": 0, "value": -1}, {"frame": 4, "value": -3}])"), 1, -2},  // -1.5
        {"integers round to the nearer", "shift",
         json::parse(R"([{"frame": 0, "value": 1}, {"frame": 10, "value": 4}])"), 4, 2},  // 2.2
        {"styles hold", "noise_type",
         json::parse(R"([{"frame": 0, "value": "static"}, {"frame": 10, "value": "scanlines"}])"),
         9, static_cast<double>(NoiseType::static_noise)},
        {"styles change at the key", "noise_type",
         json::parse(R"([{"frame": 0, "value": "static"}, {"frame": 10, "value": "scanlines"}])"),
         10, static_cast<double>(NoiseType::scanlines)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Setting& setting = *find_setting(c.setting);
        // A new record for each case, so that no keys carry over from the one before.
        AnimatedParams params;
        params.set_keys(index_of(c.setting), keys_from_json(setting, c.keys));
        // setting_number gives whole numbers, fractions and styles all as a double, which lets one
        // table cover them. The height has no effect here because relative_sizes is off by
        // default.
        EXPECT_EQ(setting_number(setting, params.at(c.frame, 1080)), c.value);
    }
}

TEST(Keyframes, UnkeyedSettingsKeepTheirPlainValues) {
    EffectParams plain;
    plain.shift = 7;
    plain.noise_type = NoiseType::grain_fine;
    AnimatedParams params(plain);
    // A single key applies to the whole clip, so frame 33 gets 0.1 although the key sits at frame
    // 0.
    params.set_keys(index_of("random"), keys_from_json(*find_setting("random"),
                                                       json::parse(R"([{"frame": 0, "value": 0.1}])")));
    EffectParams expected = plain;
    expected.random = 0.1;
    // Comparing whole records also shows that shift and noise_type came through untouched by the
    // key on random.
    EXPECT_EQ(params.at(33, 720), expected);
    EXPECT_TRUE(params.keyed());
    // random is one of the settings that shape the boil maps, so a key on it counts as boil keying
    // too.
    EXPECT_TRUE(params.boil_keyed());
    EXPECT_EQ(AnimatedParams(plain).at(33, 720), plain);
}

TEST(Keyframes, RefusesKeysWithAMessageNamingSettingFrameAndRange) {
    struct Case {
        const char* setting;
        std::string keys;
        // The start of the expected message; the real one may go on after it.
        std::string message;
    };
    // 10000 keys at different frames, each with a value inside shift's range of 1 to 10, so that
    // their number is the one thing to refuse.
    std::string many = "[";
    for (int i = 0; i < 10000; ++i) many += (i ? "," : "") + std::string("{\"frame\":") + std::to_string(i) + ",\"value\":3}";
    many += "]";
    // A message names the frame once a usable one has been read. With a missing, fractional or
    // text frame it can name the setting alone.
    const Case cases[] = {
        {"shift", R"({"frame": 0, "value": 3})", "shift: keys must be a list"},
        {"shift", R"([])", "shift: a list of keys needs at least one key"},
        {"shift", R"([3])", "shift: every key must be an object"},
        {"shift", R"([{"value": 3}])", "shift: every key needs a frame"},
        {"shift", R"([{"frame": 2.5, "value": 3}])", "shift: every key needs a frame"},
        {"shift", R"([{"frame": "2", "value": 3}])", "shift: every key needs a frame"},
        {"shift", R"([{"frame": 4}])", "shift: key at frame 4: no value"},
        {"shift", R"([{"frame": -1, "value": 3}])", "shift: key at frame -1: frames run from 0"},
        {"shift", R"([{"frame": 3, "value": 3}, {"frame": 3, "value": 4}])",
         "shift: two keys at frame 3"},
        {"shift", R"([{"frame": 3, "value": 3, "ease": "bounce"}])",
         "shift: key at frame 3: unknown ease \"bounce\" (linear, smooth or hold)"},
        {"shift", R"([{"frame": 12, "value": 11}])",
         "shift: key at frame 12: 11 is out of range (1 to 10)"},
        {"noise_intensity", R"([{"frame": 0, "value": -0.1}])",
         "noise_intensity: key at frame 0: -0.1 is out of range (0 to 0.5)"},
        {"shift", R"([{"frame": 0, "value": "many"}])", "shift: key at frame 0: \"many\" is not a number"},
        {"wave_type", R"([{"frame": 0, "value": "zigzag"}])",
         "wave_type: key at frame 0: \"zigzag\" is not one of noise, sine, triangle, saw, square"},
        {"relative_sizes", R"([{"frame": 0, "value": 1}])", "relative_sizes: a switch takes no keys"},
        {"seed", R"([{"frame": 0, "value": 7}])", "seed: takes no keys, one value for the whole clip"},
        {"loop_frames", R"([{"frame": 0, "value": 24}])",
         "loop_frames: takes no keys, one value for the whole clip"},
        {"shift", many, "shift: at most 1000 keys, not 10000"},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters, or a failure in the last case would print all 10000 keys.
        SCOPED_TRACE(c.keys.substr(0, 80));
        try {
            keys_from_json(*find_setting(c.setting), json::parse(c.keys));
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "taken";
        } catch (const KeyError& e) {
            // Compares as many characters as the expected text has, and prints the full message
            // when they differ.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
        }
    }
}

TEST(Keyframes, RequestsCarryKeysOrPlainValues) {
    // A JSON body: lists are keys, anything else a plain value as before.
    const AnimatedParams from_json = animated_params_from_json(json::parse(
        R"({"shift": [{"frame": 0, "value": 2}, {"frame": 10, "value": 6, "ease": "smooth"}],
            "random": 0.5, "noise_type": "static"})"));
    EXPECT_EQ(from_json.plain().random, 0.5);
    EXPECT_EQ(from_json.plain().noise_type, NoiseType::static_noise);
    EXPECT_EQ(from_json.keys(index_of("shift")).size(), 2u);
    // Frame 5 is halfway between the keys: 2 + (6 - 2) * 0.5 = 4. The smooth ease on the last key
    // plays no part.
    EXPECT_EQ(from_json.at(5, 1080).shift, 4);
    // Keys are written back with their ease spelled out, so the first key, sent without one, comes
    // back as linear.
    EXPECT_EQ(from_json.value_json(index_of("shift")),
              json::parse(R"([{"frame":0,"value":2,"ease":"linear"},{"frame":10,"value":6,"ease":"smooth"}])"));
    // A query: a parameter holding a JSON list is keys.
    const std::map<std::string, std::string> query = {
        {"shift", R"( [{"frame":0,"value":2},{"frame":10,"value":6}])"}, {"random", "0.5"}};
    // An absent parameter must come back as no value, not as empty text, since empty text is
    // refused for a number.
    const QueryLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
        auto it = query.find(name);
        return it == query.end() ? std::nullopt : std::optional(it->second);
    };
    const AnimatedParams from_query = animated_params_from_query(lookup);
    // The list is recognised although a space stands before its bracket.
    EXPECT_EQ(from_query.at(5, 1080).shift, 4);
    EXPECT_EQ(from_query.plain().random, 0.5);
    // Keys that are not JSON, and plain values that do not parse.
    const std::map<std::string, std::string> broken = {{"shift", "[{\"frame\":"}};
    // Text that opens like a list but breaks off is reported as bad keys, not as a bad plain
    // number.
    EXPECT_THROW(animated_params_from_query([&](const std::string& name) -> std::optional<std::string> {
                     auto it = broken.find(name);
                     return it == broken.end() ? std::nullopt : std::optional(it->second);
                 }),
                 KeyError);
    // Text for a whole-number setting must itself be a whole number; the JSON number 2.7 would be
    // cut to 2 instead.
    EXPECT_THROW(animated_params_from_json(json::parse(R"({"hold": "2.7"})")), ParamError);
}

TEST(RelativeSizes, ScaleThePixelSettingsWithTheHeight) {
    EffectParams plain;
    plain.shift = 4;
    plain.region = 10;
    plain.ca_red = -5;
    plain.ca_green = 3;
    plain.ca_blue = 1;
    plain.ca_blur = 2;
    // Off: the record as it is, at any height.
    EXPECT_EQ(sized_for(plain, 540), plain);
    // The switch stays on in the sized record, or the comparison at 1080 lines would fail.
    plain.relative_sizes = true;
    // At 1080 lines: as given.
    EXPECT_EQ(sized_for(plain, 1080), plain);
    // At 540: halved, rounded half away from zero; shift and region at
    // least 1, the offsets and the blur may reach 0.
    EffectParams half = sized_for(plain, 540);
    // The factor is 540 / 1080 = 0.5. The odd sizes show the rounding: -2.5 becomes -3, 1.5
    // becomes 2 and 0.5 becomes 1.
    EXPECT_EQ(half.shift, 2);
    EXPECT_EQ(half.region, 5);
    EXPECT_EQ(half.ca_red, -3);
    EXPECT_EQ(half.ca_green, 2);
    EXPECT_EQ(half.ca_blue, 1);
    EXPECT_EQ(half.ca_blur, 1);
    // The factor is 60 / 1080, about 0.056. Shift comes to 0.22 and would round to 0, but is held
    // at 1; region comes to 0.56 and rounds to 1 by itself.
    EffectParams tiny = sized_for(plain, 60);
    EXPECT_EQ(tiny.shift, 1);
    EXPECT_EQ(tiny.region, 1);
    EXPECT_EQ(tiny.ca_blue, 0);
    EXPECT_EQ(tiny.ca_blur, 0);
    // At 2160: doubled; nothing else changes.
    EffectParams twice = sized_for(plain, 2160);
    EXPECT_EQ(twice.shift, 8);
    EXPECT_EQ(twice.region, 20);
    EXPECT_EQ(twice.ca_red, -10);
    EXPECT_EQ(twice.random, plain.random);
    EXPECT_EQ(twice.hold, plain.hold);
}

TEST(BoilMapCache, MakesEachVariationOncePerDistinctBoilSettings) {
    constexpr int H = 36, W = 48;
    BoilMapCache cache(2);
    AnimatedParams params;
    // Noise keyed over the clip: the maps stay those of the plain values.
    params.set_keys(index_of("noise_intensity"),
                    keys_from_json(*find_setting("noise_intensity"),
                                   json::parse(R"([{"frame": 0, "value": 0}, {"frame": 40, "value": 0.5}])")));
    for (int frame = 0; frame < 40; ++frame) {
        const EffectParams at = params.at(frame, H);
        const auto made = cache.variation(H, W, at, frame, FALLBACK_FRAME_RATE);
        // The expected maps are made afresh for every frame, without the cache, so a stale or
        // mixed-up entry shows as a difference.
        const DisplacementPair expected = make_boil_maps(H, W, at)[static_cast<std::size_t>(
            variation_index(frame, at.hold, at.variations))];
        // The largest absolute difference being 0 means that every element is equal, not merely
        // close.
        ASSERT_EQ(cv::norm(made->first, expected.first, cv::NORM_INF), 0);
        ASSERT_EQ(cv::norm(made->second, expected.second, cv::NORM_INF), 0);
    }
    // Four is the default number of variations. Over 40 frames each was made once and then reused,
    // although noise_intensity changed from frame to frame.
    EXPECT_EQ(cache.variations_made(), 4);
    // Shift keyed in three steps: three sets of maps, each variation once.
    params.set_keys(index_of("shift"),
                    keys_from_json(*find_setting("shift"),
                                   json::parse(R"([{"frame": 0, "value": 2, "ease": "hold"},
                                                   {"frame": 16, "value": 5, "ease": "hold"},
                                                   {"frame": 32, "value": 9}])")));
    // A new cache, so that its count starts from 0. The noise keys are still set on params and
    // must not add to it.
    BoilMapCache keyed(2);
    // Shift is 2 for frames 0 to 15, 5 for 16 to 31 and 9 from 32 on. The hold eases matter: a
    // linear ease would pass through values in between, and each would need maps of its own.
    for (int frame = 0; frame < 48; ++frame) {
        const EffectParams at = params.at(frame, H);
        const auto made = keyed.variation(H, W, at, frame, FALLBACK_FRAME_RATE);
        const DisplacementPair expected = make_boil_maps(H, W, at)[static_cast<std::size_t>(
            variation_index(frame, at.hold, at.variations))];
        ASSERT_EQ(cv::norm(made->first, expected.first, cv::NORM_INF), 0) << frame;
    }
    // Three shift values times four variations.
    EXPECT_EQ(keyed.variations_made(), 12);
}

}  // namespace
}  // namespace qm
