#include "service/state.h"

#include "service/preview_decoder.h"

namespace qm {

ServiceState::ServiceState(ServiceConfig config_)
    : config(std::move(config_)), preview_decoder(std::make_unique<PreviewDecoder>()) {}

ServiceState::~ServiceState() = default;

}  // namespace qm
