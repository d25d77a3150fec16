// The registries over restarts: uploads and jobs are written to the records
// store when they change state (never for a progress step), and read back
// when the service starts.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "service/job_runner.h"
#include "service/state.h"

namespace qm {

// Now, in seconds since the Unix epoch: the times the records keep.
double now_seconds();

// The JSON forms kept in the store. Members a reader does not know are
// ignored, and missing ones take their defaults, so records can grow.
nlohmann::json upload_record_json(const UploadRecord& record);
UploadRecord upload_record_from_json(const nlohmann::json& record);

// The store's name for a job's state: "waiting", "running", "complete",
// "error" or "cancelled".
std::string stored_job_state(const JobStatus& status, const JobEntry& entry);

// Writes the upload's record, or the job's (entry, status and save name) as
// they are in the registries now.
void store_upload(ServiceState& state, const std::string& upload_id);
void store_job(ServiceState& state, const std::string& job_id);

// What the runner tells of a job, kept: the start and end times, and the
// record written. A job left waiting at shutdown stays "waiting" in the
// store.
void note_job_event(ServiceState& state, const std::string& job_id, JobEvent event);

// Takes a record out of the registries and the store.
void forget_upload(ServiceState& state, const std::string& upload_id);
void forget_job(ServiceState& state, const std::string& job_id);

// At start-up, before anything is served: reads the store back into the
// registries. Uploads whose file is gone, and complete jobs whose render is
// gone, are dropped. A job that was running when the program ended reads
// "error" with INTERRUPTED_MESSAGE and its partial files are removed. Jobs
// that were waiting are handed to the runner in their old order (dropped
// when their upload is gone). Failed and cancelled jobs are kept for
// keep_days days after they ended.
void restore_records(ServiceState& state);

}  // namespace qm
