// Every route handler of the service; the table that binds them to methods
// and paths is in app.cpp. Each handler works on the service's shared state.
#pragma once

#include <httplib.h>

#include "service/state.h"

namespace qm::routes {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;
using State = ServiceState;

void index(State& state, const Request& req, Response& res);          // GET /
void favicon(State& state, const Request& req, Response& res);        // GET /favicon.ico
void heading_font(State& state, const Request& req, Response& res);   // GET /fonts/<the face>.otf
void page_script(State& state, const Request& req, Response& res);    // GET /js/<module>.js
void upload(State& state, const Request& req, Response& res,
            const ContentReader& reader);                               // POST /upload
void preview(State& state, const Request& req, Response& res);        // GET /preview
void preview_batch(State& state, const Request& req, Response& res);  // GET /preview_batch
void preview_stream(State& state, const Request& req, Response& res); // GET /preview_stream
void process(State& state, const Request& req, Response& res);        // POST /process
void status(State& state, const Request& req, Response& res);         // GET /status/<job_id>
void job_list(State& state, const Request& req, Response& res);       // GET /jobs
void cancel(State& state, const Request& req, Response& res);         // POST /cancel/<job_id>
void config(State& state, const Request& req, Response& res);         // GET /config
void download(State& state, const Request& req, Response& res);       // GET /download/<job_id>
void save(State& state, const Request& req, Response& res);           // POST /save/<job_id>
void reveal(State& state, const Request& req, Response& res);         // POST /reveal

}  // namespace qm::routes
