// Feeds arbitrary bytes to the multipart reader as an upload body, cut into
// pieces where the input says: the first byte picks the piece size. The
// reader may refuse the body, never crash, and hands on no more content than
// it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/multipart.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::size_t parts = 0, content = 0;
    bool in_wanted = false;
    qm::MultipartReader reader(
        "qmfuzz",
        [&](const qm::MultipartPart& part) {
            ++parts;
            // Every other part is wanted, so both ways are taken.
            in_wanted = part.name.size() % 2 == 0;
            return in_wanted;
        },
        [&](std::string_view chunk) {
            require(in_wanted);
            content += chunk.size();
            return true;
        });
    for (std::size_t at = 0; at < body.size(); at += piece)
        if (!reader.feed(body.substr(at, piece))) break;
    require(content <= body.size());
    (void)reader.complete();
    (void)qm::MultipartReader::boundary_of(std::string(body.substr(0, 200)));
    return 0;
}
