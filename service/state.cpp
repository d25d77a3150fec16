/*
 * Assembles the service's shared state from its configuration and hands job events back to it.
 */
#include "service/state.h"

#include <iostream>

#include "service/job_runner.h"
#include "service/preview_cache.h"
#include "service/records.h"

namespace qm {

// The initializers read the member config because config_ has already been moved from.
ServiceState::ServiceState(ServiceConfig config_)
    : config(std::move(config_)),
      records(config.records_file ? std::make_unique<RecordStore>(*config.records_file, std::cerr)
                                  : std::make_unique<RecordStore>()),
      preview_cache(std::make_unique<PreviewCache>(config.preview_cache_bytes)),
      preview_slots(config.preview_workers),
      jobs(std::make_unique<JobRunner>(
          processing_status, config.max_renders, config.max_queued,
          [this](const std::string& job_id, JobEvent event) { note_job_event(*this, job_id, event); })) {}

// Defined here, where JobRunner and PreviewCache are complete types, as their unique_ptr members
// need for deletion.
ServiceState::~ServiceState() { jobs.reset(); }

}  // namespace qm
