#include "plugin/parameters.h"

#include <algorithm>
#include <cmath>
#include <vector>


namespace qm::plugin {
namespace {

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
    return text + range_text(setting) + "; 0 to 1 spreads over the range, " +
           "(value - min) / (max - min)";
}

std::vector<Param> make_params() {
    std::vector<Param> list;
    for (const Setting& setting : settings()) {
        if (list.size() == FRAME_RATE_POSITION)
            list.push_back({FRAME_RATE_PARAM, ParamKind::frame_rate, nullptr,
                            "Frame rate that numbers the frames: auto (worked out from the frame "
                            "times) or a rate such as 25, 29.97 or 30000/1001"});
        list.push_back({setting.name,
                        setting.type == SettingType::choice    ? ParamKind::choice
                        : setting.type == SettingType::boolean ? ParamKind::boolean
                                                               : ParamKind::number,
                        &setting, explain(setting)});
    }
    return list;
}

}  // namespace

std::span<const Param> params() {
    static const std::vector<Param> list = make_params();
    return list;
}

int step_decimals(const Setting& setting) {
    const std::string text = shortest_number_text(setting.step);
    const auto point = text.find('.');
    return point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

std::optional<double> setting_value(const Setting& setting, double unit) {
    if (std::isnan(unit)) return std::nullopt;
    unit = std::clamp(unit, 0.0, 1.0);
    const double span = setting.max - setting.min;
    const double steps = std::round(unit * span / setting.step);
    const double scale = std::pow(10.0, step_decimals(setting));
    // A whole number of hundredths (say) divided by 100 is the double that
    // the decimal text reads as.
    const double value = std::nearbyint((setting.min + steps * setting.step) * scale) / scale;
    return std::clamp(value, setting.min, setting.max);
}

double unit_value(const Setting& setting, double value) {
    const double span = setting.max - setting.min;
    return span > 0 ? std::clamp((value - setting.min) / span, 0.0, 1.0) : 0.0;
}

}  // namespace qm::plugin
