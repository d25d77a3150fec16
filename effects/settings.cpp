/*
 * Converts effect settings between a parameter record and text, JSON or plain numbers, all driven
 * by one constant table. Each row ties a wire name to a type, a default and a pointer to the
 * record's member. Reading walks the rows, converts by the row's type and ends in store(); writing
 * starts from load(), its counterpart, which sees every member as a double. The conversions check
 * that a value can be represented, but do not hold it to the row's min and max. Failed input
 * throws ParamError before the member is changed.
 */
#include "effects/settings.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// The table's rows and PANELS hold the addresses of these objects, so a title is written in one
// place.
const SettingPanel LINE_BOIL{"Line Boil Settings", false};
const SettingPanel TIMING{"Timing", false};
const SettingPanel EDGE_DETECTION{"Edge Detection", false};
const SettingPanel LINE_QUALITY{"Line Quality", false};
const SettingPanel CHROMATIC_ABERRATION{"Chromatic Aberration", true};
const SettingPanel NOISE_OVERLAY{"Noise Overlay", true};

// setting_panels() returns this list in this order; a new panel has to be added here as well as
// named in its rows.
const SettingPanel* const PANELS[] = {&LINE_BOIL, &TIMING, &EDGE_DETECTION, &LINE_QUALITY,
                                      &CHROMATIC_ABERRATION, &NOISE_OVERLAY};

// In the order of BlendType.
const SettingChoice BLEND_CHOICES[] = {
    {"noise", "Chunky (original)"},
    {"sine", "Smooth (soft edges)"},
    {"triangle", "Medium (gentle blend)"},
    {"saw", "Linear (clean ramp)"},
    {"square", "Hard (sharp blocks)"},
};

// In the order of NoiseType.
const SettingChoice NOISE_CHOICES[] = {
    {"none", "None"},
    {"grain_fine", "Fine Grain"},
    {"grain_medium", "Medium Grain"},
    {"grain_coarse", "Coarse Grain"},
    {"static", "TV Static"},
    {"perlin_fine", "Perlin Fine"},
    {"perlin_medium", "Perlin Medium"},
    {"perlin_coarse", "Perlin Coarse"},
    {"scanlines", "Scanlines"},
};

constexpr auto INTEGER = SettingType::integer;
constexpr auto REAL = SettingType::real;
constexpr auto CHOICE = SettingType::choice;
constexpr auto BOOLEAN = SettingType::boolean;
constexpr bool PIXELS = true;  // a size in pixels, scaled by relative_sizes
constexpr int AS_TEXT = -1;  // the value display shows the value text unchanged
// The last two columns can be left out, but a row that gives this one has to fill the pixel column
// first, as seed does with false.
constexpr bool NO_KEYS = true;  // takes no keys

using P = EffectParams;

