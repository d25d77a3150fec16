// POST /process, GET /status/<job_id>, POST /cancel/<job_id> and GET /jobs.
#include "service/jobs.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "effects/keyframes.h"
#include "effects/settings.h"
#include "service/http.h"
#include "service/job_runner.h"
#include "service/names.h"
#include "service/records.h"
#include "service/routes.h"
#include "system/disk.h"
#include "system/ids.h"
#include "video/export_options.h"
#include "video/flatten.h"
#include "video/output_formats.h"

namespace qm {

// Turns a /process body into a render for the runner and answers what has become of each job. The
// process route holds the upload, has plan_job check the body and build the job, stores the job's
// entry and save name under a new id, and only then starts it. Cancelling goes through the runner,
// while the list and status routes only read the shared registries. Those three routes shape a
// job's record with the same function, so a client sees the same members from each.
nlohmann::json status_json(const JobStatus& record) {
    nlohmann::json j = {{"status", job_state_name(record.status)},
                        {"progress", record.progress},
                        {"message", record.message}};
    if (record.output_path) j["output_path"] = *record.output_path;
    if (record.output_bytes) j["output_bytes"] = *record.output_bytes;
    return j;
}

std::optional<PlannedJob> plan_job(const ServiceState& state, const nlohmann::json& body,
                                   const UploadRecord& upload, const std::string& job_id,
                                   std::string& refusal) {
    // Quality, size, rate, range and target.
    ExportRequest exported;
    // The checks run one after another and the first problem ends them, so `refusal` names a
    // single fault. Each return without a plan sets it first.
    if (std::string problem = read_export_json(body, exported); !problem.empty()) {
        refusal = problem;
        return std::nullopt;
    }
    // Frames count from 0: for a clip of 100 frames a range may start at 99, but a start of 100 is
    // refused.
    if (exported.range && exported.range->first >= upload.total_frames) {
        refusal = "range: frame " + std::to_string(exported.range->first) + " is past the clip's " +
                  std::to_string(upload.total_frames) + " frames";
        return std::nullopt;
    }

    // The output format: MP4 unless named or set by the target; the others
    // need the encoder.
    const OutputFormat* format = &default_output_format();
    if (const ExportTarget* target = exported.options.target) {
        format = find_output_format(target->format);
        auto it = body.find("format");
        // A target fixes the format, so a "format" beside it is accepted only as the very same
        // string; another name, a number or null is refused.
        if (it != body.end() && !(it->is_string() && it->get_ref<const std::string&>() == target->format)) {
            refusal = std::string("The ") + target->name + " target makes " + target->format +
                      " files, not " + it->dump();
            return std::nullopt;
        }
        // A target needs the encoder even when its format is the default one, unlike a format
        // named without a target.
        if (!state.config.ffmpeg_path) {
            refusal = std::string("The ") + target->name + " target needs ffmpeg, which was not found";
            return std::nullopt;
        }
    } else if (auto it = body.find("format"); it != body.end()) {
        // A value that is not a string becomes null here and so gets the same answer as an unknown
        // name.
        format = it->is_string() ? find_output_format(it->get_ref<const std::string&>()) : nullptr;
        if (!format) {
            std::string names;
            for (const OutputFormat& known : output_formats())
                names += std::string(names.empty() ? "" : ", ") + known.name;
            refusal = "Unknown format " + it->dump() + " (known: " + names + ")";
            return std::nullopt;
        }
        // Formats are compared by address, not by name: the default one is the only format taken
        // without ffmpeg.
        if (format != &default_output_format() && !state.config.ffmpeg_path) {
            refusal = std::string("The ") + format->name + " format needs ffmpeg, which was not found";
            return std::nullopt;
        }
    }

    // What a source with alpha is laid over in a format without it.
    cv::Vec3b background{0, 0, 0};
    if (auto it = body.find("background"); it != body.end()) {
        const std::optional<cv::Vec3b> colour =
            it->is_string() ? parse_background(it->get_ref<const std::string&>()) : std::nullopt;
        if (!colour) {
            refusal = "Invalid background " + it->dump() + " (a colour #rrggbb)";
            return std::nullopt;
        }
        background = *colour;
    }

    // Plain values that do not parse fail the request (500); keys that
    // cannot be taken are answered with what is wrong with them.
    AnimatedParams settings;
    // Only KeyError becomes a refusal; other exceptions leave plan_job. In process that happens
    // before anything is stored for the job, so there is nothing to undo.
    try {
        settings = animated_params_from_json(body);
    } catch (const KeyError& e) {
        refusal = e.what();
        return std::nullopt;
    }

    PlannedJob planned;
    RenderJob& job = planned.job;
    job.input_path = upload.path;
    // The job id keeps apart the outputs of several renders of one upload: id "ab12" with
    // extension ".mp4" gives "ab12_lineboil.mp4".
    job.output_path =
        (state.config.output_folder / (job_id + "_lineboil" + format->extension)).string();
    job.params = std::move(settings);
    job.encoder = state.config.ffmpeg_path;
    job.format = format;
    job.colour = upload.colour;
    job.export_options = exported.options;
    RenderOptions& options = planned.options;
    // Without a range the options keep their own defaults for the first and end frame.
    if (exported.range) {
        options.first_frame = exported.range->first;
        options.end_frame = exported.range->second;
    }
    job.alpha = upload.alpha;
    // sanitize_name lets no "%" through, so "%05d" stays the only conversion in the pattern. A
    // source "my clip" gives "my-clip_boiled_00007.png" for number 7.
    job.frame_pattern = sanitize_name(upload.source_name) + "_boiled_%05d.png";
    job.background = background;
    planned.format = format;
    return planned;
}

namespace routes {
namespace {

// Seconds after which a client refused for a full render queue may try
// again: about the time in which a place in the line comes free.
constexpr int QUEUE_RETRY_AFTER_SECONDS = 30;

// The body's upload_id, if it has one.
std::optional<std::string> requested_upload_id(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("upload_id");
    // An upload_id that is not a string counts as missing, so process answers it with 404 like an
    // unknown one.
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The upload named by the body's upload_id, if there is one.
std::optional<UploadRecord> requested_upload(const State& state, const nlohmann::json& body) {
    const std::optional<std::string> id = requested_upload_id(body);
    if (!id) return std::nullopt;
    return state.uploaded_videos.get(*id);
}

}  // namespace

void process(State& state, const Request& req, Response& res) {
    const nlohmann::json body = http::read_json_body(req);  // 415, 400

    // The upload is held until the job has it (unused files are not
    // removed under it) and looked up only then. A missing upload is
    // answered before any setting is looked at.
    std::optional<FilesInUse::Hold> held;
    // The hold is a local of the whole function, so it lasts until the job has been started or
    // refused, and is released on every way out, exceptions included.
    if (auto id = requested_upload_id(body)) held.emplace(state.files_in_use.hold(std::move(*id)));
    const std::optional<UploadRecord> upload = requested_upload(state, body);
    if (!upload && body.is_object()) {
        http::reply_json(res, 404, {{"error", "Video not found"}});
        return;
    }
    // Past this line the body is an object and the upload was found, which is what makes the
    // dereferences of `upload` and of the requested id below valid.
    if (!body.is_object()) throw ParamError("the request body is not a JSON object");

    const std::string job_id = new_uuid();
    std::string refusal;
    std::optional<PlannedJob> planned = plan_job(state, body, *upload, job_id, refusal);
    if (!planned) {
        http::reply_json(res, 400, {{"error", refusal}});
        return;
    }
    const RenderJob& job = planned->job;
    const OutputFormat* format = planned->format;

    JobEntry entry;
    entry.upload_id = *requested_upload_id(body);
    entry.source_name = upload->source_name;
    entry.format = format->name;
    // The settings are the body as sent, less the upload_id, which the entry holds in a member of
    // its own.
    entry.settings = body;
    entry.settings.erase("upload_id");
    entry.input_path = job.input_path;
    entry.output_path = job.output_path;
    entry.colour = job.colour;
    entry.order = state.next_order++;
    entry.created = now_seconds();
    // The entry and save name go in before the start, because the job may be running, and its
    // record readable, before start returns.
    state.job_entries.put(job_id, std::move(entry));
    state.job_save_names.put(job_id, sanitize_name(upload->source_name) + "_boiled" + format->extension);
    try {
        state.jobs->start(job_id, job, planned->options);
    } catch (const JobRunner::QueueFull& e) {
        // Nothing of the refused job stays.
        state.job_save_names.erase_if(job_id, [](const std::string&) { return true; });
        state.job_entries.erase_if(job_id, [](const JobEntry&) { return true; });
        res.set_header("Retry-After", std::to_string(QUEUE_RETRY_AFTER_SECONDS));
        http::reply_json(res, 503, {{"error", e.what()}});
        return;
    }
    // Reached only once the runner has taken the job; a refused one does not mark the upload as
    // used.
    mark_used(upload->path);
    http::reply_json(res, 200, {{"job_id", job_id}});
}

void cancel(State& state, const Request& req, Response& res) {
    const std::string job_id = req.matches[1];
    // For a running job this blocks the request until the render has stopped, so the reply
    // describes a job that no longer touches its files.
    const JobRunner::CancelResult result = state.jobs->cancel(job_id);
    switch (result.outcome) {
        case JobRunner::Cancel::cancelled:
            http::reply_json(res, 200, status_json(*result.record));
            return;
        case JobRunner::Cancel::unknown:
            http::reply_json(res, 404, {{"error", "Job not found"}});
            return;
        case JobRunner::Cancel::finished:
            // The status in the reply tells the client how the job ended, since it may have
            // completed just before the cancel arrived.
            http::reply_json(res, 409, {{"error", "The job has already ended"},
                                        {"status", job_state_name(result.record->status)}});
            return;
    }
}

namespace {

// An ISO 8601 UTC text of a Unix time, to the second: 2027-01-02T21:30:00Z.
std::string utc_text(double seconds) {
    // The cast drops the fraction: 1.9 becomes 1, written as 1970-01-01T00:00:01Z.
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // gmtime_r fills the caller's own struct; gmtime would share one buffer between requests
    // answered at once.
    gmtime_r(&whole, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

void job_list(State& state, const Request&, Response& res) {
    std::vector<std::pair<std::string, JobEntry>> entries = state.job_entries.entries();
    // Sorted by the counter process hands out, not by creation time, so a clock that is set back
    // does not reorder the list.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.second.order > b.second.order; });
    // The cut comes before the records are looked up, so an entry skipped below still takes a
    // place: with 2 of the newest 50 lacking a record, 48 are listed.
    if (entries.size() > JOBS_LISTED) entries.resize(JOBS_LISTED);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [job_id, entry] : entries) {
        const std::optional<JobStatus> record = state.processing_status.get(job_id);
        // An entry can briefly have no record, as process stores it before starting the job.
        if (!record) continue;
        nlohmann::json item = status_json(*record);
        item["job_id"] = job_id;
        item["source_name"] = entry.source_name;
        item["format"] = entry.format;
        item["created_at"] = utc_text(entry.created);
        if (entry.started) item["started_at"] = utc_text(*entry.started);
        if (entry.finished) item["finished_at"] = utc_text(*entry.finished);
        // A record with an output but no size has the file measured now. The error_code form does
        // not throw, so a file that is gone just leaves output_bytes out.
        if (record->output_path && !record->output_bytes) {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(*record->output_path, ec);
            if (!ec) item["output_bytes"] = bytes;
        }
        list.push_back(std::move(item));
    }
    http::reply_json(res, 200, {{"jobs", std::move(list)}});
}

void status(State& state, const Request& req, Response& res) {
    const std::string job_id = req.matches[1];
    if (auto record = state.processing_status.get(job_id)) {
        http::reply_json(res, 200, status_json(*record));
        return;
    }
    // An unknown job is answered with 200 and status "error", not the 404 that cancel gives, so a
    // client must read the status member rather than the HTTP code.
    http::reply_json(res, 200, {{"status", "error"}, {"message", "Job not found"}, {"progress", 0}});
}

}  // namespace routes
}  // namespace qm
