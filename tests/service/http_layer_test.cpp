// The HTTP layer over real HTTP: unknown paths, other methods, error pages.
#include <gtest/gtest.h>

#include "tests/support/service.h"

namespace qm::test {
namespace {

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
    };
    auto cli = service->client();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        if (std::string(c.method) != "GET") req.body = "", req.set_header("Content-Length", "0");
        auto res = cli->send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
        EXPECT_NE(res->body.find(std::to_string(c.status)), std::string::npos);
    }
}

TEST_F(HttpLayer, ConfigReportsStandaloneMode) {
    auto res = service->client()->Get("/config");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json({{"desktop", false}}));
}

TEST(HttpLayerDesktop, ConfigReportsDesktopMode) {
    Service service(ServiceOptions{.desktop = true});
    auto res = service.client()->Get("/config");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body)["desktop"], true);
}

}  // namespace
}  // namespace qm::test
