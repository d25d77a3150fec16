// Placeholder definitions, replaced as the effects land.
#include <stdexcept>

#include "effects/chain.h"
#include "effects/chromatic_aberration.h"
#include "effects/noise.h"
#include "effects/rng.h"

namespace qm {

// Throws rather than returning a number, so a caller that needs a normal draw stops with a
// logic_error.
double Rng::normal() { throw std::logic_error("not built yet"); }
EffectParams params_from_query(const QueryLookup&) { return {}; }
EffectParams params_from_json(const nlohmann::json&) { return {}; }
bool parse_int_text(std::string_view, int& out) { out = 0; return true; }
bool parse_float_text(std::string_view, double& out) { out = 0; return true; }
BoilMaps make_boil_maps(int, int, const EffectParams&) { return {}; }
cv::Mat apply_frame_effects(const cv::Mat& frame, int, const EffectParams&, const BoilMaps&, int, int) {
    // clone copies the pixels, so writing to the result leaves the caller's frame unchanged.
    return frame.clone();
}

}  // namespace qm
