// The settings record: the text and JSON conversion rules, defaults, order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "effects/settings.h"

namespace qm {
namespace {

using nlohmann::json;

// Checks how request values become an EffectParams record and how the record is written back. The
// number parsers are tested first on bare text, then params_from_query and params_from_json on
// whole requests, and last the settings table that names, orders and describes the fields. One
// rule runs through the request tests: a number that cannot be read fails the whole record with
// ParamError, an unknown style name quietly becomes the fallback style, and an absent field keeps
// its default. The case tables pair an input with whether it is accepted and, if so, the value it
// must give.
struct IntTextCase {
    std::string text;
    bool ok;
    int value;
};

// Accepted text is an optional single sign and decimal digits, with white space allowed around
// them but not inside. Fractions, exponents, digit separators and hex are refused even when the
// value would be whole, as in "3.0" or "1e3".
TEST(ParseIntText, FollowsTheIntegerGrammar) {
    // The limits of a 32-bit int are tested from both sides: 2147483647 is taken and 2147483648
    // refused, not wrapped or clamped.
    const IntTextCase cases[] = {
        {"3", true, 3},          {"-7", true, -7},       {"+12", true, 12},
        {" 4 ", true, 4},        {"\t5\n", true, 5},     {"007", true, 7},
        {"-0", true, 0},         {"2147483647", true, 2147483647},
        {"-2147483648", true, std::numeric_limits<int>::min()},
        {"2147483648", false, 0}, {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},          {"   ", false, 0},      {"0.8", false, 0},
        {"3.0", false, 0},       {"1e3", false, 0},      {"abc", false, 0},
        {"+", false, 0},         {"-", false, 0},        {"+-3", false, 0},
        {"--3", false, 0},       {"3 4", false, 0},      {"1_000", false, 0},
        {"0x10", false, 0},      {"3a", false, 0},       {"\xd9\xa3", false, 0},  // Arabic-Indic 3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        // A start value that no case expects, so a parser that reports success without storing a
        // result is caught.
        int value = -12345;
        EXPECT_EQ(parse_int_text(c.text, value), c.ok);
        // For refused text the 0 in the table is a filler; what the parser leaves in value is not
        // checked.
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

struct FloatTextCase {
    std::string text;
    bool ok;
    double value;
};

// A number too small for a double is accepted as zero with its sign kept, as with "-1e-400", while
// one too large, as with "1e400", is refused. Words for infinity and NaN are refused as well, so a
// setting read from text is finite.
TEST(ParseFloatText, FollowsTheFloatGrammarAndGivesTheNearestDouble) {
    const FloatTextCase cases[] = {
        {"0.8", true, 0.8},      {"1", true, 1.0},          {".5", true, 0.5},
        {"5.", true, 5.0},       {"-.25", true, -0.25},     {"+2.5", true, 2.5},
        {"  0.7\t", true, 0.7},  {"1e3", true, 1000.0},     {"2.5E-1", true, 0.25},
        {"1e+2", true, 100.0},   {"-0", true, -0.0},        {"0.1", true, 0.1},
        {"0.30000000000000004", true, 0.30000000000000004},
        {"1e-400", true, 0.0},   {"-1e-400", true, -0.0},
        {"4.9e-324", true, 4.9e-324},
        {"", false, 0},          {" ", false, 0},           {".", false, 0},
        {"-", false, 0},         {"e5", false, 0},          {"1e", false, 0},
        {"1e+", false, 0},       {"1.2.3", false, 0},       {"1,5", false, 0},
        {"abc", false, 0},       {"inf", false, 0},         {"-infinity", false, 0},
        {"nan", false, 0},       {"NaN", false, 0},         {"1e400", false, 0},
        {"0x1p3", false, 0},     {"1 2", false, 0},         {"++1", false, 0},
        {"1_0", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        double value = -12345.0;
        EXPECT_EQ(parse_float_text(c.text, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
            // Needed besides the comparison above because -0.0 == 0.0 holds, so a lost sign would
            // go unnoticed.
            EXPECT_EQ(std::signbit(value), std::signbit(c.value));
        }
    }
}

// A query made of a map; absent names are absent.
QueryLookup query(std::map<std::string, std::string> values) {
    // The map is moved into the lambda, so the lookup owns its data and stays usable after this
    // function returns.
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        // No value means the parameter was not sent and the default applies. A name mapped to ""
        // is a value that was sent.
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ParamsFromQuery, NoSettingsGiveTheDefaults) {
    const EffectParams p = params_from_query(query({}));
    // This ties an empty query to the record's own defaults. The literals below pin the defaults
    // themselves, since changing one in the record would leave this line passing.
    EXPECT_EQ(p, EffectParams{});
    EXPECT_EQ(p.shift, 3);
    EXPECT_EQ(p.region, 6);
    EXPECT_EQ(p.random, 0.8);
    EXPECT_EQ(p.hold, 2);
    EXPECT_EQ(p.variations, 4);
    EXPECT_EQ(p.edge_weight, 0.6);
    EXPECT_EQ(p.edge_sens, 0.7);
    EXPECT_EQ(p.chunkiness, 0.7);
    EXPECT_EQ(p.wave_type, BlendType::noise);
    EXPECT_EQ(p.ca_red, 0);
    EXPECT_EQ(p.ca_green, 0);
    EXPECT_EQ(p.ca_blue, 0);
    EXPECT_EQ(p.ca_blur, 0);
    EXPECT_EQ(p.noise_type, NoiseType::none);
    EXPECT_EQ(p.noise_intensity, 0.0);
    EXPECT_EQ(p.noise_size, 1.0);
    EXPECT_EQ(p.noise_speed, 1.0);
    EXPECT_EQ(p.noise_random, 1.0);
}

TEST(ParamsFromQuery, ReadsEveryFieldByItsWireName) {
    // Every value differs from its field's default, so a field that is not read, or is read under
    // another name, fails its check. Signs, spaces, a bare fraction and an exponent are mixed in
    // to show that queries use the text rules tested above.
    const EffectParams p = params_from_query(query({
        {"shift", "5"}, {"region", "12"}, {"random", "0.3"}, {"hold", "-2"},
        {"variations", "7"}, {"edge_weight", "1"}, {"edge_sens", ".1"}, {"chunkiness", "0"},
        {"wave_type", "square"}, {"ca_red", "-10"}, {"ca_green", "+3"}, {"ca_blue", " 4 "},
        {"ca_blur", "5"}, {"noise_type", "scanlines"}, {"noise_intensity", "0.25"},
        {"noise_size", "4"}, {"noise_speed", "0.25"}, {"noise_random", "1e-1"},
    }));
    EXPECT_EQ(p.shift, 5);
    EXPECT_EQ(p.region, 12);
    EXPECT_EQ(p.random, 0.3);
    EXPECT_EQ(p.hold, -2);
    EXPECT_EQ(p.variations, 7);
    EXPECT_EQ(p.edge_weight, 1.0);
    EXPECT_EQ(p.edge_sens, 0.1);
    EXPECT_EQ(p.chunkiness, 0.0);
    EXPECT_EQ(p.wave_type, BlendType::square);
    EXPECT_EQ(p.ca_red, -10);
    EXPECT_EQ(p.ca_green, 3);
    EXPECT_EQ(p.ca_blue, 4);
    EXPECT_EQ(p.ca_blur, 5);
    EXPECT_EQ(p.noise_type, NoiseType::scanlines);
    EXPECT_EQ(p.noise_intensity, 0.25);
    EXPECT_EQ(p.noise_size, 4.0);
    EXPECT_EQ(p.noise_speed, 0.25);
    EXPECT_EQ(p.noise_random, 0.1);
}

TEST(ParamsFromQuery, AnyFieldThatDoesNotParseFailsTheWholeRecord) {
    for (const auto& name : param_wire_names()) {
        // Style settings take unknown text as their fallback and do not throw.
        if (name == "wave_type" || name == "noise_type") continue;
        SCOPED_TRACE(name);
        EXPECT_THROW(params_from_query(query({{name, "bogus"}})), ParamError);
        // Empty text counts as a bad number, not as a missing field.
        EXPECT_THROW(params_from_query(query({{name, ""}})), ParamError);
    }
    EXPECT_THROW(params_from_query(query({{"hold", "0.8"}})), ParamError);
    // Not even a zero fraction is taken for a whole-number setting, while a fractional setting
    // accepts plain "1".
    EXPECT_THROW(params_from_query(query({{"hold", "2.0"}})), ParamError);
    EXPECT_EQ(params_from_query(query({{"random", "1"}})).random, 1.0);
}

TEST(ParamsFromQuery, FirstFailureInTableOrderIsReported) {
    try {
        // Both noise_size and hold are bad. The fields are read in table order, where hold comes
        // first, so the message must name hold whatever the order in the request.
        params_from_query(query({{"noise_size", "x"}, {"hold", "x"}, {"shift", "2"}}));
        FAIL() << "no error";
    } catch (const ParamError& e) {
        EXPECT_NE(std::string(e.what()).find("hold"), std::string::npos) << e.what();
    }
}

TEST(ParamWireNames, ListsTheFieldsInOrder) {
    // The order is part of the contract: it decides which bad field is reported first. A new
    // setting has to be added here at its place in the table, and to the count of 22 further down.
    const std::vector<std::string> expected = {
        "shift", "region", "random", "hold", "variations", "edge_weight", "edge_sens",
        "chunkiness", "wave_type", "ca_red", "ca_green", "ca_blue", "ca_blur", "noise_type",
        "noise_intensity", "noise_size", "noise_speed", "noise_random", "relative_sizes",
        "boil_rate", "seed", "loop_frames"};
    EXPECT_EQ(param_wire_names(), expected);
}

// Shared by the whole-number and the fractional tests; a double holds every 32-bit int exactly, so
// one type serves both.
struct JsonCase {
    json value;
    bool ok;
    double expected;  // the field's value when ok
};

// JSON numbers are cut toward zero, so 2.7 gives 2 and -2.7 gives -2, and 2147483647.9 still fits.
// Text keeps the stricter text rules, which is why "2.7" in quotes is refused. 4294967296 is 2^32
// and would turn into 0 if its high bits were simply dropped.
TEST(ParamsFromJson, ConvertsIntegerFields) {
    const JsonCase cases[] = {
        {3, true, 3},
        {3.0, true, 3},
        {2.7, true, 2},
        {-2.7, true, -2},
        {-0.5, true, 0},
        {"2", true, 2},
        {" -4 ", true, -4},
        {true, true, 1},
        {false, true, 0},
        {2147483647, true, 2147483647},
        {-2147483648LL, true, -2147483648.0},
        {2147483647.9, true, 2147483647},
        {2147483648LL, false, 0},
        {4294967296ULL, false, 0},
        {-2147483649LL, false, 0},
        {1e300, false, 0},
        {std::numeric_limits<double>::quiet_NaN(), false, 0},
        {std::numeric_limits<double>::infinity(), false, 0},
        {"2.7", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
        {json::array({2}), false, 0},
        {json::object({{"v", 2}}), false, 0},
    };
    for (const auto& c : cases) {
        // NaN and infinity have no JSON form and are dumped as null, so their traces look like the
        // one for the real null.
        SCOPED_TRACE("hold " + c.value.dump());
        json body = {{"hold", c.value}};
        if (c.ok) {
            EXPECT_EQ(params_from_json(body).hold, static_cast<int>(c.expected));
        } else {
            EXPECT_THROW(params_from_json(body), ParamError);
        }
    }
}

// Whole numbers and booleans widen to a double, and text follows the float grammar, so "inf" is
// refused here too. Null is an error, not another way to leave the field out.
TEST(ParamsFromJson, ConvertsFloatFields) {
    const JsonCase cases[] = {
        {0.3, true, 0.3},    {1, true, 1.0},          {-2, true, -2.0},
        {"0.3", true, 0.3},  {".5", true, 0.5},       {"3", true, 3.0},
        {true, true, 1.0},   {false, true, 0.0},      {"", false, 0},
        {"inf", false, 0},   {nullptr, false, 0},     {json::array(), false, 0},
        {json::object(), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("random " + c.value.dump());
        json body = {{"random", c.value}};
        if (c.ok) {
            EXPECT_EQ(params_from_json(body).random, c.expected);
        } else {
            EXPECT_THROW(params_from_json(body), ParamError);
        }
    }
}

TEST(ParamsFromJson, TakesStyleNamesExactlyAndOtherValuesAsTheFallback) {
    EXPECT_EQ(params_from_json({{"wave_type", "sine"}}).wave_type, BlendType::sine);
    // Names are neither trimmed nor lower-cased, unlike numbers, which may have spaces around
    // them.
    EXPECT_EQ(params_from_json({{"wave_type", " Sine "}}).wave_type, BlendType::noise);
    EXPECT_EQ(params_from_json({{"noise_type", "static"}}).noise_type, NoiseType::static_noise);
    for (const json& other : {json(3), json(nullptr), json(true), json(""), json("zigzag"),
                              json::array({"sine"}), json::object({{"a", "b"}})}) {
        SCOPED_TRACE(other.dump());
        // Shift is sent along to show that a bad style costs its own field alone and the rest of
        // the record is still read.
        const EffectParams p =
            params_from_json({{"wave_type", other}, {"noise_type", other}, {"shift", 5}});
        EXPECT_EQ(p.wave_type, BlendType::noise);
        EXPECT_EQ(p.noise_type, NoiseType::none);
        EXPECT_EQ(p.shift, 5);
    }
}

TEST(ParamsFromQuery, TakesStyleNamesExactlyAndOtherTextsAsTheFallback) {
    // Each text is sent to both style settings at once, so a name valid for one also serves as an
    // unknown name for the other: "sine" sets the wave and leaves the noise at none.
    const struct {
        const char* text;
        BlendType blend;
        NoiseType noise;
    } cases[] = {
        {"noise", BlendType::noise, NoiseType::none},
        {"sine", BlendType::sine, NoiseType::none},
        {"grain_fine", BlendType::noise, NoiseType::grain_fine},
        {"static", BlendType::noise, NoiseType::static_noise},
        {"zigzag", BlendType::noise, NoiseType::none},
        {"", BlendType::noise, NoiseType::none},
        {"SINE", BlendType::noise, NoiseType::none},
        {"grain", BlendType::noise, NoiseType::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const EffectParams p = params_from_query(query({{"wave_type", c.text}, {"noise_type", c.text}}));
        EXPECT_EQ(p.wave_type, c.blend);
        EXPECT_EQ(p.noise_type, c.noise);
    }
}

TEST(ParamsFromJson, MissingFieldsTakeDefaultsAndBadBodiesFail) {
    EXPECT_EQ(params_from_json(json::object()), EffectParams{});
    // Unknown names are ignored, so a body may carry other data next to the settings.
    EXPECT_EQ(params_from_json({{"upload_id", "x"}, {"unknown", 1}}), EffectParams{});
    // A body that is not an object is refused outright, even an empty list; a JSON string is not
    // read as a query.
    for (const json& body : {json::array(), json(nullptr), json(3), json("shift=3")}) {
        SCOPED_TRACE(body.dump());
        EXPECT_THROW(params_from_json(body), ParamError);
    }
    // The record the page sends: every value as text.
    json page;
    // "1" can be read as a whole number, a fraction and a switch, so one text fills all those
    // fields. The two styles get real names afterwards because "1" would become their fallback.
    for (const auto& name : param_wire_names()) page[name] = "1";
    page["wave_type"] = "saw";
    page["noise_type"] = "scanlines";
    const EffectParams p = params_from_json(page);
    EXPECT_EQ(p.shift, 1);
    EXPECT_EQ(p.noise_random, 1.0);
    EXPECT_EQ(p.wave_type, BlendType::saw);
}

// The table is the one declaration of the settings: every member of the
// record is fed by exactly one setting, each choice list follows its enum,
// and values written as request text read back unchanged.
TEST(SettingsTable, FeedsEveryMemberOfTheRecordExactlyOnce) {
    const EffectParams defaults;
    std::vector<std::string> changed_by;
    for (const Setting& setting : settings()) {
        SCOPED_TRACE(setting.name);
        EffectParams p;
        // A value unlike any default: the next choice, or the default plus 7.
        if (setting.type == SettingType::choice)
            set_from_text(setting, p, setting.choices[1].value);
        else if (setting.type == SettingType::boolean)
            set_from_text(setting, p, "1");
        else
            set_from_text(setting, p, shortest_number_text(setting.default_value + 7));
        // Fails for a setting that feeds no member. Adding 7 takes noise_intensity past its upper
        // limit of 0.5, so this also relies on reading a plain value from text without refusing it
        // for its range.
        EXPECT_NE(p, defaults);
        // Restoring this one setting restores the whole record.
        set_from_text(setting, p, value_text(setting, defaults));
        EXPECT_EQ(p, defaults);
        changed_by.push_back(setting.name);
    }
    // Same names, same order and no repeats as the list that requests use.
    EXPECT_EQ(changed_by, param_wire_names());
    EXPECT_EQ(settings().size(), 22u);
}

TEST(SettingsTable, ChoiceListsFollowTheirStyles) {
    for (BlendType type : {BlendType::noise, BlendType::sine, BlendType::triangle, BlendType::saw,
                           BlendType::square})
        EXPECT_EQ(blend_type_from_name(blend_type_name(type)), type);
    // Counts through the enum by value, which needs the styles to be numbered without gaps from 0
    // and scanlines to stay the last. A style placed after it would not be reached.
    for (int i = 0; i <= static_cast<int>(NoiseType::scanlines); ++i) {
        const auto type = static_cast<NoiseType>(i);
        EXPECT_EQ(noise_type_from_name(noise_type_name(type)), type);
    }
    // The one name that differs from its enumerator, since static is a keyword in C++.
    EXPECT_EQ(noise_type_name(NoiseType::static_noise), "static");
    EXPECT_EQ(find_setting("wave_type")->choices.size(), 5u);
    EXPECT_EQ(find_setting("noise_type")->choices.size(), 9u);
}

TEST(SettingsTable, ValuesReadBackFromTheirTextAndJson) {
    // 0.30000000000000004 is the double next above 0.3, so writing it with fewer digits would read
    // back as a different number.
    EffectParams p = params_from_query(query({{"random", "0.30000000000000004"},
                                              {"noise_speed", "0.25"}, {"ca_red", "-7"},
                                              {"noise_type", "perlin_medium"}}));
    for (const Setting& setting : settings()) {
        SCOPED_TRACE(setting.name);
        // Both records start from the defaults on each pass and receive one setting, which is why
        // the checks compare that setting's text and not whole records.
        EffectParams from_text, from_json;
        set_from_text(setting, from_text, value_text(setting, p));
        set_from_json(setting, from_json, value_json(setting, p));
        EXPECT_EQ(value_text(setting, from_text), value_text(setting, p));
        EXPECT_EQ(value_text(setting, from_json), value_text(setting, p));
    }
    EXPECT_EQ(value_text(*find_setting("random"), p), "0.30000000000000004");
    // Text is the shortest that reads back to the same double, without padding zeros.
    EXPECT_EQ(value_text(*find_setting("noise_speed"), p), "0.25");
    EXPECT_EQ(value_text(*find_setting("ca_red"), p), "-7");
    EXPECT_EQ(value_json(*find_setting("noise_type"), p), "perlin_medium");
    // An unknown name gives null, so a caller must check before using the result unless the name
    // is known to be in the table.
    EXPECT_EQ(find_setting("bogus"), nullptr);
}

TEST(SettingsTable, DefaultsLieInTheirRangesAndPanelsAreKnown) {
    for (const Setting& setting : settings()) {
        SCOPED_TRACE(setting.name);
        // Choices are limited by their list instead of a range. Switches do go through these
        // checks, so they need a min, max and step as well.
        if (setting.type != SettingType::choice) {
            EXPECT_LE(setting.min, setting.default_value);
            EXPECT_LE(setting.default_value, setting.max);
            EXPECT_GT(setting.step, 0);
        }
        const auto panels = setting_panels();
        // The panel must be one that setting_panels lists.
        EXPECT_NE(std::find(panels.begin(), panels.end(), setting.panel), panels.end());
        // Compares the characters, not the pointers, so an empty label is caught wherever its text
        // is stored.
        EXPECT_STRNE(setting.label, "");
        EXPECT_STRNE(setting.help, "");
    }
}

}  // namespace
}  // namespace qm
