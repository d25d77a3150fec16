// The plugin's parameters: one per setting of the settings table, named as in
// requests and in table order, with the plugin's own frame_rate after the
// first FRAME_RATE_POSITION of them (where it was put before later settings
// were added; hosts such as ffmpeg give parameters by position). Hosts see
// numbers as doubles, the setting divided by its scale (its largest value:
// `shift` 4 is 0.4 of 10, `noise_intensity` 0.2 is 0.4 of 0.5), so that a
// host's display of number x scale is the setting itself (Kdenlive shows
// its sliders as stored value x factor and has no offset), and every
// setting that does not go below 0 stays within frei0r's 0 to 1; the signed
// aberration offsets run from -1 to 1. The styles are strings holding the
// choice names. The frei0r entry points, the Kdenlive description and the
// tests all read this list.
#pragma once

#include <array>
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
    offsets,     // the three aberration offsets as one string, "R,G,B" in pixels
};

struct Param {
    const char* name;
    ParamKind kind;
    const Setting* setting;   // null for frame_rate
    std::string explanation;  // the label, the help, the real range and unit
};

// Every parameter, in order: the settings of the table, frame_rate among
// them at FRAME_RATE_POSITION, then ca_offsets.
std::span<const Param> params();

// The aberration offsets as one string of pixels, "-4,0,3" (red, green,
// blue), for hosts that cannot give a number below 0: GStreamer refuses
// frei0r doubles outside 0 to 1, and the signed offsets are -1 to 1. Empty
// (the default) leaves the offsets to ca_red, ca_green and ca_blue.
inline constexpr const char* OFFSETS_PARAM = "ca_offsets";

// The offsets a ca_offsets text names: three whole numbers separated by
// commas (spaces around them allowed), each held to its setting's range.
// Nothing for any other text, the empty one included.
std::optional<std::array<int, 3>> parse_offsets(std::string_view text);

inline constexpr std::size_t FRAME_RATE_POSITION = 19;

// The name of the frame-rate parameter and its automatic value.
inline constexpr const char* FRAME_RATE_PARAM = "frame_rate";
inline constexpr const char* FRAME_RATE_AUTO = "auto";

// The number of decimals of a setting's step ("0.25" has 2, "1" none).
int step_decimals(const Setting& setting);

// The scale of a numeric setting: the larger of |min| and |max| (1 for a
// range of zeros).
double param_scale(const Setting& setting);

// A host's number as the setting's value: number x scale, rounded to the
// nearest step from the minimum (halves away from it) and to the step's
// decimals (so 0.3 is the double "0.3" reads as), clamped to the range.
// Nothing for NaN.
std::optional<double> setting_value(const Setting& setting, double number);

// The setting's value as a host's number: value / scale.
double host_number(const Setting& setting, double value);

}  // namespace qm::plugin
