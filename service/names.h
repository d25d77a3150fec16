// File-name rules shared by the routes.
#pragma once

#include <string>

namespace qm {

// The client's file name without directory and extension; "video" if empty.
std::string source_name_from_filename(const std::string& filename);

// Save name of a job: sanitize_name(source_name) followed by "_boiled.mp4".
std::string sanitize_name(const std::string& name);

}  // namespace qm
