// The settings record: the text and JSON conversion rules, defaults, order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "effects/params.h"

namespace qm {
namespace {

using nlohmann::json;

// The value member is read only when ok is true, so the 0 in the failing rows is filler and is
// never compared.
struct IntTextCase {
    std::string text;
    bool ok;
    int value;
};

TEST(ParseIntText, FollowsTheIntegerGrammar) {
    // The rows fix the grammar: surrounding white space is dropped, one sign at most is allowed,
    // and the rest must be ASCII decimal digits. Leading zeros do not switch to octal, so "007" is
    // 7. Values outside the int range fail instead of wrapping or saturating: "2147483647" passes
    // and "2147483648" does not.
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
        // The start value matches no row's expected result, so a parser that returns true without
        // storing a number fails the value check below. What the output holds after a failed parse
        // is not tested.
        int value = -12345;
        EXPECT_EQ(parse_int_text(c.text, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// As with the integer rows, value counts only when ok is true.
struct FloatTextCase {
    std::string text;
    bool ok;
    double value;
};

TEST(ParseFloatText, FollowsTheFloatGrammarAndGivesTheNearestDouble) {
    // A digit is needed on at least one side of the point, so ".5" and "5." pass while "." fails,
    // and an exponent needs digits of its own. Range is treated unevenly: "1e-400" underflows to
    // zero and is accepted, but "1e400" overflows and is refused. Words for infinity and NaN and
    // hexadecimal floats fail too.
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
            // The comparison is exact, with no tolerance, because the parser must land on the same
            // double the compiler picks for the literal.
            EXPECT_EQ(value, c.value);
            // Equality cannot tell -0.0 from 0.0, so the sign bit is compared separately; the "-0"
            // and "-1e-400" rows depend on it.
            EXPECT_EQ(std::signbit(value), std::signbit(c.value));
        }
    }
}

// A query made of a map; absent names are absent.
QueryLookup query(std::map<std::string, std::string> values) {
    // The closure owns the map, so the lookup stays valid after this helper returns. An entry
    // holding "" comes back as an empty string, not as nullopt, which lets the tests tell a blank
    // setting from an absent one.
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ParamsFromQuery, NoSettingsGiveTheDefaults) {
    const EffectParams p = params_from_query(query({}));
    // This ties the parser to the struct's own initial values. The literals that follow pin the
    // numbers themselves, so a default changed in the struct still fails here.
    EXPECT_EQ(p, EffectParams{});
    EXPECT_EQ(p.shift, 3);
    EXPECT_EQ(p.region, 6);
    EXPECT_EQ(p.random, 0.8);
    EXPECT_EQ(p.hold, 2);
    EXPECT_EQ(p.variations, 4);
    EXPECT_EQ(p.edge_weight, 0.6);
    EXPECT_EQ(p.edge_sens, 0.7);
    EXPECT_EQ(p.chunkiness, 0.7);
    EXPECT_EQ(p.wave_type, "noise");
    EXPECT_EQ(p.ca_red, 0);
    EXPECT_EQ(p.ca_green, 0);
    EXPECT_EQ(p.ca_blue, 0);
    EXPECT_EQ(p.ca_blur, 0);
    EXPECT_EQ(p.noise_type, "none");
    EXPECT_EQ(p.noise_intensity, 0.0);
    EXPECT_EQ(p.noise_size, 1.0);
    EXPECT_EQ(p.noise_speed, 1.0);
    EXPECT_EQ(p.noise_random, 1.0);
}

TEST(ParamsFromQuery, ReadsEveryFieldByItsWireName) {
    // Each value differs from that field's default, so a field that was never read would show up.
    // The texts also mix the accepted forms: signs, padding, a bare leading point and an exponent.
    const EffectParams p = params_from_query(query({
        {"shift", "5"}, {"region", "12"}, {"random", "0.3"}, {"hold", "-2"},
        {"variations", "7"}, {"edge_weight", "1"}, {"edge_sens", ".1"}, {"chunkiness", "0"},
        {"wave_type", "zigzag"}, {"ca_red", "-10"}, {"ca_green", "+3"}, {"ca_blue", " 4 "},
        {"ca_blur", "5"}, {"noise_type", ""}, {"noise_intensity", "0.25"},
        {"noise_size", "4"}, {"noise_speed", "0.25"}, {"noise_random", "1e-1"},
    }));
    EXPECT_EQ(p.shift, 5);
    EXPECT_EQ(p.region, 12);
    EXPECT_EQ(p.random, 0.3);
    // A negative hold is stored as given; parsing checks the form and the int range, not whether
    // the number is useful.
    EXPECT_EQ(p.hold, -2);
    EXPECT_EQ(p.variations, 7);
    EXPECT_EQ(p.edge_weight, 1.0);
    EXPECT_EQ(p.edge_sens, 0.1);
    EXPECT_EQ(p.chunkiness, 0.0);
    EXPECT_EQ(p.wave_type, "zigzag");
    EXPECT_EQ(p.ca_red, -10);
    EXPECT_EQ(p.ca_green, 3);
    EXPECT_EQ(p.ca_blue, 4);
    EXPECT_EQ(p.ca_blur, 5);
    // An empty text setting is kept as empty and does not fall back to "none".
    EXPECT_EQ(p.noise_type, "");
    EXPECT_EQ(p.noise_intensity, 0.25);
    EXPECT_EQ(p.noise_size, 4.0);
    EXPECT_EQ(p.noise_speed, 0.25);
    EXPECT_EQ(p.noise_random, 0.1);
}

TEST(ParamsFromQuery, AnyFieldThatDoesNotParseFailsTheWholeRecord) {
    for (const auto& name : param_wire_names()) {
        // The two text fields take "bogus" and "" as they are, so only the numeric fields can fail
        // here. Looping over the name list brings a newly added numeric field under this test
        // without an edit.
        if (name == "wave_type" || name == "noise_type") continue;
        SCOPED_TRACE(name);
        EXPECT_THROW(params_from_query(query({{name, "bogus"}})), ParamError);
        // A setting that is present but empty is an error for a number; only an absent one takes
        // the default.
        EXPECT_THROW(params_from_query(query({{name, ""}})), ParamError);
    }
    EXPECT_THROW(params_from_query(query({{"hold", "0.8"}})), ParamError);
    // An integer field refuses a decimal point even when the fraction is zero, while the float
    // field below accepts text without one.
    EXPECT_THROW(params_from_query(query({{"hold", "2.0"}})), ParamError);
    EXPECT_EQ(params_from_query(query({{"random", "1"}})).random, 1.0);
}

TEST(ParamsFromQuery, FirstFailureInTableOrderIsReported) {
    try {
        // Here shift is valid, and hold comes before noise_size in the field order, so the error
        // must name hold although noise_size is written first.
        params_from_query(query({{"noise_size", "x"}, {"hold", "x"}, {"shift", "2"}}));
        FAIL() << "no error";
    } catch (const ParamError& e) {
        EXPECT_NE(std::string(e.what()).find("hold"), std::string::npos) << e.what();
    }
}

TEST(ParamWireNames, ListsTheEighteenFieldsInOrder) {
    // The order matters as well as the names, because it decides which of several bad fields gets
    // reported.
    const std::vector<std::string> expected = {
        "shift", "region", "random", "hold", "variations", "edge_weight", "edge_sens",
        "chunkiness", "wave_type", "ca_red", "ca_green", "ca_blue", "ca_blur", "noise_type",
        "noise_intensity", "noise_size", "noise_speed", "noise_random"};
    EXPECT_EQ(param_wire_names(), expected);
}

// One row type serves both the integer and the float tests, since a double holds every 32-bit int
// exactly.
struct JsonCase {
    json value;
    bool ok;
    double expected;  // the field's value when ok
};

TEST(ParamsFromJson, ConvertsIntegerFields) {
    // JSON numbers are looser than text: 2.7 truncates toward zero to 2, yet the string "2.7" goes
    // by the integer text grammar and fails. The range applies to the truncated value, so
    // 2147483647.9 passes. 4294967296 has to be refused explicitly, as keeping its low 32 bits
    // would give 0.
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
        // The JSON library prints NaN and infinity as null, so the trace for those rows reads the
        // same as for the real null row.
        SCOPED_TRACE("hold " + c.value.dump());
        json body = {{"hold", c.value}};
        if (c.ok) {
            EXPECT_EQ(params_from_json(body).hold, static_cast<int>(c.expected));
        } else {
            EXPECT_THROW(params_from_json(body), ParamError);
        }
    }
}

TEST(ParamsFromJson, ConvertsFloatFields) {
    // Whole numbers widen to double and booleans become 1.0 or 0.0, while strings follow the float
    // text grammar, which is why "inf" and "" fail.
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

TEST(ParamsFromJson, TakesTextFieldsAsSentAndOtherValuesAsNoName) {
    EXPECT_EQ(params_from_json({{"wave_type", "sine"}}).wave_type, "sine");
    EXPECT_EQ(params_from_json({{"wave_type", " Sine "}}).wave_type, " Sine ");
    EXPECT_EQ(params_from_json({{"noise_type", "static"}}).noise_type, "static");
    // A value of the wrong kind is not an error for a text field and does not count as missing: it
    // gives "" instead of the default, even for null.
    for (const json& other : {json(3), json(nullptr), json(true), json::array({"sine"}),
                              json::object({{"a", "b"}})}) {
        SCOPED_TRACE(other.dump());
        const EffectParams p = params_from_json({{"wave_type", other}, {"noise_type", other}});
        EXPECT_NE(p.wave_type, "noise");
        EXPECT_NE(p.noise_type, "none");
        EXPECT_EQ(p.wave_type, "");
        EXPECT_EQ(p.noise_type, "");
    }
}

TEST(ParamsFromJson, MissingFieldsTakeDefaultsAndBadBodiesFail) {
    EXPECT_EQ(params_from_json(json::object()), EffectParams{});
    // Keys that are not settings are ignored, so the record can travel in a body that carries
    // other data.
    EXPECT_EQ(params_from_json({{"upload_id", "x"}, {"unknown", 1}}), EffectParams{});
    for (const json& body : {json::array(), json(nullptr), json(3), json("shift=3")}) {
        SCOPED_TRACE(body.dump());
        EXPECT_THROW(params_from_json(body), ParamError);
    }
    // The record the page sends: every value as text.
    json page;
    // The json value starts as null and turns into an object on the first keyed assignment. The
    // text "1" is valid for every numeric field, and the two text fields are overwritten
    // afterwards.
    for (const auto& name : param_wire_names()) page[name] = "1";
    page["wave_type"] = "saw";
    page["noise_type"] = "scanlines";
    const EffectParams p = params_from_json(page);
    EXPECT_EQ(p.shift, 1);
    EXPECT_EQ(p.noise_random, 1.0);
    EXPECT_EQ(p.wave_type, "saw");
}

}  // namespace
}  // namespace qm