// Every setting, in request order. Columns: name, type, member, default,
// min, max, step, label, unit, help, panel, control id, display digits,
// choices, whether it is a size in pixels, and whether it takes no keys.
// Settings added later go at the end, so that the plugin's parameter
// positions stay.
const Setting SETTINGS[] = {
    {"shift", INTEGER, &P::shift, 3, 1, 10, 1, "Max Shift", "px",
     "Maximum pixel displacement", &LINE_BOIL, "shift", AS_TEXT, {}, PIXELS},
    {"region", INTEGER, &P::region, 6, 2, 32, 1, "Region Size", "px",
     "Base size of displacement chunks", &LINE_BOIL, "region", AS_TEXT, {}, PIXELS},
    {"random", REAL, &P::random, 0.8, 0, 1, 0.1, "Randomness", "",
     "Variation in displacement strength", &LINE_BOIL, "random", 1, {}},
    {"hold", INTEGER, &P::hold, 2, 1, 8, 1, "Hold Frames", "",
     "Frames before boil changes", &LINE_BOIL, "hold", AS_TEXT, {}},
    {"variations", INTEGER, &P::variations, 4, 2, 8, 1, "Variations", "",
     "Different boil positions", &LINE_BOIL, "variations", AS_TEXT, {}},
    {"edge_weight", REAL, &P::edge_weight, 0.6, 0, 1, 0.1, "Edge Weight", "",
     "0 = uniform, 1 = edges only", &EDGE_DETECTION, "edgeWeight", 1, {}},
    {"edge_sens", REAL, &P::edge_sens, 0.7, 0.1, 1, 0.1, "Edge Sensitivity", "",
     "Higher = catches subtle color changes", &EDGE_DETECTION, "edgeSens", 1, {}},
    {"chunkiness", REAL, &P::chunkiness, 0.7, 0, 1, 0.1, "Chunkiness", "",
     "0 = fine/tight, 1 = blocky chunks", &LINE_QUALITY, "chunkiness", 1, {}},
    {"wave_type", CHOICE, &P::wave_type, 0, 0, 0, 0, "Edge Blend", "",
     "How displacement transitions at edges", &LINE_QUALITY, "waveType", AS_TEXT, BLEND_CHOICES},
    {"ca_red", INTEGER, &P::ca_red, 0, -10, 10, 1, "R Offset", "px",
     "Red channel shift", &CHROMATIC_ABERRATION, "caRed", AS_TEXT, {}, PIXELS},
    {"ca_green", INTEGER, &P::ca_green, 0, -10, 10, 1, "G Offset", "px",
     "Green channel shift", &CHROMATIC_ABERRATION, "caGreen", AS_TEXT, {}, PIXELS},
    {"ca_blue", INTEGER, &P::ca_blue, 0, -10, 10, 1, "B Offset", "px",
     "Blue channel shift", &CHROMATIC_ABERRATION, "caBlue", AS_TEXT, {}, PIXELS},
    {"ca_blur", INTEGER, &P::ca_blur, 0, 0, 5, 1, "CA Blur", "",
     "Blur on offset channels", &CHROMATIC_ABERRATION, "caBlur", AS_TEXT, {}, PIXELS},
    {"noise_type", CHOICE, &P::noise_type, 0, 0, 0, 0, "Noise Type", "",
     "Type of animated noise", &NOISE_OVERLAY, "noiseType", AS_TEXT, NOISE_CHOICES},
    {"noise_intensity", REAL, &P::noise_intensity, 0, 0, 0.5, 0.01, "Intensity", "",
     "Noise visibility (0-0.5)", &NOISE_OVERLAY, "noiseIntensity", 2, {}},
    {"noise_size", REAL, &P::noise_size, 1, 0.5, 4, 0.1, "Scale", "",
     "Noise scale multiplier", &NOISE_OVERLAY, "noiseSize", 1, {}},
    {"noise_speed", REAL, &P::noise_speed, 1, 0.25, 4, 0.25, "Speed", "x",
     "Animation speed", &NOISE_OVERLAY, "noiseSpeed", 1, {}},
    {"noise_random", REAL, &P::noise_random, 1, 0.1, 1, 0.1, "Density", "",
     "Grain density/coverage", &NOISE_OVERLAY, "noiseRandom", 1, {}},
    {"relative_sizes", BOOLEAN, &P::relative_sizes, 0, 0, 1, 1, "Sizes follow the picture", "",
     "Pixel sizes are for a picture 1080 lines high, scaled to the clip's height", &LINE_BOIL,
     "relativeSizes", AS_TEXT, {}},
    {"boil_rate", INTEGER, &P::boil_rate, 0, 0, 30, 1, "Boil Rate", "/s",
     "Drawings per second at any frame rate; 0 = Hold Frames", &TIMING, "boilRate", AS_TEXT, {}},
    {"seed", INTEGER, &P::seed, NOISE_BASE_SEED, 0, 9999, 1, "Seed", "",
     "Another seed, another boil and noise", &TIMING, "seed", AS_TEXT, {}, false, NO_KEYS},
    {"loop_frames", INTEGER, &P::loop_frames, 0, 0, 100000, 1, "Loop Length", "frames",
     "Boil and noise repeat seamlessly every so many frames; 0 = no loop", &TIMING,
     "loopFrames", AS_TEXT, {}, false, NO_KEYS},
};

