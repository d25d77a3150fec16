// Render jobs as clients see them.
#pragma once

#include <nlohmann/json.hpp>

#include "service/state.h"
#include "video/render_job.h"

namespace qm {

// A job's record as /status answers it: status, progress, message and, once
// complete, output_path.
nlohmann::json status_json(const JobStatus& record);

// A render that a /process body asks for on an upload: the job, whose
// output is OUTPUT_FOLDER/<job_id>_lineboil<extension>, its options and its
// format.
struct PlannedJob {
    RenderJob job;
    RenderOptions options;
    const OutputFormat* format = nullptr;
};

// The render the body asks for, or nothing with what is wrong with the body
// in `refusal` (/process answers it with 400). Plain values that do not
// parse throw ParamError. The same plan serves a render that waits over a
// restart.
std::optional<PlannedJob> plan_job(const ServiceState& state, const nlohmann::json& body,
                                   const UploadRecord& upload, const std::string& job_id,
                                   std::string& refusal);

// The jobs GET /jobs lists: the most recent ones, newest first.
inline constexpr std::size_t JOBS_LISTED = 50;

}  // namespace qm
