/*
 * Compares the Host and Origin headers as whole text and refuses at the first mismatch; the Host
 * test applies in desktop mode, the Origin test to POST in either mode.
 */
#include "service/request_guard.h"

#include <string>
#include <string_view>

namespace qm {
namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

bool request_admitted(const httplib::Request& req, bool desktop_mode) {
    const std::string host = req.get_header_value("Host");
    if (desktop_mode) {
        const std::string port = ":" + std::to_string(req.local_port);
        // With local port 8080, "LOCALHOST:8080" passes and a bare "localhost" does not; a port of
        // zero or less refuses the request.
        if (req.local_port <= 0 || !(same_text_ignoring_case(host, "127.0.0.1" + port) ||
                                     same_text_ignoring_case(host, "localhost" + port)))
            return false;
    }
    if (req.method == "POST" && req.has_header("Origin") &&
        !same_text_ignoring_case(req.get_header_value("Origin"), "http://" + host))
        return false;
    return true;
}

}  // namespace qm
