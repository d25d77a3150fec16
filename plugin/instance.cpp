#include "plugin/instance.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "effects/chain.h"
#include "plugin/parameters.h"

namespace qm::plugin {
namespace {

// The limit is applied while the value is still unsigned, so a huge size cannot turn negative in
// the cast to int.
int clamp_size(unsigned size) {
    // Larger than any frame a host hands over; keeps w * h * 4 in range.
    constexpr unsigned LIMIT = 1u << 15;
    return static_cast<int>(std::min(size, LIMIT));
}

// Null for an index outside the list, which makes set_param and get_param return without touching
// anything.
const Param* param_at(int index) {
    const auto list = params();
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
    return &list[static_cast<std::size_t>(index)];
}

}  // namespace

Instance::Instance(unsigned width, unsigned height)
    : width_(clamp_size(width)), height_(clamp_size(height)), frame_rate_text_(FRAME_RATE_AUTO) {}

void Instance::set_param(int index, const void* param) {
    const Param* p = param_at(index);
    if (!p || !param) return;
    std::lock_guard lock(mutex_);
    switch (p->kind) {
        case ParamKind::number: {
            const auto value = setting_value(*p->setting, *static_cast<const double*>(param));
            if (value) set_from_json(*p->setting, params_, nlohmann::json(*value));
            return;
        }
        case ParamKind::boolean: {
            const double value = *static_cast<const double*>(param);
            if (!std::isnan(value)) set_number(*p->setting, params_, value >= 0.5 ? 1 : 0);
            return;
        }
        case ParamKind::choice: {
            const char* text = *static_cast<const char* const*>(param);
            if (!text) return;
            for (const SettingChoice& choice : p->setting->choices)
                if (std::strcmp(text, choice.value) == 0) set_from_text(*p->setting, params_, text);
            return;
        }
        case ParamKind::frame_rate: {
            const char* text = *static_cast<const char* const*>(param);
            if (!text) return;
            const auto rate = parse_frame_rate(text);
            clock_.set_rate(rate);
            frame_rate_text_ = rate ? text : FRAME_RATE_AUTO;
            return;
        }
        case ParamKind::offsets: {
            const char* text = *static_cast<const char* const*>(param);
            if (!text) return;
            const auto offsets = parse_offsets(text);
            offsets_text_ = offsets ? text : "";
            if (!offsets) return;
            params_.ca_red = (*offsets)[0];
            params_.ca_green = (*offsets)[1];
            params_.ca_blue = (*offsets)[2];
            return;
        }
    }
}

void Instance::get_param(int index, void* param) {
    const Param* p = param_at(index);
    if (!p || !param) return;
    std::lock_guard lock(mutex_);
    switch (p->kind) {
        case ParamKind::number:
            *static_cast<double*>(param) =
                host_number(*p->setting, setting_number(*p->setting, params_));
            return;
        case ParamKind::boolean:
            *static_cast<double*>(param) = setting_number(*p->setting, params_);
            return;
        case ParamKind::choice: {
            const auto i = static_cast<std::size_t>(setting_number(*p->setting, params_));
            // The table's own text, which lives as long as the plugin.
            *static_cast<const char**>(param) = p->setting->choices[i].value;
            return;
        }
        case ParamKind::frame_rate:
            *static_cast<const char**>(param) = frame_rate_text_.c_str();
            return;
        case ParamKind::offsets:
            *static_cast<const char**>(param) = offsets_text_.c_str();
            return;
    }
}

long long Instance::variations_made() const { return maps_.variations_made(); }

void Instance::update(double time, const std::uint32_t* in, std::uint32_t* out) {
    if (!in || !out) return;
    std::lock_guard lock(mutex_);
    if (width_ == 0 || height_ == 0) return;
    // The chain runs on the host's red, green, blue, alpha as they are and
    // writes into the host's output; a frame to be processed in place is
    // copied first, since the boil reads around every pixel it writes.
    const cv::Mat host_in(height_, width_, CV_8UC4, const_cast<std::uint32_t*>(in));
    cv::Mat result(height_, width_, CV_8UC4, out);
    const cv::Mat* source = &host_in;
    try {
        if (in == out) {
            host_in.copyTo(in_place_);
            source = &in_place_;
        }
        const long long frame = clock_.frame_at(time);
        const int frame_index = static_cast<int>(std::clamp<long long>(frame, INT_MIN, INT_MAX));
        const EffectParams params = sized_for(params_, height_);
        // A boil rate counts drawings per second of the host's time, which
        // is the frame's number over the clock's rate (host times themselves
        // are rounded, ffmpeg's to the millisecond of its container).
        const FrameRate rate = clock_.last_rate();
        apply_frame_effects_into(*source, frame_index, params,
                                 *maps_.variation(height_, width_, params, frame_index, rate),
                                 height_, width_, result, ColourOrder::rgb);
        CV_Assert(result.data == reinterpret_cast<uchar*>(out));
    } catch (const std::exception&) {
        // The frame unchanged, also after a partly written result.
        if (source->data != result.data) source->copyTo(result);
    }
}

}  // namespace qm::plugin