// Merges several lambdas into one visitor: the using declaration puts their call operators into
// one overload set, from which std::visit picks by the type of the member pointer.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the lambda types, which cannot be written out, be deduced from the braces.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Compares with fixed characters, so the locale plays no part and bytes above 127 do not count as
// white space.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns a view into the caller's text, valid as long as that text is. Text of white space alone
// gives an empty view; the empty test comes first because front() and back() need a character.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// "1" / "0", "true" / "false", with white space around.
bool parse_switch_text(std::string_view text, bool& out) {
    text = trim(text);
    if (text == "1" || text == "true") {
        out = true;
        return true;
    }
    if (text == "0" || text == "false") {
        out = false;
        return true;
    }
    // Any other text is refused, empty text and "True" included, and out keeps its value.
    return false;
}

// Since this does not return, callers can go on as if the value had parsed.
[[noreturn]] void fail(const Setting& setting) {
    throw ParamError(std::string("Invalid value for ") + setting.name);
}

// A JSON number truncated toward zero into an int; fails outside the range
// of int (and on NaN).
bool int_from_json_number(const nlohmann::json& value, int& out) {
    // nlohmann::json also calls unsigned numbers integers, so they are excluded here and read as
    // 64-bit unsigned below, where a large one cannot turn negative.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        if (v < INT_MIN || v > INT_MAX) return false;
        out = static_cast<int>(v);
        return true;
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT_MAX)) return false;
        out = static_cast<int>(v);
        return true;
    }
    // Truncating before the range test lets 2147483647.9 pass as 2147483647, and -0.5 becomes 0.
    // The test is written as a negated "inside", because comparisons with NaN are false and NaN
    // then fails.
    const double v = std::trunc(value.get<double>());
    if (!(v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX))) return false;
    out = static_cast<int>(v);
    return true;
}

// The index of a choice's name, or the default's index for any other text.
int choice_index(const Setting& setting, std::string_view name) {
    // The match is exact, with no trimming or case folding: "sine" gives 1 for wave_type, while "
    // sine" gives the default, 0.
    for (std::size_t i = 0; i < setting.choices.size(); ++i)
        if (name == setting.choices[i].value) return static_cast<int>(i);
    return static_cast<int>(setting.default_value);
}

// Stores a number or a choice index into the setting's member.
void store(const Setting& setting, EffectParams& params, double number, int integer) {
    // The member's type decides which of the two values is used, so callers may pass 0 for the
    // other. A choice index is cast unchecked and must already be in range, as choice_index() and
    // the clamp in set_number() make it.
    std::visit(Overloaded{
                   [&](int EffectParams::*m) { params.*m = integer; },
                   [&](double EffectParams::*m) { params.*m = number; },
                   [&](BlendType EffectParams::*m) { params.*m = static_cast<BlendType>(integer); },
                   [&](NoiseType EffectParams::*m) { params.*m = static_cast<NoiseType>(integer); },
                   [&](bool EffectParams::*m) { params.*m = integer != 0; },
               },
               setting.member);
}

// The member as a number (a choice as its index).
double load(const Setting& setting, const EffectParams& params) {
    // Every branch returns double because std::visit needs a single result type; an int fits in a
    // double exactly, so nothing is lost.
    return std::visit(Overloaded{
                          [&](int EffectParams::*m) { return static_cast<double>(params.*m); },
                          [&](double EffectParams::*m) { return params.*m; },
                          [&](BlendType EffectParams::*m) { return static_cast<double>(params.*m); },
                          [&](NoiseType EffectParams::*m) { return static_cast<double>(params.*m); },
                          [&](bool EffectParams::*m) { return params.*m ? 1.0 : 0.0; },
                      },
                      setting.member);
}

}  // namespace

// Both forms of the default are passed and store() takes the fitting one: 0.8 for random, 6 for
// region, index 0 for wave_type.
EffectParams::EffectParams() {
    for (const Setting& setting : SETTINGS)
        store(setting, *this, setting.default_value, static_cast<int>(setting.default_value));
}

// The span views static storage, so it and pointers to its rows stay valid as long as the program
// runs.
std::span<const Setting> settings() { return SETTINGS; }

// Of the rows above, relative_sizes is excluded by its type, seed and loop_frames by their flag.
bool takes_keys(const Setting& setting) {
    return setting.type != SettingType::boolean && !setting.no_keys;
}

// Exact match on the wire name, not the label or control id; nullptr if no row has it.
const Setting* find_setting(std::string_view name) {
    for (const Setting& setting : SETTINGS)
        if (name == setting.name) return &setting;
    return nullptr;
}

