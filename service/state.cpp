#include "service/state.h"

#include "service/preview_cache.h"

namespace qm {

ServiceState::ServiceState(ServiceConfig config_)
    : config(std::move(config_)),
      preview_cache(std::make_unique<PreviewCache>(config.preview_cache_bytes)) {}

ServiceState::~ServiceState() = default;

}  // namespace qm
