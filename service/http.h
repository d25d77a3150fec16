// The HTTP layer shared by every route: server behaviour, replies, the JSON
// body test, query parameters and file attachments.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace qm::http {

// A foreseen refusal answered with the standard error page (415, 400, ...).
struct HttpError : std::runtime_error {
    HttpError(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    int status;
};

// Where a multipart request's own Content-Type is kept for the route.
inline constexpr const char* MULTIPART_TYPE_HEADER = "X-Multipart-Content-Type";

// Decides before routing whether a request is served at all.
using RequestFilter = std::function<bool(const httplib::Request&)>;

// To be called once the server is bound: lets its listening socket queue as
// many connections not yet accepted as the system allows. The server library
// asks for 5; past that a burst of connections is held back for a second or
// more, and one whose request arrives in two pieces (headers, then a body) is
// reset.
using AfterBind = std::function<void()>;

// One thread per connection, the request size limit, the standard error page
// for bodiless replies of 400 and above, and 500 for failures that a route
// does not answer itself. A request without a length or a chunked body has an
// empty body. Replies are not compressed. A request that `admit` refuses is
// answered 403.
[[nodiscard]] AfterBind configure_server(httplib::Server& server, RequestFilter admit,
                                         std::size_t max_body_bytes);

// Answers status 405 for every method a known path does not serve.
void add_method_not_allowed(httplib::Server& server, const std::string& pattern,
                            const std::vector<std::string>& served_methods);

std::string error_page(int status);

void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
void reply_text(httplib::Response& res, int status, const std::string& text);

// The JSON body of a request: HttpError 415 unless declared as
// application/json or application/*+json, HttpError 400 when it does not parse.
nlohmann::json read_json_body(const httplib::Request& req);

// First occurrence of a query parameter, or nothing.
std::optional<std::string> query_param(const httplib::Request& req, const std::string& name);

// The Content-Disposition value offering name as an attachment: an ASCII
// filename="..." (unsafe characters replaced) and, when the name holds more
// than plain ASCII, the exact name as filename*=UTF-8''... (RFC 6266).
std::string content_disposition(const std::string& name);

// Sends the file as an attachment proposed under attachment_name, streamed
// piece by piece as the client takes it, with byte ranges (206, or 416 for
// ranges outside the file). False when the file no longer exists (nothing
// is answered then); other failures throw.
bool send_attachment(const httplib::Request& req, httplib::Response& res,
                     const std::string& path, const std::string& content_type,
                     const std::string& attachment_name);

}  // namespace qm::http
