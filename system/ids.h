// Identifiers of uploads, jobs and temporary files.
#pragma once

#include <string>

namespace qm {

// A new random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid();

}  // namespace qm
