// A file the desktop program reads where it lies: registered as an upload
// without being copied and without the upload limit.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "service/state.h"

namespace qm {

// Registers the file at `path` (absolute, an existing regular file the
// service can read) as an upload, answering what /upload answers for it,
// or {"error": ...} naming why not. A video file is read where it lies: the
// upload's path is the file itself, which the service never removes
// (UploadRecord::local). A GIF or a zip of an image sequence is converted
// from where it lies into the service's own clip, as /upload converts it,
// but without the upload limit. A single image file is not registered this way ({"error"}
// with "upload": true): /upload takes it. The upload is written to the
// records like any other, so it is known after a restart. Only the desktop
// program calls it, from its own page's bridge; the service offers no
// route to it.
nlohmann::json register_local_upload(ServiceState& state, const std::string& path);

}  // namespace qm