std::span<const SettingPanel* const> setting_panels() { return PANELS; }

// Each case parses into a local and stores afterwards, so a value that fails leaves params as it
// was.
void set_from_text(const Setting& setting, EffectParams& params, std::string_view text) {
    switch (setting.type) {
        case SettingType::integer: {
            int value = 0;
            if (!parse_int_text(text, value)) fail(setting);
            store(setting, params, value, value);
            return;
        }
        case SettingType::real: {
            double value = 0;
            if (!parse_float_text(text, value)) fail(setting);
            store(setting, params, value, 0);
            return;
        }
        // An unknown name is no error but selects the row's default. Unlike the other types, the
        // text is not trimmed first.
        case SettingType::choice:
            store(setting, params, 0, choice_index(setting, text));
            return;
        case SettingType::boolean: {
            bool value = false;
            if (!parse_switch_text(text, value)) fail(setting);
            store(setting, params, value, value);
            return;
        }
    }
}

void set_from_json(const Setting& setting, EffectParams& params, const nlohmann::json& value) {
    switch (setting.type) {
        case SettingType::integer: {
            int out = 0;
            // Numbers lose their fraction toward zero, so 3.9 gives 3, while the string "3.9"
            // fails because integer text allows digits only. Null, arrays and objects end in the
            // last branch.
            if (value.is_number()) {
                if (!int_from_json_number(value, out)) fail(setting);
            } else if (value.is_string()) {
                if (!parse_int_text(value.get_ref<const std::string&>(), out)) fail(setting);
            } else if (value.is_boolean()) {
                out = value.get<bool>() ? 1 : 0;
            } else {
                fail(setting);
            }
            store(setting, params, out, out);
            return;
        }
        case SettingType::real: {
            double out = 0;
            if (value.is_number()) {
                out = value.get<double>();
            } else if (value.is_string()) {
                // Strings follow the same grammar as query text, so "0.5" and 0.5 give the same
                // value.
                if (!parse_float_text(value.get_ref<const std::string&>(), out)) fail(setting);
            } else if (value.is_boolean()) {
                out = value.get<bool>() ? 1.0 : 0.0;
            } else {
                fail(setting);
            }
            store(setting, params, out, 0);
            return;
        }
        case SettingType::boolean: {
            bool out = false;
            if (value.is_boolean()) {
                out = value.get<bool>();
            } else if (value.is_number() && (value == 0 || value == 1)) {
                out = value == 1;
            } else if (!value.is_string() ||
                       !parse_switch_text(value.get_ref<const std::string&>(), out)) {
                // A string that does parse has already set out inside the condition. What arrives
                // here is other text, a number such as 2, null, an array or an object.
                fail(setting);
            }
            store(setting, params, out, out);
            return;
        }
        case SettingType::choice:
            // Anything but a string names no style and selects the fallback.
            store(setting, params, 0,
                  choice_index(setting, value.is_string() ? value.get_ref<const std::string&>()
                                                          : std::string_view()));
            return;
    }
}

