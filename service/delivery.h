// Handing out finished renders: the one check that a job's output can be
// handed out, shared by /download, /save and the desktop bridge.
#pragma once

#include <optional>
#include <string>

#include "service/state.h"

namespace qm {

struct FinishedJob {
    enum class Refusal { none, no_job, not_complete, file_missing };

    std::optional<std::string> output_path;  // set when refusal is none
    std::string save_name;                   // likewise
    Refusal refusal = Refusal::none;

    // The refusal's text: "Job not found", "Processing not complete" or
    // "Output file is missing".
    static std::string message_of(Refusal refusal);
    std::string message() const { return message_of(refusal); }
};

// The output path and save name of a job whose output can be handed out:
// the job is complete and its output file exists. The save name is the
// job's, or "boiled" with the output's extension when it has none.
FinishedJob finished_job(const ServiceState& state, const std::string& job_id);

}  // namespace qm
