// FFmpeg's error codes as text, for the messages of the code that calls
// its libraries in-process.
#pragma once

#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace qm {

inline std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Throws std::runtime_error "what: FFmpeg's text for code".
[[noreturn]] inline void throw_av_error(const std::string& what, int code) {
    throw std::runtime_error(what + ": " + av_error_text(code));
}

}  // namespace qm
