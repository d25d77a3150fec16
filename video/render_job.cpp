#include "video/render_job.h"

namespace qm {

void process_video_task(const std::string&, const std::string&, const std::string&,
                        const EffectParams&) {}

}  // namespace qm
