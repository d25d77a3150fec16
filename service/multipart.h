// A streaming reader of multipart/form-data bodies: part headers are parsed
// as they arrive and part content is handed on in pieces, so an upload is
// never held whole in memory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct MultipartPart {
    std::string name;
    // The file name parameter as sent; absent for an ordinary form field.
    std::optional<std::string> filename;
    std::string content_type;
};

class MultipartReader {
public:
    // on_part is called at the start of every part and returns whether its
    // content is wanted; on_data receives the content of wanted parts and
    // returns false to stop.
    using PartHandler = std::function<bool(const MultipartPart&)>;
    using DataHandler = std::function<bool(std::string_view)>;

    MultipartReader(std::string boundary, PartHandler on_part, DataHandler on_data);

    // Feeds the next piece of the body; false once the body is malformed or a
    // handler asked to stop.
    bool feed(std::string_view chunk);

    // True when the closing boundary has been read.
    bool complete() const { return state_ == State::Done; }

    // The boundary parameter of a multipart/form-data Content-Type, if any.
    static std::optional<std::string> boundary_of(const std::string& content_type);

private:
    enum class State { Preamble, AfterBoundary, Headers, Content, Done, Failed };

    bool parse_headers(std::string_view block);
    bool step();

    std::string delimiter_;  // "\r\n--" + boundary
    PartHandler on_part_;
    DataHandler on_data_;
    std::string buffer_;
    State state_ = State::Preamble;
    bool want_ = false;
};

}  // namespace qm