// The shortest text that reads back as the same double ("0.8", "1", "0.25").
std::string shortest_number_text(double value) {
    // Both forms fit: a whole number below 1e15 takes at most 15 digits and a sign, and the
    // shortest form of a double at most 24 characters. to_chars writes no terminator, hence the
    // string built from two pointers.
    char buffer[64];
    // Whole numbers in full ("100000", not "1e+05").
    const bool whole = value == std::trunc(value) && std::abs(value) < 1e15;
    auto [end, ec] = whole ? std::to_chars(buffer, buffer + sizeof buffer, value,
                                           std::chars_format::fixed)
                           : std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// For finite values these are forms that set_from_text() reads back: 3 as "3", choice 1 of
// wave_type as "sine", a switch as "1" or "0".
std::string value_text(const Setting& setting, const EffectParams& params) {
    const double value = load(setting, params);
    switch (setting.type) {
        case SettingType::integer:
            return std::to_string(static_cast<int>(value));
        case SettingType::real:
            return shortest_number_text(value);
        case SettingType::choice:
            return setting.choices[static_cast<std::size_t>(value)].value;
        case SettingType::boolean:
            return value != 0 ? "1" : "0";
    }
    return {};
}

// Keeps JSON's own types: the cast to int makes 3 print as 3 and not 3.0, a choice is its name and
// a switch is true or false.
nlohmann::json value_json(const Setting& setting, const EffectParams& params) {
    const double value = load(setting, params);
    switch (setting.type) {
        case SettingType::integer:
            return static_cast<int>(value);
        case SettingType::real:
            return value;
        case SettingType::choice:
            return setting.choices[static_cast<std::size_t>(value)].value;
        case SettingType::boolean:
            return value != 0;
    }
    return nullptr;
}

// A choice comes out as its index and a switch as 0 or 1, the same scale that set_number() takes.
double setting_number(const Setting& setting, const EffectParams& params) {
    return load(setting, params);
}

void set_number(const Setting& setting, EffectParams& params, double number) {
    switch (setting.type) {
        case SettingType::integer: {
            // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
            const double rounded = std::round(number);
            // The limits are tested before the cast, because casting a double beyond the range of
            // int is undefined; 3e9 becomes INT_MAX.
            const int value = rounded >= INT_MAX   ? INT_MAX
                              : rounded <= INT_MIN ? INT_MIN
                                                   : static_cast<int>(rounded);
            store(setting, params, value, value);
            return;
        }
        case SettingType::real:
            store(setting, params, number, 0);
            return;
        case SettingType::choice: {
            // With the five choices of wave_type the last index is 4, so 7.2 selects 4 and -1
            // selects 0. The index can then be used on the choices without a further test.
            const double last = static_cast<double>(setting.choices.size()) - 1;
            const int index = static_cast<int>(std::clamp(std::round(number), 0.0, last));
            store(setting, params, 0, index);
            return;
        }
        case SettingType::boolean:
            // Anything but exactly 0 turns the switch on, 0.5 included.
            store(setting, params, number != 0, number != 0);
            return;
    }
}

// Works on a copy that keeps relative_sizes set, so the result must not be passed through here
// again: it would be scaled twice.
EffectParams sized_for(const EffectParams& params, int height) {
    if (!params.relative_sizes) return params;
    EffectParams sized = params;
    for (const Setting& setting : SETTINGS) {
        if (!setting.pixel_size) continue;
        // At half the reference height a shift of 3 becomes round(1.5) = 2 and a ca_red of -3
        // becomes -2. The row's max is not applied, so at twice that height a shift of 10 becomes
        // 20.
        double value = std::round(load(setting, params) * height / REFERENCE_HEIGHT);
        // Settings whose range starts at 1 or more never shrink to nothing: at an eighth of the
        // height a shift of 3 rounds to 0 and is raised to 1. Offsets and the blur may become 0.
        if (setting.min >= 1) value = std::max(value, 1.0);
        set_number(setting, sized, value);
    }
    return sized;
}

bool parse_int_text(std::string_view text, int& out) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Blank text or a sign alone has no digits left here.
    if (text.empty()) return false;
    // Checked by hand so that a second sign, a point or inner white space fails before the
    // conversion.
    for (char c : text)
        if (!is_digit(c)) return false;
    // Read without its sign in 64 bits, because the magnitude of INT_MIN, 2147483648, does not fit
    // an int. Digits beyond 64 bits make from_chars report an error.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    // The negative side reaches one further: "-2147483648" passes, "2147483648" fails.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : std::uint64_t{INT_MAX};
    if (magnitude > limit) return false;
    // Negated in 64 bits, where 2147483648 still has a positive form.
    out = negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<int>(magnitude);
    return true;
}

