/*
 * Speaks HTTP over a plain loopback TCP socket, one connection for each request. Both senders
 * connect, write in a loop and pass the descriptor to read_reply, which closes it and cuts the
 * text into status, headers and body. The reply ends where the peer closes, so raw_request asks
 * for that in a header, while raw_exchange leaves it to the caller's text.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace qm::test {

namespace {

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

// Reads until the peer closes, then closes the socket and splits the reply.
RawReply read_reply(int fd) {
    std::string reply;
    char buffer[65536];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    RawReply out;
    auto end = reply.find("\r\n\r\n");
    // A reply cut off before its blank line leaves status at 0.
    if (reply.size() < 12 || end == std::string::npos) return out;
    // "HTTP/1.1 " takes nine characters, so in "HTTP/1.1 200 OK" the three from position 9 are
    // "200".
    out.status = std::stoi(reply.substr(9, 3));
    out.headers = reply.substr(0, end);
    out.body = reply.substr(end + 4);
    return out;
}

}  // namespace

RawReply raw_request(int port, const std::string& head, std::uint64_t body_size,
                     const std::function<void(const std::function<bool(const char*, std::size_t)>&)>&
                         write_body) {
    const int fd = connect_loopback(port);
    auto send_all = [&](const char* data, std::size_t size) {
        while (size > 0) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error result instead of a SIGPIPE that would end the test
            // program.
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    // head must not end in a line break, as one is added here. body_size is only announced;
    // write_body has to produce that many bytes.
    std::string full_head = head + "\r\nContent-Length: " + std::to_string(body_size) +
                            "\r\nConnection: close\r\n\r\n";
    // The sink returns false once sending fails, which tells write_body to stop. The reply is read
    // even then, since a service may answer before it has taken the whole body.
    if (send_all(full_head.data(), full_head.size())) write_body(send_all);
    return read_reply(fd);
}

RawReply raw_exchange(int port, const std::string& request) {
    const int fd = connect_loopback(port);
    const char* data = request.data();
    std::size_t size = request.size();
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) break;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return read_reply(fd);
}

}  // namespace qm::test
