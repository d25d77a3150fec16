/*
 * Builds the shared state from the configuration and ends the job runner ahead of the other
 * members.
 */
#include "service/state.h"

#include "service/job_runner.h"
#include "service/preview_cache.h"

namespace qm {

// Later initialisers read the member config, as config_ is already moved from.
ServiceState::ServiceState(ServiceConfig config_)
    : config(std::move(config_)),
      preview_cache(std::make_unique<PreviewCache>(config.preview_cache_bytes)),
      preview_slots(config.preview_workers),
      jobs(std::make_unique<JobRunner>(processing_status, config.max_renders, config.max_queued)) {}

ServiceState::~ServiceState() { jobs.reset(); }

}  // namespace qm