bool parse_float_text(std::string_view text, double& out) {
    text = trim(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // The sign is left out of what from_chars reads and applied at the end.
    const std::size_t number_start = pos;
    std::size_t int_digits = 0, frac_digits = 0;
    while (pos < text.size() && is_digit(text[pos])) ++pos, ++int_digits;
    const std::size_t int_end = pos;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos, ++frac_digits;
    }
    // Refuses ".", "e5", "nan", "inf" and empty text, which have no digit where the number should
    // begin.
    if (int_digits + frac_digits == 0) return false;
    long exponent = 0;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool exp_negative = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            exp_negative = text[pos] == '-';
            ++pos;
        }
        // An exponent mark needs a digit after it: "1e" and "1e+" fail.
        if (pos >= text.size() || !is_digit(text[pos])) return false;
        while (pos < text.size() && is_digit(text[pos])) {
            // Stops growing at six digits, so a long exponent cannot overflow. The value only
            // serves to tell too large from too small further down; from_chars reads the real
            // exponent itself.
            if (exponent < 100000) exponent = exponent * 10 + (text[pos] - '0');
            ++pos;
        }
        if (exp_negative) exponent = -exponent;
    }
    // Something follows the number, as in "0.5px" or "1 2".
    if (pos != text.size()) return false;

    // from_chars takes no "+" sign; the grammar is already checked, so it
    // reads the whole rest.
    const std::string_view number = text.substr(number_start);
    double value = 0.0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too small or too large for a double. The decimal exponent of the
        // leading significant digit tells which: a tiny value rounds to zero,
        // a huge one would be infinity, which is not accepted.
        long lead = 0;
        std::size_t first = number_start;
        while (first < int_end && text[first] == '0') ++first;
        if (first < int_end) {
            // The power of ten of the first nonzero digit: 2 for "123e-400", so the sum is -398
            // and the value becomes zero. For "1e400" it is 0 + 400, which fails.
            lead = static_cast<long>(int_end - first) - 1;
        } else {
            // Starts past the point. A plain zero is never out of range, so a nonzero digit must
            // follow: "0.001e-400" has two zeros, which gives -3 and a sum of -403.
            std::size_t p = int_end + 1;
            long zeros = 0;
            while (p < text.size() && text[p] == '0') ++p, ++zeros;
            lead = -zeros - 1;
        }
        // Magnitudes near 1 are always representable, so the sum is far from 0 here and its sign
        // is enough to decide.
        if (lead + exponent >= 0) return false;
        value = 0.0;
    } else if (ec != std::errc() || end != number.data() + number.size()) {
        return false;
    }
    if (!std::isfinite(value)) return false;
    // Negating last keeps the sign of zero: "-0" gives -0.0.
    out = negative ? -value : value;
    return true;
}

// The record starts with the defaults and is overwritten in table order, so with several bad
// values the error names the first in the table. A parameter present but empty counts as given:
// numbers and switches then fail, choices take their default.
EffectParams params_from_query(const QueryLookup& lookup) {
    EffectParams params;
    for (const Setting& setting : SETTINGS) {
        const std::optional<std::string> text = lookup(setting.name);
        if (text) set_from_text(setting, params, *text);
    }
    return params;
}

EffectParams params_from_json(const nlohmann::json& body) {
    // find() on an array or a number finds nothing, so without this test such a body would quietly
    // give all defaults.
    if (!body.is_object()) throw ParamError("Settings must be a JSON object");
    EffectParams params;
    for (const Setting& setting : SETTINGS) {
        // Only the table's names are looked up; other keys in the body are ignored.
        const auto it = body.find(setting.name);
        if (it != body.end()) set_from_json(setting, params, *it);
    }
    return params;
}

// Built on the first call and kept, so the reference stays valid and later calls cost nothing.
const std::vector<std::string>& param_wire_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const Setting& setting : SETTINGS) list.emplace_back(setting.name);
        return list;
    }();
    return names;
}

// The enum value is the array index with no bounds check, so a new enumerator needs its entry at
// the same position.
std::string_view blend_type_name(BlendType type) {
    return BLEND_CHOICES[static_cast<std::size_t>(type)].value;
}

std::string_view noise_type_name(NoiseType type) {
    return NOISE_CHOICES[static_cast<std::size_t>(type)].value;
}

// The row is dereferenced without a null test, so renaming "wave_type" in the table means changing
// it here too. An unknown name gives the default, "noise".
BlendType blend_type_from_name(std::string_view name) {
    return static_cast<BlendType>(choice_index(*find_setting("wave_type"), name));
}

// Depends in the same way on the "noise_type" row; an unknown name gives "none".
NoiseType noise_type_from_name(std::string_view name) {
    return static_cast<NoiseType>(choice_index(*find_setting("noise_type"), name));
}

}  // namespace qm
