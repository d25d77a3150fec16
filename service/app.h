// The service application: initialisation, the route table and serving.
#pragma once

#include <string>

#include <httplib.h>

namespace qm {

// Initialises the service in its fixed order: locate ffmpeg (printing its
// line on standard error), create the application with its size limit, set
// and create the default folders, empty the registries, set the flags and
// register the routes. Returns the application.
httplib::Server& init_service();

// The application made by init_service.
httplib::Server& app();

// Binds host:port (port 0 picks a free one); returns the bound port or -1.
int bind_service(const std::string& host, int port);

// Serves on the calling thread until the server stops; false on failure.
bool serve_bound();

// Binds and serves; false when the port cannot be bound.
bool run_service(const std::string& host, int port);

}  // namespace qm
