#include "service/app.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <variant>
#include <vector>

#include "service/http.h"
#include "service/job_runner.h"
#include "service/request_guard.h"
#include "service/routes.h"
#include "web/page.h"

namespace qm {
namespace {

using PlainHandler = void (*)(ServiceState&, const httplib::Request&, httplib::Response&);
using ReaderHandler = void (*)(ServiceState&, const httplib::Request&, httplib::Response&,
                               const httplib::ContentReader&);

struct Route {
    const char* method;
    const char* pattern;  // a path parameter takes one segment: ([^/]+)
    std::variant<PlainHandler, ReaderHandler> handler;
};

// The whole file, or nothing when it cannot be read.
std::string file_contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data(std::istreambuf_iterator<char>(in), {});
    return in ? data : std::string();
}

// The route table. Every path listed here answers 405 to other methods.
const Route ROUTES[] = {
    {"GET", "/", routes::index},
    {"GET", R"(/fonts/EBGaramond12-Bold\.otf)", routes::heading_font},
    {"GET", R"(/js/([^/]+))", routes::page_script},
    {"GET", R"(/favicon\.ico)", routes::favicon},
    {"POST", "/upload", routes::upload},
    {"GET", "/preview", routes::preview},
    {"GET", "/preview_batch", routes::preview_batch},
    {"GET", "/preview_stream", routes::preview_stream},
    {"POST", "/process", routes::process},
    {"GET", R"(/status/([^/]+))", routes::status},
    {"POST", R"(/cancel/([^/]+))", routes::cancel},
    {"GET", "/config", routes::config},
    {"GET", R"(/download/([^/]+))", routes::download},
    {"POST", R"(/save/([^/]+))", routes::save},
    {"POST", "/reveal", routes::reveal},
};

void register_routes(httplib::Server& server, const std::shared_ptr<ServiceState>& state) {
    std::vector<std::pair<std::string, std::vector<std::string>>> methods_by_path;
    ServiceState* shared = state.get();
    for (const Route& route : ROUTES) {
        const std::string method = route.method;
        if (auto* plain = std::get_if<PlainHandler>(&route.handler)) {
            auto handler = [shared, h = *plain](const httplib::Request& req, httplib::Response& res) {
                h(*shared, req, res);
            };
            if (method == "GET") server.Get(route.pattern, handler);
            else server.Post(route.pattern, handler);
        } else {
            server.Post(route.pattern,
                        [shared, h = std::get<ReaderHandler>(route.handler)](
                            const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { h(*shared, req, res, reader); });
        }
        auto it = std::find_if(methods_by_path.begin(), methods_by_path.end(),
                               [&](const auto& e) { return e.first == route.pattern; });
        if (it == methods_by_path.end()) methods_by_path.push_back({route.pattern, {method}});
        else it->second.push_back(method);
    }
    for (const auto& [pattern, served] : methods_by_path)
        http::add_method_not_allowed(server, pattern, served);
}

}  // namespace

Service::Service(ServiceConfig config)
    : state_(std::make_shared<ServiceState>(std::move(config))) {
    const bool desktop = state_->config.desktop_mode;
    after_bind_ = http::configure_server(server_, [desktop](const httplib::Request& req) {
        return request_admitted(req, desktop);
    }, state_->config.max_upload_bytes);
    std::error_code ignored;
    std::filesystem::create_directories(state_->config.upload_folder, ignored);
    std::filesystem::create_directories(state_->config.output_folder, ignored);
    retention_ = std::make_unique<RetentionSchedule>(*state_);
    ServiceState& state = *state_;
    trim_ = std::make_unique<IdleMemoryTrim>(
        [&state] { return state.preview_slots.asked(); },
        [&state] { return state.preview_slots.busy() || state.jobs->busy(); });
    register_routes(server_, state_);
}

Service::~Service() { stop(); }

int Service::bind() {
    const ServiceConfig& config = state_->config;
    const int port = config.port == 0 ? server_.bind_to_any_port(config.host)
                     : server_.bind_to_port(config.host, config.port) ? config.port
                                                                      : -1;
    if (port > 0) after_bind_();
    return port;
}

bool Service::serve() { return server_.listen_after_bind(); }

void Service::stop() {
    if (server_.is_running()) server_.stop();
}

void Service::shutdown() {
    stop();
    retention_->stop();
    trim_->stop();
    state_->jobs->shutdown();
}

namespace routes {

// The installation's page file as it is on disk; the compiled page when the
// service has none or the file cannot be read.
void index(State& state, const Request&, Response& res) {
    res.status = 200;
    std::string page;
    if (state.config.page_file) page = file_contents(*state.config.page_file);
    if (page.empty()) page = index_page();
    res.set_content(std::move(page), "text/html; charset=utf-8");
}

// A script module of the page, by a name of the compiled modules only: the
// installation's file of that name as it is on disk, else the compiled
// module; 404 (the standard error page) for any other name.
void page_script(State& state, const Request& req, Response& res) {
    const PageFile* script = find_page_script(req.matches[1].str());
    if (!script) {
        res.status = 404;
        return;
    }
    std::string data;
    if (state.config.script_folder)
        data = file_contents(*state.config.script_folder / std::string(script->name));
    if (data.empty()) data = script->content;
    res.status = 200;
    // An upgraded installation must not run modules of two versions together.
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(data), "text/javascript; charset=utf-8");
}

// The face as it is on disk; 404 (the standard error page) when the service
// has none or the file has gone since start-up.
void heading_font(State& state, const Request&, Response& res) {
    if (state.config.heading_font) {
        if (std::string data = file_contents(*state.config.heading_font); !data.empty()) {
            res.status = 200;
            res.set_header("Cache-Control", "max-age=86400");
            res.set_content(std::move(data), "font/otf");
            return;
        }
    }
    res.status = 404;
}

// The program's icon. It is an SVG: browsers take the type the reply
// declares, whatever the path's extension says.
void favicon(State&, const Request&, Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "max-age=86400");
    res.set_content(std::string(page_icon()), "image/svg+xml");
}

void config(State& state, const Request&, Response& res) {
    http::reply_json(res, 200, {{"desktop", state.config.desktop_mode}});
}

}  // namespace routes
}  // namespace qm
