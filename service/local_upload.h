// A file the desktop program reads where it lies: registered as an upload
// without being copied and without the upload limit.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "service/state.h"

namespace qm {

// Registers the video file at `path` (absolute, an existing regular file
// the service can read) as an upload whose stored path is the file itself:
// the reply /upload gives for it, or {"error": ...} naming why not. GIFs,
// zips and image files are not registered this way ({"error"} with
// "upload": true): they are converted into the data folder by /upload.
// Only the desktop program calls it, from its own page's bridge; the
// service offers no route to it.
nlohmann::json register_local_upload(ServiceState& state, const std::string& path);

}  // namespace qm
