/*
 * Parses a multipart body incrementally with a small state machine. feed appends each chunk to
 * buffer_ and repeats step until it needs more input or reaches a final state. The states run from
 * the preamble to a boundary, then through headers and content back to the next boundary, until a
 * closing one ends the body. Parsed headers go to on_part_, whose answer decides whether the
 * content that follows reaches on_data_. Consumed bytes leave the buffer at once, so little more
 * than the current chunk is held.
 */
#include "service/multipart.h"

#include <algorithm>
#include <cctype>

namespace qm {
namespace {

// Header text may pile up to 16384 bytes without its closing blank line before the body is
// refused.
constexpr std::size_t MAX_HEADER_BLOCK = 16 * 1024;

// Used on header names, parameter names and the media type; values keep their case. The lambda
// takes unsigned char because tolower is undefined for negative values.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits "form-data; name=\"a\"; filename=\"b\"" into its parameters. Quoted
// values run to the next quote: browsers percent-encode quotes in file names
// and send backslashes literally.
void for_each_param(std::string_view value,
                    const std::function<void(const std::string&, std::string)>& fn) {
    // Starts at the first semicolon, which skips the leading media type or disposition; a value
    // without one yields no parameters.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::size_t eq = value.find('=', i);
        std::size_t semi = value.find(';', i);
        // No equals sign before the next semicolon means a bare word, which is passed over.
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        std::string key = lower(trim(value.substr(i, eq - i)));
        std::size_t v = eq + 1;
        while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
        std::string val;
        if (v < value.size() && value[v] == '"') {
            std::size_t close = value.find('"', v + 1);
            // An unclosed quote takes the rest of the value, and the search for a semicolon from
            // there then ends the loop.
            if (close == std::string_view::npos) close = value.size();
            val = std::string(value.substr(v + 1, close - v - 1));
            // Searching from the closing quote keeps semicolons inside it in the value: name="a;b"
            // gives a;b.
            i = value.find(';', close);
        } else {
            std::size_t end = value.find(';', v);
            val = std::string(trim(value.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v)));
            i = end;
        }
        fn(key, std::move(val));
    }
}

}  // namespace

MultipartReader::MultipartReader(std::string boundary, PartHandler on_part, DataHandler on_data)
    : delimiter_("\r\n--" + boundary), on_part_(std::move(on_part)), on_data_(std::move(on_data)) {
    // The first boundary may open the body without a preceding line break.
    buffer_ = "\r\n";
}

// The first boundary parameter wins and keeps its case. An empty one, or one over 200 bytes,
// counts as none.
std::optional<std::string> MultipartReader::boundary_of(const std::string& content_type) {
    std::string_view type = content_type;
    std::string media = lower(trim(type.substr(0, type.find(';'))));
    if (media != "multipart/form-data") return std::nullopt;
    std::optional<std::string> boundary;
    for_each_param(type, [&](const std::string& key, std::string value) {
        if (key == "boundary" && !boundary) boundary = std::move(value);
    });
    if (boundary && (boundary->empty() || boundary->size() > 200)) return std::nullopt;
    return boundary;
}

// The handler is called only after all header lines are read, so their order does not matter.
// Lines without a colon are skipped, and a part without Content-Disposition fails the body.
bool MultipartReader::parse_headers(std::string_view block) {
    MultipartPart part;
    bool has_disposition = false;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find("\r\n", pos);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(pos, end - pos);
        pos = end + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = lower(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        if (key == "content-disposition") {
            has_disposition = true;
            for_each_param(value, [&](const std::string& k, std::string v) {
                if (k == "name") part.name = std::move(v);
                else if (k == "filename") part.filename = std::move(v);
            });
        } else if (key == "content-type") {
            part.content_type = std::string(value);
        }
    }
    if (!has_disposition) return false;
    want_ = on_part_(part);
    return true;
}

// Returns true when the state advanced and the rest of the buffer may hold more to parse, false
// when input is lacking or the body has ended or failed.
bool MultipartReader::step() {
    switch (state_) {
        case State::Preamble: {
            std::size_t at = buffer_.find(delimiter_);
            if (at == std::string::npos) {
                // Keep only what could still begin a delimiter.
                if (buffer_.size() > delimiter_.size())
                    buffer_.erase(0, buffer_.size() - delimiter_.size());
                return false;
            }
            buffer_.erase(0, at + delimiter_.size());
            state_ = State::AfterBoundary;
            return true;
        }
        case State::AfterBoundary: {
            // Two bytes are needed to tell a closing boundary from one that opens another part.
            if (buffer_.size() < 2) return false;
            if (buffer_.compare(0, 2, "--") == 0) {
                state_ = State::Done;
                buffer_.clear();
                return false;
            }
            std::size_t eol = buffer_.find("\r\n");
            if (eol == std::string::npos) {
                if (buffer_.size() > 256) state_ = State::Failed;
                return false;
            }
            buffer_.erase(0, eol + 2);  // transport padding, then the line break
            state_ = State::Headers;
            return true;
        }
        case State::Headers: {
            // The boundary's line break is already gone, so one here is the blank line itself;
            // searching on would take content for headers.
            if (buffer_.compare(0, 2, "\r\n") == 0) {  // a part without headers
                state_ = State::Failed;
                return false;
            }
            std::size_t end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (buffer_.size() > MAX_HEADER_BLOCK) state_ = State::Failed;
                return false;
            }
            if (!parse_headers(std::string_view(buffer_).substr(0, end))) {
                state_ = State::Failed;
                return false;
            }
            buffer_.erase(0, end + 4);
            state_ = State::Content;
            return true;
        }
        case State::Content: {
            std::size_t at = buffer_.find(delimiter_);
            std::size_t usable = at;
            // The tail may be the start of a delimiter split between chunks, so it is held back.
            // With an 8-byte delimiter and 20 bytes buffered, 12 are passed on and 8 kept.
            if (at == std::string::npos)
                usable = buffer_.size() > delimiter_.size() ? buffer_.size() - delimiter_.size() : 0;
            // The view points into buffer_ and is valid only during the call. Unwanted content is
            // dropped unseen, and an empty part causes no call.
            if (usable > 0 && want_ &&
                !on_data_(std::string_view(buffer_).substr(0, usable))) {
                state_ = State::Failed;
                return false;
            }
            if (at == std::string::npos) {
                buffer_.erase(0, usable);
                return false;
            }
            buffer_.erase(0, at + delimiter_.size());
            state_ = State::AfterBoundary;
            return true;
        }
        case State::Done:
        case State::Failed:
            return false;
    }
    return false;
}

// True means only that nothing has failed so far: a body cut short also ends with true, and
// complete() tells the difference.
bool MultipartReader::feed(std::string_view chunk) {
    if (state_ == State::Failed) return false;
    if (state_ == State::Done) return true;  // the epilogue is ignored
    buffer_.append(chunk);
    while (step()) {
    }
    return state_ != State::Failed;
}

}  // namespace qm
