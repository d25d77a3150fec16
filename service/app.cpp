#include "service/app.h"

#include <iostream>
#include <memory>
#include <variant>

#include "service/http.h"
#include "service/routes.h"
#include "service/state.h"
#include "video/encoder.h"
#include "web/page.h"

namespace qm {
namespace {

std::unique_ptr<httplib::Server> application;

using PlainHandler = void (*)(const httplib::Request&, httplib::Response&);
using ReaderHandler = void (*)(const httplib::Request&, httplib::Response&,
                               const httplib::ContentReader&);

struct Route {
    const char* method;
    const char* pattern;  // a path parameter takes one segment: ([^/]+)
    std::variant<PlainHandler, ReaderHandler> handler;
};

// The route table. Every path listed here answers 405 to other methods.
const Route ROUTES[] = {
    {"GET", "/", routes::index},
    {"POST", "/upload", routes::upload},
    {"GET", "/preview", routes::preview},
    {"GET", "/preview_batch", routes::preview_batch},
    {"POST", "/process", routes::process},
    {"GET", R"(/status/([^/]+))", routes::status},
    {"GET", "/config", routes::config},
    {"GET", R"(/download/([^/]+))", routes::download},
    {"POST", R"(/save/([^/]+))", routes::save},
    {"POST", "/reveal", routes::reveal},
};

void register_routes(httplib::Server& server) {
    std::vector<std::pair<std::string, std::vector<std::string>>> methods_by_path;
    for (const Route& route : ROUTES) {
        const std::string method = route.method;
        if (auto* plain = std::get_if<PlainHandler>(&route.handler)) {
            if (method == "GET") server.Get(route.pattern, *plain);
            else server.Post(route.pattern, *plain);
        } else {
            server.Post(route.pattern, std::get<ReaderHandler>(route.handler));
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

httplib::Server& init_service() {
    // 1. The encoder and its start-up line.
    FFMPEG_PATH = find_ffmpeg();
    std::cerr << ffmpeg_startup_line(FFMPEG_PATH) << std::endl;

    // 2. The application and its request size limit.
    application = std::make_unique<httplib::Server>();
    http::configure_server(*application);

    // 3. Default folders beside the program. A host that replaces them (the
    // desktop shell, whose program may sit in a read-only folder) must not
    // fail here; the standalone entry checks that they exist.
    UPLOAD_FOLDER = executable_dir() / "uploads";
    OUTPUT_FOLDER = executable_dir() / "outputs";
    std::error_code ignored;
    std::filesystem::create_directories(UPLOAD_FOLDER, ignored);
    std::filesystem::create_directories(OUTPUT_FOLDER, ignored);

    // 4. Empty registries.
    uploaded_videos.clear();
    processing_status.clear();
    job_save_names.clear();

    // 5. Flags.
    DESKTOP_MODE = false;
    DEFAULT_GIF_DURATION = 5.0;

    // 6. Routes.
    register_routes(*application);
    return *application;
}

httplib::Server& app() { return *application; }

int bind_service(const std::string& host, int port) {
    if (port == 0) return application->bind_to_any_port(host);
    return application->bind_to_port(host, port) ? port : -1;
}

bool serve_bound() { return application->listen_after_bind(); }

bool run_service(const std::string& host, int port) {
    if (bind_service(host, port) < 0) return false;
    return serve_bound();
}

namespace routes {

void index(const Request&, Response& res) {
    res.status = 200;
    res.set_content(std::string(index_page()), "text/html; charset=utf-8");
}

void config(const Request&, Response& res) {
    http::reply_json(res, 200, {{"desktop", DESKTOP_MODE}});
}

}  // namespace routes
}  // namespace qm
