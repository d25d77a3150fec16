// The plugin's parameters: one per setting of the settings table, named as in
// requests and in table order, with the plugin's own frame_rate after the
// first FRAME_RATE_POSITION of them (where it was put before later settings
// were added; hosts such as ffmpeg give parameters by position). Hosts see
// numbers as doubles in [0, 1] spread over the setting's range (frei0r's
// convention, so that generic sliders work) and the styles as strings
// holding the choice names. The frei0r entry points, the Kdenlive
// description and the tests all read this list.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "effects/settings.h"

namespace qm::plugin {

enum class ParamKind {
    number,      // a numeric setting: a double in [0, 1]
    choice,      // a style setting: a string, one of the choice names
    boolean,     // a switch: a frei0r bool, a double of 0.5 or more being on
    frame_rate,  // the rate that numbers frames: a string, "auto" or a rate
};

struct Param {
    const char* name;
    ParamKind kind;
    const Setting* setting;   // null for frame_rate
    std::string explanation;  // the label, the help, the real range and unit
};

// Every parameter, in order: the settings of the table, frame_rate among
// them at FRAME_RATE_POSITION.
std::span<const Param> params();

inline constexpr std::size_t FRAME_RATE_POSITION = 19;

// The name of the frame-rate parameter and its automatic value.
inline constexpr const char* FRAME_RATE_PARAM = "frame_rate";
inline constexpr const char* FRAME_RATE_AUTO = "auto";

// The number of decimals of a setting's step ("0.25" has 2, "1" none).
int step_decimals(const Setting& setting);

// A host's [0, 1] value as the setting's value: spread over the range,
// rounded to the nearest step (halves away from the minimum) and to the step's decimals (so 0.3 is the
// double "0.3" reads as), clamped to the range. Nothing for NaN.
std::optional<double> setting_value(const Setting& setting, double unit);

// The setting's value as a host's [0, 1] value.
double unit_value(const Setting& setting, double value);

}  // namespace qm::plugin
