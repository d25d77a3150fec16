// A bare HTTP/1.1 exchange over a loopback socket, for requests whose body is
// produced piece by piece (such as uploads of hundreds of megabytes).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qm::test {

struct RawReply {
    int status = 0;
    std::string headers;
    std::string body;
};

// Sends head (request line and headers, without the blank line; a
// Content-Length header is added) and then body_size bytes produced by
// write_body, which is called with a sink until it returns; then reads the
// reply.
RawReply raw_request(int port, const std::string& head, std::uint64_t body_size,
                     const std::function<void(const std::function<bool(const char*, std::size_t)>&)>&
                         write_body);

// Sends the request exactly as given (request line, headers, blank line and
// any body; nothing is added) and reads the reply until the service closes
// the connection.
RawReply raw_exchange(int port, const std::string& request);

}  // namespace qm::test
