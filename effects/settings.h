// The effect settings: the record the frame chain runs on, and the one
// table that declares every setting (request name, type, default, range,
// label, unit, help text and page panel). The request parsers, the page's
// controls, the command-line options and the tests all read that table.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "effects/line_boil.h"
#include "effects/noise.h"

namespace qm {

// One record of settings, as the chain uses it. A default-constructed record
// holds every setting's default from the table.
struct EffectParams {
    int shift;
    int region;
    double random;
    int hold;
    int variations;
    double edge_weight;
    double edge_sens;
    double chunkiness;
    BlendType wave_type;
    int ca_red;
    int ca_green;
    int ca_blue;
    int ca_blur;
    NoiseType noise_type;
    double noise_intensity;
    double noise_size;
    double noise_speed;
    double noise_random;
    // The pixel settings are given for a picture 1080 lines high and scaled
    // to the frame's height (see sized_for).
    bool relative_sizes;
    // The boil's pace in drawings per second, whatever the clip's frame
    // rate; 0 counts frames with hold instead (see variation_index).
    int boil_rate;
    // Seeds the boil maps and the noise; 42 gives the look the effect has
    // always had.
    int seed;
    // Frames after which the boil and the noise repeat, joining seamlessly;
    // 0 for no loop.
    int loop_frames;

    EffectParams();
    bool operator==(const EffectParams&) const = default;
};

// A setting that does not parse. Routes answer it with status 500.
struct ParamError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class SettingType {
    integer,  // signed; text "-3", JSON numbers truncated toward zero
    real,     // double precision
    choice,   // one of a fixed list of names; any other text selects the default
    boolean,  // on or off: text "1" / "0" ("true" / "false"), JSON true / false
};

// One entry of a choice setting's list.
struct SettingChoice {
    const char* value;  // the request value ("sine")
    const char* label;  // what the page shows ("Smooth (soft edges)")
};

// A group of controls on the page.
struct SettingPanel {
    const char* heading;  // "Line Boil Settings"
    bool right_column;    // else the left column
};

using SettingMember = std::variant<int EffectParams::*, double EffectParams::*,
                                   BlendType EffectParams::*, NoiseType EffectParams::*,
                                   bool EffectParams::*>;

struct Setting {
    const char* name;  // request name: query parameter, JSON member, command-line option
    SettingType type;
    SettingMember member;
    double default_value;  // for choices, the index of the default entry
    double min;            // the page's slider range; the service checks none
    double max;
    double step;
    const char* label;
    const char* unit;  // "" when the value has none
    const char* help;
    const SettingPanel* panel;
    const char* control_id;  // the page's element id of the control
    int display_digits;      // the value display: digits after the point, or -1 for the text as is
    std::span<const SettingChoice> choices;
    // A size in pixels, scaled with the picture's height when relative_sizes
    // is on.
    bool pixel_size = false;
    // A switch of the whole look (like a seed) rather than a value that
    // changes over a clip: it takes no keys.
    bool no_keys = false;
};

// Whether a setting can change over a clip through keys: numbers and
// styles can, switches and the settings marked no_keys cannot.
bool takes_keys(const Setting& setting);

// Every setting, in the order in which requests carry and convert them.
std::span<const Setting> settings();

// The setting of a request name, or null.
const Setting* find_setting(std::string_view name);

// The page's groups of controls, in page order.
std::span<const SettingPanel* const> setting_panels();

// Sets one setting from text (the query-string and command-line form).
// Throws ParamError when the text does not parse.
void set_from_text(const Setting& setting, EffectParams& params, std::string_view text);

// Sets one setting from a JSON value (the /process form). Throws ParamError.
void set_from_json(const Setting& setting, EffectParams& params, const nlohmann::json& value);

// The setting's value in params as request text ("3", "0.8", "sine"); numbers
// in their shortest exact form.
std::string value_text(const Setting& setting, const EffectParams& params);

// The shortest text that reads back as the same double ("0.8", "1", "0.25"),
// whole numbers in full ("100000").
std::string shortest_number_text(double value);

// The setting's value as JSON: a number, or the choice's name.
nlohmann::json value_json(const Setting& setting, const EffectParams& params);

// Looks a query parameter up by name: its first occurrence, or nothing.
using QueryLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Builds the record from query parameters; absent fields take their defaults.
EffectParams params_from_query(const QueryLookup& lookup);

// Builds the record from a JSON object (fields converted in table order).
// A body that is not an object, or a field that fails, throws ParamError.
EffectParams params_from_json(const nlohmann::json& body);

// Integer text: optional white space, optional sign, one or more digits,
// optional white space. Out-of-range values fail.
bool parse_int_text(std::string_view text, int& out);

// Float text: optional white space, sign, digits with optional point and
// fraction (".5" and "5." parse), optional exponent, optional white space.
bool parse_float_text(std::string_view text, double& out);

// The record with its pixel settings scaled for a picture `height` lines
// high when relative_sizes is on: value x height / 1080, rounded half away
// from zero, and at least 1 for the settings whose range starts at 1 or
// more. The record itself when relative_sizes is off.
EffectParams sized_for(const EffectParams& params, int height);

// The picture height the pixel settings are given for.
inline constexpr int REFERENCE_HEIGHT = 1080;

// The setting's value as a number: integers and reals as they are, a choice
// as its index, a switch as 0 or 1.
double setting_number(const Setting& setting, const EffectParams& params);

// Sets the setting from a number in the same form, an integer setting
// rounded half away from zero, a choice index clamped to the list.
void set_number(const Setting& setting, EffectParams& params, double number);

// The request names in table order.
const std::vector<std::string>& param_wire_names();

// The request name of a blend or noise style, and the style of a request
// name (a name that is none selects the stage's fallback: "noise", "none").
std::string_view blend_type_name(BlendType type);
std::string_view noise_type_name(NoiseType type);
BlendType blend_type_from_name(std::string_view name);
NoiseType noise_type_from_name(std::string_view name);

}  // namespace qm
