// One plugin instance: the settings a host has set, the frame clock, and the
// boil maps made for the instance's frame size, kept while the six settings
// they depend on stay the same. Instances share nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "effects/boil_map_cache.h"
#include "effects/settings.h"
#include "plugin/frame_clock.h"

namespace qm::plugin {

class Instance {
public:
    Instance(unsigned width, unsigned height);

    // frei0r's parameter calls: `param` points at a double for numbers and
    // at a char* for strings. A null pointer, a NaN, or a string that is not
    // a choice's name leaves the parameter as it was; numbers outside [0, 1]
    // are clamped.
    void set_param(int index, const void* param);
    void get_param(int index, void* param);

    // Processes one RGBA frame (straight alpha) of the instance's size by
    // the chain, alpha and all. Any failure copies the frame unchanged; null
    // frames do nothing.
    void update(double time, const std::uint32_t* in, std::uint32_t* out);

    // How many displacement variations have been made, for the tests.
    long long variations_made() const;

private:
    std::mutex mutex_;
    int width_;
    int height_;
    EffectParams params_;
    std::string frame_rate_text_;
    std::string offsets_text_;  // the ca_offsets last taken, or ""
    FrameClock clock_;
    BoilMapCache maps_{1};  // the maps of the current boil settings
    cv::Mat in_place_;  // the input of a frame processed in place
};

}  // namespace qm::plugin
