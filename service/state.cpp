#include "service/state.h"

#include "service/job_runner.h"
#include "service/preview_decoder.h"

namespace qm {

ServiceState::ServiceState(ServiceConfig config_)
    : config(std::move(config_)),
      preview_decoder(std::make_unique<PreviewDecoder>()),
      jobs(std::make_unique<JobRunner>(processing_status)) {}

ServiceState::~ServiceState() { jobs.reset(); }

}  // namespace qm
