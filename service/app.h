// The service: its state, the HTTP application with the route table, and
// serving.
#pragma once

#include <memory>
#include <string>

#include <httplib.h>

#include "service/config.h"
#include "service/http.h"
#include "service/retention.h"
#include "service/state.h"
#include "system/memory_trim.h"

namespace qm {

class Service {
public:
    // Creates the configured folders (failures are left to the host to
    // check: a host may not need the defaults), removes the files unused
    // for keep_days (and then does so every hour), creates the HTTP
    // application with its request size limit, and the routes.
    explicit Service(ServiceConfig config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const ServiceConfig& config() const { return state_->config; }
    const std::shared_ptr<ServiceState>& state() const { return state_; }
    httplib::Server& http() { return server_; }

    // Binds the configured host and port (port 0 picks a free one); returns
    // the bound port or -1.
    int bind();
    // Serves on the calling thread until stop() or shutdown(); false on failure.
    bool serve();
    void stop();
    // Stops serving, cancels the waiting and running render jobs and waits
    // for them: no encoder outlives the service and no partial file is left.
    void shutdown();

private:
    std::shared_ptr<ServiceState> state_;
    httplib::Server server_;
    http::AfterBind after_bind_;
    std::unique_ptr<RetentionSchedule> retention_;
    // Gives the memory of finished previews and renders back once the
    // service rests.
    std::unique_ptr<IdleMemoryTrim> trim_;
};

}  // namespace qm
