// Every route handler of the service; the table that binds them to methods
// and paths is in app.cpp.
#pragma once

#include <httplib.h>

namespace qm::routes {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

void index(const Request& req, Response& res);                                  // GET /
void upload(const Request& req, Response& res, const ContentReader& reader);    // POST /upload
void preview(const Request& req, Response& res);                                // GET /preview
void preview_batch(const Request& req, Response& res);                          // GET /preview_batch
void process(const Request& req, Response& res);                                // POST /process
void status(const Request& req, Response& res);                                 // GET /status/<job_id>
void config(const Request& req, Response& res);                                 // GET /config
void download(const Request& req, Response& res);                               // GET /download/<job_id>
void save(const Request& req, Response& res);                                   // POST /save/<job_id>
void reveal(const Request& req, Response& res);                                 // POST /reveal

}  // namespace qm::routes
