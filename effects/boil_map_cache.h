// Boil maps made as frames need them: the variation a frame uses, made once
// for its frame size and boil settings (region, shift, random, variations,
// chunkiness, wave_type, seed) and kept while those repeat. Settings that change
// over a clip make new maps only when one of the six changes. Safe to use
// from several threads at once; a variation wanted by two threads is made
// once while the other waits for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "effects/frame_rate.h"
#include "effects/line_boil.h"
#include "effects/settings.h"

namespace qm {

class BoilMapCache {
public:
    // Keeps the maps of at most `sets` distinct sizes and boil settings, the
    // most recently used.
    explicit BoilMapCache(std::size_t sets);

    // make_boil_maps(h, w, params)[variation_index(frame_index, params,
    // rate)], the same pixels; throws where choosing or making it would
    // (hold or variations of 0, and so on).
    std::shared_ptr<const DisplacementPair> variation(int h, int w, const EffectParams& params,
                                                      int frame_index, const FrameRate& rate);

    // How many variations have been made so far.
    long long variations_made() const { return made_; }

private:
    using Key = std::tuple<int, int, int, int, double, int, double, BlendType, int>;
    using Made = std::shared_future<std::shared_ptr<const DisplacementPair>>;
    struct Set {
        Key key;
        std::vector<Made> variations;  // empty futures until made
    };

    std::mutex mutex_;
    std::list<Set> sets_;  // most recently used first
    const std::size_t capacity_;
    std::atomic<long long> made_{0};
};

}  // namespace qm
