// What the HTTP layer does before routing, over raw HTTP: bodiless POSTs,
// compression that clients accept, POSTs from pages of other sites, and in
// desktop mode requests addressed to another host than the service's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

struct GuardCase {
    const char* what;
    std::string request;  // exactly as sent
    int status;
};

void check(const Service& service, const std::vector<GuardCase>& cases) {
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.what);
        const RawReply reply = raw_exchange(service.port(), c.request);
        EXPECT_EQ(reply.status, c.status) << reply.headers << "\n" << reply.body;
        if (c.status == 403) {
            EXPECT_NE(reply.headers.find("text/html"), std::string::npos);
            EXPECT_NE(reply.body.find("403"), std::string::npos);
        }
    }
    // Nothing that was refused or had no file left an upload behind.
    EXPECT_TRUE(fs::is_empty(service.uploads()));
}

// A request with the given request line and headers and no body.
std::string bodiless(const std::string& line, const std::vector<std::string>& headers) {
    std::string request = line + "\r\n";
    for (const std::string& h : headers) request += h + "\r\n";
    return request + "Connection: close\r\n\r\n";
}

// A POST /upload of a small multipart body with one file part: named "video"
// it would be stored if the request got through; under another name the
// request is answered "No video file" (400) and stores nothing.
std::string upload(const std::vector<std::string>& headers, const std::string& field = "video") {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"clip.mp4\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\nnot really a clip\r\n--b--\r\n";
    std::string request = "POST /upload HTTP/1.1\r\n";
    for (const std::string& h : headers) request += h + "\r\n";
    return request + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(RequestGuard, APostWithoutBodyOrLengthHasAnEmptyBody) {
    Service service;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port());
    check(service, {
        {"POST /config", bodiless("POST /config HTTP/1.1", {host}), 405},
        {"POST /upload", bodiless("POST /upload HTTP/1.1", {host}), 400},
        {"POST /process", bodiless("POST /process HTTP/1.1", {host}), 415},
        {"POST /process as JSON",
         bodiless("POST /process HTTP/1.1", {host, "Content-Type: application/json"}), 400},
        {"DELETE /config", bodiless("DELETE /config HTTP/1.1", {host}), 405},
    });
}

// A browser accepts compressed replies; the service sends its replies as
// they are all the same.
TEST(RequestGuard, RepliesGoOutUncompressed) {
    Service service;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port());
    for (const char* path : {"/", "/config"}) {
        SCOPED_TRACE(path);
        const RawReply reply = raw_exchange(
            service.port(),
            bodiless(std::string("GET ") + path + " HTTP/1.1", {host, "Accept-Encoding: gzip, deflate, br, zstd"}));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.find("Content-Encoding"), std::string::npos) << reply.headers;
    }
    EXPECT_EQ(raw_exchange(service.port(), bodiless("GET /config HTTP/1.1", {host})).body,
              R"({"desktop":false})");
}

TEST(RequestGuard, RefusesPostsFromPagesOfOtherSites) {
    Service service;
    const std::string port = std::to_string(service.port());
    const std::string host = "Host: 127.0.0.1:" + port;
    check(service, {
        {"upload from another site", upload({host, "Origin: http://elsewhere.example"}), 403},
        {"upload from an opaque origin", upload({host, "Origin: null"}), 403},
        {"upload from another port", upload({host, "Origin: http://127.0.0.1:1"}), 403},
        {"upload over another scheme", upload({host, "Origin: https://127.0.0.1:" + port}), 403},
        {"upload naming the host otherwise",
         upload({"Host: localhost:" + port, "Origin: http://127.0.0.1:" + port}), 403},
        {"process from another site",
         bodiless("POST /process HTTP/1.1", {host, "Origin: http://elsewhere.example"}), 403},
        {"save from another site",
         bodiless("POST /save/abc HTTP/1.1", {host, "Origin: http://elsewhere.example"}), 403},
        {"reveal from another site",
         bodiless("POST /reveal HTTP/1.1", {host, "Origin: http://elsewhere.example"}), 403},
        // The page itself, under either name, and programs without an Origin.
        {"upload from the page", upload({host, "Origin: http://127.0.0.1:" + port}, "other"), 400},
        {"upload from the page by name",
         upload({"Host: localhost:" + port, "Origin: http://LOCALHOST:" + port}, "other"), 400},
        {"config read from another site",
         bodiless("GET /config HTTP/1.1", {host, "Origin: http://elsewhere.example"}), 200},
        // Outside the desktop any host name serves.
        {"another host name", bodiless("GET /config HTTP/1.1", {"Host: elsewhere.example:" + port}), 200},
    });
}

TEST(RequestGuard, DesktopServesOnlyItsOwnLoopbackAddress) {
    Service service(ServiceOptions{.desktop = true});
    const std::string port = std::to_string(service.port());
    check(service, {
        {"the page", bodiless("GET / HTTP/1.1", {"Host: 127.0.0.1:" + port}), 200},
        {"the page by name", bodiless("GET / HTTP/1.1", {"Host: localhost:" + port}), 200},
        {"another name for the address", bodiless("GET / HTTP/1.1", {"Host: rebound.example:" + port}), 403},
        {"another port", bodiless("GET /config HTTP/1.1", {"Host: 127.0.0.1:1"}), 403},
        {"no port", bodiless("GET /config HTTP/1.1", {"Host: 127.0.0.1"}), 403},
        {"no host", bodiless("GET /config HTTP/1.0", {}), 403},
        {"upload to another name", upload({"Host: rebound.example:" + port}), 403},
        {"upload from another site",
         upload({"Host: 127.0.0.1:" + port, "Origin: http://elsewhere.example"}), 403},
        {"upload from the page",
         upload({"Host: 127.0.0.1:" + port, "Origin: http://127.0.0.1:" + port}, "other"), 400},
        {"upload without an origin", upload({"Host: 127.0.0.1:" + port}, "other"), 400},
    });
    // The test's own client names the address and port, as the window does.
    auto res = service.client()->Get("/config");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace qm::test
