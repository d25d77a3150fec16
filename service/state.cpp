#include "service/state.h"

#include "service/job_runner.h"
#include "service/preview_cache.h"

namespace qm {

ServiceState::ServiceState(ServiceConfig config_)
    : config(std::move(config_)),
      preview_cache(std::make_unique<PreviewCache>(config.preview_cache_bytes)),
      jobs(std::make_unique<JobRunner>(processing_status)) {}

ServiceState::~ServiceState() { jobs.reset(); }

}  // namespace qm
