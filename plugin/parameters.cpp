/*
 * Builds the host's parameter list from the settings table and converts host numbers and text to
 * setting values and back. The list is made once, and its explanations use the same scale helper
 * as the conversions, so the range a host reads is the one its numbers are held to.
 */
#include "plugin/parameters.h"

#include <algorithm>
#include <cmath>
#include <vector>


namespace qm::plugin {
namespace {

// The unit is tested by its first character, so a setting without one needs an empty string, not
// null.
std::string range_text(const Setting& setting) {
    std::string text = shortest_number_text(setting.min) + " to " +
                       shortest_number_text(setting.max);
    if (*setting.unit) text += std::string(" ") + setting.unit;
    text += ", step " + shortest_number_text(setting.step) + ", default " +
            shortest_number_text(setting.default_value);
    return text;
}

std::string explain(const Setting& setting) {
    std::string text = std::string(setting.label) + ": " + setting.help + ". ";
    if (setting.type == SettingType::boolean)
        return text + "Off below 0.5, on from 0.5; default " +
               (setting.default_value != 0 ? "on" : "off");
    if (setting.type == SettingType::choice) {
        text += "One of";
        for (std::size_t i = 0; i < setting.choices.size(); ++i)
            text += std::string(i ? ", " : " ") + setting.choices[i].value + " (" +
                    setting.choices[i].label + ")";
        text += "; default " +
                std::string(setting.choices[static_cast<std::size_t>(setting.default_value)].value);
        return text;
    }
    // A range of 0 to 10 gives "give value / 10 (0 to 1)", and -10 to 10 gives "(-1 to 1)".
    return text + range_text(setting) + "; give value / " +
           shortest_number_text(param_scale(setting)) + " (" +
           shortest_number_text(setting.min / param_scale(setting)) + " to " +
           shortest_number_text(setting.max / param_scale(setting)) + ")";
}

std::vector<Param> make_params() {
    std::vector<Param> list;
    for (const Setting& setting : settings()) {
        // Tested before a setting is added, so frame_rate goes in only when another setting
        // follows: the table needs more than FRAME_RATE_POSITION settings.
        if (list.size() == FRAME_RATE_POSITION)
            list.push_back({FRAME_RATE_PARAM, ParamKind::frame_rate, nullptr,
                            "Frame rate that numbers the frames: auto (worked out from the frame "
                            "times) or a rate such as 25, 29.97 or 30000/1001"});
        // The entry keeps a pointer to the setting, so the settings table must outlive this list.
        list.push_back({setting.name,
                        setting.type == SettingType::choice    ? ParamKind::choice
                        : setting.type == SettingType::boolean ? ParamKind::boolean
                                                               : ParamKind::number,
                        &setting, explain(setting)});
    }
    list.push_back({OFFSETS_PARAM, ParamKind::offsets, nullptr,
                    "Chromatic aberration offsets in pixels as R,G,B, each -10 to 10, such as "
                    "-4,0,3: for hosts that cannot give the negative numbers of ca_red, ca_green "
                    "and ca_blue (GStreamer); empty leaves the offsets to those"});
    return list;
}

}  // namespace

std::span<const Param> params() {
    // Built on the first call and kept, so the span and pointers to its elements stay valid while
    // the program runs.
    static const std::vector<Param> list = make_params();
    return list;
}

int step_decimals(const Setting& setting) {
    const std::string text = shortest_number_text(setting.step);
    const auto point = text.find('.');
    return point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

double param_scale(const Setting& setting) {
    const double scale = std::max(std::abs(setting.min), std::abs(setting.max));
    // Never 0, because host_number divides by it.
    return scale > 0 ? scale : 1.0;
}

std::optional<double> setting_value(const Setting& setting, double number) {
    if (std::isnan(number)) return std::nullopt;
    // Clamping first turns infinities into the ends of the range. For 0 to 0.5 in steps of 0.05,
    // the number 0.63 becomes 0.315, then 6 steps, then 30 hundredths, which is 0.3.
    const double value = std::clamp(number * param_scale(setting), setting.min, setting.max);
    const double steps = std::round((value - setting.min) / setting.step);
    const double scale = std::pow(10.0, step_decimals(setting));
    // A whole number of hundredths (say) divided by 100 is the double that
    // the decimal text reads as.
    const double stepped = std::nearbyint((setting.min + steps * setting.step) * scale) / scale;
    // Rounding can pass the maximum when the range is not a whole number of steps: 0 to 1 in steps
    // of 0.6 takes 1 to 1.2, held to 1 here.
    return std::clamp(stepped, setting.min, setting.max);
}

double host_number(const Setting& setting, double value) { return value / param_scale(setting); }

std::optional<std::array<int, 3>> parse_offsets(std::string_view text) {
    // All three names must stay in the settings table, since the ranges are read through these
    // pointers.
    static const Setting* const channels[] = {find_setting("ca_red"), find_setting("ca_green"),
                                              find_setting("ca_blue")};
    std::array<int, 3> offsets{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto comma = text.find(',');
        // The first two numbers must be followed by a comma and the third must not be: "1,2" stops
        // at the second number, "1,2,3,4" at the third.
        if ((i < 2) == (comma == std::string_view::npos)) return std::nullopt;
        int value = 0;
        if (!parse_int_text(text.substr(0, comma), value)) return std::nullopt;
        offsets[i] = static_cast<int>(
            std::clamp<double>(value, channels[i]->min, channels[i]->max));
        text = i < 2 ? text.substr(comma + 1) : std::string_view();
    }
    return offsets;
}

}  // namespace qm::plugin
