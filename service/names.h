// File-name rules shared by the routes.
#pragma once

#include <string>
#include <utility>

namespace qm {

// Splits a file name into base and extension: the extension is the last "."
// and what follows, provided some character other than "." stands before it.
// ".mp4" and "..mp4" have no extension; "name." has the extension ".".
std::pair<std::string, std::string> split_extension(const std::string& filename);

// The client's file name without directory and extension; "video" if empty.
std::string source_name_from_filename(const std::string& filename);

// Save name of a job: sanitize_name(source_name) followed by "_boiled.mp4".
std::string sanitize_name(const std::string& name);

}  // namespace qm
