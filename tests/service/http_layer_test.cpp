// The HTTP layer over real HTTP: unknown paths, other methods, error pages,
// the page's script modules, bursts of connections.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "web/page.h"

namespace qm::test {
namespace {

// Sends requests to a running service and checks status, headers and body of the replies. The
// HttpLayer tests share one service, created before the first of them and deleted after the last,
// so none may rely on a state another one leaves behind. The expected icon and scripts come from
// the functions in web/page.h, not from copies kept here. Desktop mode is set when a service is
// constructed, so its test builds a service of its own.
class HttpLayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service = new Service(); }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    static Service* service;
};
Service* HttpLayer::service = nullptr;

struct StatusCase {
    const char* method;
    const char* path;
    int status;
};

TEST_F(HttpLayer, AnswersUnknownPathsAndMethodsWithErrorPages) {
    // A known path with the wrong method gives 405, an unknown path 404. The number of segments
    // counts: /status/abc is a route, /status and /status/a/b are not.
    const StatusCase cases[] = {
        {"GET", "/nothing-here", 404},
        {"GET", "/status", 404},
        {"GET", "/status/a/b", 404},
        {"POST", "/config", 405},
        {"DELETE", "/config", 405},
        {"GET", "/upload", 405},
        {"PUT", "/process", 405},
        {"POST", "/status/abc", 405},
        {"GET", "/save/abc", 405},
        {"GET", "/reveal", 405},
        {"POST", "/preview", 405},
        {"POST", "/favicon.ico", 405},
    };
    auto cli = service->client();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        // The comma puts both steps under the if: the body is empty and Content-Length 0 says so,
        // which leaves the server no body to wait for.
        if (std::string(c.method) != "GET") req.body = "", req.set_header("Content-Length", "0");
        auto res = cli->send(req);
        // Without a reply there is nothing to dereference below, so this ends the test and skips
        // the remaining cases.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
        EXPECT_NE(res->body.find(std::to_string(c.status)), std::string::npos);
    }
}

// Browsers ask every site for /favicon.ico: the program's icon, an SVG.
TEST_F(HttpLayer, AnswersTheIconAtFavicon) {
    auto res = service->client()->Get("/favicon.ico");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_EQ(res->body, std::string(qm::page_icon()));
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(res->body.rfind("<svg", 0), 0u);
}

TEST_F(HttpLayer, ConfigReportsStandaloneMode) {
    auto res = service->client()->Get("/config");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json({{"desktop", false}}));
}

// Each compiled module is served under its name as JavaScript; the page's
// modules import one another by those names only.
TEST_F(HttpLayer, ServesThePageScriptModulesByName) {
    auto cli = service->client();
    // Gathered before the requests, since a module may import one that comes later in the list.
    std::set<std::string> names;
    for (const PageFile& file : page_scripts()) names.emplace(file.name);
    ASSERT_TRUE(names.count("main.js"));
    ASSERT_TRUE(names.count("controls.js"));
    // Captures the file name after ./ in single quotes: from './controls.js' gives controls.js. An
    // import in double quotes is not matched and so not checked.
    const std::regex import_from(R"(from '\./([^']+)')");
    for (const PageFile& file : page_scripts()) {
        const std::string name(file.name);
        SCOPED_TRACE(name);
        auto res = cli->Get("/js/" + name);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
        EXPECT_EQ(res->body, file.content);
        // The regex iterator keeps iterators into the text, so it needs a string that outlives the
        // loop.
        const std::string text(file.content);
        for (std::sregex_iterator it(text.begin(), text.end(), import_from), end; it != end; ++it)
            EXPECT_TRUE(names.count((*it)[1].str())) << "imports " << (*it)[1].str();
    }
    // No other name, and nothing of the file system.
    for (const char* path : {"/js/nothing.js", "/js/MAIN.JS", "/js/main", "/js/main.js/x",
                             "/js/..%2Fapp.cpp", "/js/%2e%2e", "/js/", "/js/.%2Fmain.js"}) {
        SCOPED_TRACE(path);
        auto res = cli->Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    auto post = cli->Post("/js/main.js", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

// Many connections at once, each sending its request in two pieces (headers,
// then the body), as clients do for a POST: the service takes them all in
// and answers each, however many wait to be accepted.
TEST_F(HttpLayer, AnswersABurstOfConnectionsWhoseBodiesFollowTheirHeaders) {
    constexpr int connections = 64;
    const std::string body = R"({"upload_id":"no-such-upload"})";
    // Sized before the threads start: each thread writes its own element, so no lock is needed and
    // nothing reallocates.
    std::vector<int> statuses(connections, 0);
    // Holds the threads back until the last of the 64 has arrived, so that the requests start
    // together.
    std::latch start(connections);
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i)
        clients.emplace_back([&, i] {
            start.arrive_and_wait();
            statuses[i] = raw_request(service->port(),
                                      "POST /process HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Content-Type: application/json",
                                      body.size(), [&](const auto& send) {
                                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                          send(body.data(), body.size());
                                      })
                              .status;
        });
    // The threads use the latch, the body and the statuses by reference, so they must end before
    // the results are read and those locals go.
    for (auto& t : clients) t.join();
    // 404 is the answer to an unknown upload id; a body that arrived cut short would be invalid
    // JSON and give 400 instead.
    for (int i = 0; i < connections; ++i) EXPECT_EQ(statuses[i], 404) << "connection " << i;
}

TEST(HttpLayerDesktop, ConfigReportsDesktopMode) {
    Service service(ServiceOptions{.desktop = true});
    auto res = service.client()->Get("/config");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body)["desktop"], true);
}

}  // namespace
}  // namespace qm::test
