// Render jobs as clients see them.
#pragma once

#include <nlohmann/json.hpp>

#include "video/render_job.h"

namespace qm {

// A job's record as /status answers it: status, progress, message and, once
// complete, output_path.
nlohmann::json status_json(const JobStatus& record);

// The jobs GET /jobs lists: the most recent ones, newest first.
inline constexpr std::size_t JOBS_LISTED = 50;

}  // namespace qm
