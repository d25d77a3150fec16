/*
 * Each variation is held as a shared future, so the first caller to ask for it makes the maps and
 * the others wait on the same result. The mutex covers only finding or claiming a slot; the slow
 * making runs outside it. Sets are listed by last use, and the oldest is dropped beyond the
 * capacity.
 */
#include "effects/boil_map_cache.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "effects/chain.h"

namespace qm {

// At least one set, or the set just pushed in variation() would be popped again before front() is
// read.
BoilMapCache::BoilMapCache(std::size_t sets) : capacity_(sets < 1 ? 1 : sets) {}

std::shared_ptr<const DisplacementPair> BoilMapCache::variation(int h, int w,
                                                                const EffectParams& params,
                                                                int frame_index,
                                                                const FrameRate& rate) {
    const int v = variation_index(frame_index, params, rate);
    if (v < 0 || v >= params.variations)
        throw std::out_of_range("apply_frame_effects: no displacement variation " +
                                std::to_string(v) + " among " +
                                std::to_string(std::max(params.variations, 0)));
    // hold, boil_rate and loop_frames stay out of the key, since they only choose v.
    const Key key{h, w, params.region, params.shift, params.random, params.variations,
                  params.chunkiness, params.wave_type, params.seed};

    std::promise<std::shared_ptr<const DisplacementPair>> promise;
    Made made;
    bool maker = false;
    {
        std::lock_guard lock(mutex_);
        auto it = sets_.begin();
        while (it != sets_.end() && it->key != key) ++it;
        if (it == sets_.end()) {
            sets_.push_front(Set{key, std::vector<Made>(static_cast<std::size_t>(params.variations))});
            if (sets_.size() > capacity_) sets_.pop_back();
        } else if (it != sets_.begin()) {
            sets_.splice(sets_.begin(), sets_, it);
        }
        Made& slot = sets_.front().variations[static_cast<std::size_t>(v)];
        if (!slot.valid()) {
            slot = promise.get_future().share();
            maker = true;
        }
        // Copied under the lock, so the result survives if another thread evicts the set.
        made = slot;
    }
    if (maker) {
        try {
            promise.set_value(std::make_shared<const DisplacementPair>(
                generate_displacement_variation(h, w, params.region, params.shift, params.random,
                                                params.variations, params.chunkiness,
                                                params.wave_type, params.seed, v)));
            ++made_;
        } catch (...) {
            // The slot keeps the failure, so waiting and later callers rethrow it from get() while
            // the set stays.
            promise.set_exception(std::current_exception());
        }
    }
    return made.get();
}

}  // namespace qm
