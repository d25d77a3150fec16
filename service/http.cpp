#include "service/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <cctype>
#include <iostream>
#include <thread>

#include "service/state.h"
#include "system/files.h"

namespace qm::http {
namespace {

// Serves every connection on a thread of its own, so a long batch preview or
// upload never holds up a status poll.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
    void shutdown() override {}
};

const char* reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        default: return status < 500 ? "Client Error" : "Server Error";
    }
}

const char* explanation(int status) {
    switch (status) {
        case 400: return "The request could not be understood.";
        case 403: return "The request is not allowed from where it came.";
        case 404: return "The requested URL was not found on the server.";
        case 405: return "The method is not allowed for the requested URL.";
        case 413: return "The request body is larger than the server accepts.";
        case 415: return "The request body is not of a media type the server accepts here.";
        case 500: return "The server met an error and could not complete the request.";
        default: return "The request could not be completed.";
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool declared_json(const httplib::Request& req) {
    std::string type = lower(req.get_header_value("Content-Type"));
    type = type.substr(0, type.find(';'));
    type.erase(std::remove_if(type.begin(), type.end(),
                              [](unsigned char c) { return std::isspace(c); }),
               type.end());
    if (type == "application/json") return true;
    return type.rfind("application/", 0) == 0 && type.size() > 17 &&
           type.compare(type.size() - 5, 5, "+json") == 0;
}

}  // namespace

std::string error_page(int status) {
    std::string code = std::to_string(status);
    std::string title = code + " " + reason_phrase(status);
    return "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + title +
           "</title></head>\n<body>\n<h1>" + reason_phrase(status) + "</h1>\n<p>" +
           explanation(status) + "</p>\n</body>\n</html>\n";
}

AfterBind configure_server(httplib::Server& server, RequestFilter admit,
                          std::size_t max_body_bytes) {
    server.new_task_queue = [] { return new ThreadPerConnection; };
    // The socket that the server binds last is the one it listens on.
    auto listening = std::make_shared<std::atomic<socket_t>>(INVALID_SOCKET);
    // Address reuse only: a port that another server listens on stays taken.
    server.set_socket_options([listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        listening->store(sock);
    });
    // Multipart bodies are parsed by the routes as they stream in (the
    // server's own parser cannot tell a field without a file name from a file
    // with an empty one), so the server is shown them as plain bytes.
    server.set_pre_routing_handler([admit = std::move(admit)](const httplib::Request& req,
                                                              httplib::Response& res) {
        auto& headers = const_cast<httplib::Request&>(req).headers;  // a local of the server
        // A request with neither a length nor a chunked body has no body
        // (RFC 9112, 6.3); the server would otherwise wait for the client to
        // close the connection.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            headers.emplace("Content-Length", "0");
        // Replies go out uncompressed: the service is local, and its large
        // replies, base64 JPEG texts, would cost the server far more time to
        // compress (a browser accepts brotli, which the server runs at its
        // slowest setting) than they take to send.
        headers.erase("Accept-Encoding");
        if (admit && !admit(req)) {
            // The body is left unread: the client is asked not to send more
            // on this connection.
            res.status = 403;
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        std::string type = req.get_header_value("Content-Type");
        if (lower(type).rfind("multipart/form-data", 0) == 0) {
            headers.erase("Content-Type");
            headers.emplace("Content-Type", "application/octet-stream");
            headers.emplace(MULTIPART_TYPE_HEADER, type);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_payload_max_length(max_body_bytes);
    // Uploads over loopback may pause while the client reads a large file.
    server.set_read_timeout(60, 0);
    server.set_write_timeout(60, 0);

    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            res.set_content(error_page(res.status), "text/html; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }));

    server.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            int status = 500;
            try {
                std::rethrow_exception(ep);
            } catch (const HttpError& e) {
                status = e.status;
            } catch (const std::exception& e) {
                std::cerr << "Error on " << req.method << " " << req.path << ": " << e.what()
                          << std::endl;
            } catch (...) {
                std::cerr << "Error on " << req.method << " " << req.path << ": unknown failure"
                          << std::endl;
            }
            res.status = status;
            res.headers.clear();
            res.set_content(error_page(status), "text/html; charset=utf-8");
        });
    // Listening again on a listening socket sets its queue's length anew.
    return [listening] {
        const socket_t sock = listening->load();
        if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
    };
}

void add_method_not_allowed(httplib::Server& server, const std::string& pattern,
                            const std::vector<std::string>& served) {
    auto refuse = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
    auto serves = [&](const char* m) {
        return std::find(served.begin(), served.end(), m) != served.end();
    };
    if (!serves("GET")) server.Get(pattern, refuse);
    if (!serves("POST")) server.Post(pattern, refuse);
    if (!serves("PUT")) server.Put(pattern, refuse);
    if (!serves("PATCH")) server.Patch(pattern, refuse);
    if (!serves("DELETE")) server.Delete(pattern, refuse);
    if (!serves("OPTIONS")) server.Options(pattern, refuse);
}

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void reply_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

nlohmann::json read_json_body(const httplib::Request& req) {
    if (!declared_json(req)) throw HttpError(415, "body not declared as JSON");
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) throw HttpError(400, "malformed JSON body");
    return body;
}

std::optional<std::string> query_param(const httplib::Request& req, const std::string& name) {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name, 0);
}

namespace {

bool safe_in_quoted_string(unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

bool rfc5987_attr_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '&': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string content_disposition(const std::string& name) {
    std::string fallback;
    bool plain = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            plain = false;
            // One stand-in per character: skip the continuation bytes.
            while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80)
                ++i;
            fallback += '_';
        } else {
            if (!safe_in_quoted_string(c)) plain = false;
            fallback += safe_in_quoted_string(c) ? static_cast<char>(c) : '_';
        }
    }
    std::string header = "attachment; filename=\"" + fallback + "\"";
    if (!plain) {
        static const char hex[] = "0123456789ABCDEF";
        header += "; filename*=UTF-8''";
        for (unsigned char c : name) {
            if (rfc5987_attr_char(c)) {
                header += static_cast<char>(c);
            } else {
                header += '%';
                header += hex[c >> 4];
                header += hex[c & 15];
            }
        }
    }
    return header;
}

namespace {

// Checks that every range starts inside the file (a first byte before its
// end, or a suffix of at least one byte of a file that is not empty) and cuts
// ranges that run past the end back to it. False when one cannot be served.
bool fit_ranges(httplib::Ranges& ranges, std::size_t size) {
    for (auto& [first, last] : ranges) {
        if (first >= 0) {
            if (static_cast<std::size_t>(first) >= size) return false;
            if (last >= 0 && last < first) return false;
            if (last >= 0 && static_cast<std::size_t>(last) >= size)
                last = static_cast<ssize_t>(size) - 1;
        } else if (last <= 0 || size == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool send_attachment(const httplib::Request& req, httplib::Response& res, const std::string& path,
                     const std::string& content_type, const std::string& attachment_name) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) return false;
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    auto file = std::make_shared<FileDescriptor>(raw);
    struct stat info {};
    if (::fstat(file->get(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);

    const std::size_t size = static_cast<std::size_t>(info.st_size);
    res.set_header("Content-Disposition", content_disposition(attachment_name));
    if (!req.ranges.empty()) {
        // The server answers range requests from the same provider but takes
        // the ranges as given, so they are fitted to the file first (the
        // request is a local of the server).
        auto& ranges = const_cast<httplib::Request&>(req).ranges;
        if (!fit_ranges(ranges, size)) {
            ranges.clear();
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return true;
        }
        res.status = 206;
    } else {
        res.status = 200;
    }
    res.set_content_provider(
        size, content_type,
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[1 << 16];
            std::size_t want = std::min(length, sizeof buffer);
            ssize_t n;
            do {
                n = ::pread(file->get(), buffer, want, static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return false;  // the file shrank or cannot be read: end the reply
            return sink.write(buffer, static_cast<std::size_t>(n));
        },
        [file](bool) { file->reset(); });
    return true;
}

}  // namespace qm::http
