// POST /process and GET /status/<job_id>.
#include "service/jobs.h"

#include <memory>
#include <string>
#include <thread>

#include "effects/keyframes.h"
#include "effects/settings.h"
#include "service/http.h"
#include "service/job_runner.h"
#include "service/names.h"
#include "service/routes.h"
#include "system/disk.h"
#include "system/ids.h"
#include "video/export_options.h"
#include "video/flatten.h"
#include "video/output_formats.h"

namespace qm {

nlohmann::json status_json(const JobStatus& record) {
    nlohmann::json j = {{"status", job_state_name(record.status)},
                        {"progress", record.progress},
                        {"message", record.message}};
    if (record.output_path) j["output_path"] = *record.output_path;
    if (record.output_bytes) j["output_bytes"] = *record.output_bytes;
    return j;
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
    if (auto id = requested_upload_id(body)) held.emplace(state.files_in_use.hold(std::move(*id)));
    const std::optional<UploadRecord> upload = requested_upload(state, body);
    if (!upload && body.is_object()) {
        http::reply_json(res, 404, {{"error", "Video not found"}});
        return;
    }
    if (!body.is_object()) throw ParamError("the request body is not a JSON object");

    // Quality, size, rate, range and target.
    ExportRequest exported;
    if (std::string problem = read_export_json(body, exported); !problem.empty()) {
        http::reply_json(res, 400, {{"error", problem}});
        return;
    }
    if (exported.range && exported.range->first >= upload->total_frames) {
        http::reply_json(res, 400, {{"error", "range: frame " + std::to_string(exported.range->first) +
                                                  " is past the clip's " +
                                                  std::to_string(upload->total_frames) + " frames"}});
        return;
    }

    // The output format: MP4 unless named or set by the target; the others
    // need the encoder.
    const OutputFormat* format = &default_output_format();
    if (const ExportTarget* target = exported.options.target) {
        format = find_output_format(target->format);
        auto it = body.find("format");
        if (it != body.end() && !(it->is_string() && it->get_ref<const std::string&>() == target->format)) {
            http::reply_json(res, 400, {{"error", std::string("The ") + target->name + " target makes " +
                                                      target->format + " files, not " + it->dump()}});
            return;
        }
        if (!state.config.ffmpeg_path) {
            http::reply_json(res, 400, {{"error", std::string("The ") + target->name +
                                                      " target needs ffmpeg, which was not found"}});
            return;
        }
    } else if (auto it = body.find("format"); it != body.end()) {
        format = it->is_string() ? find_output_format(it->get_ref<const std::string&>()) : nullptr;
        if (!format) {
            std::string names;
            for (const OutputFormat& known : output_formats())
                names += std::string(names.empty() ? "" : ", ") + known.name;
            http::reply_json(res, 400, {{"error", "Unknown format " + it->dump() + " (known: " +
                                                      names + ")"}});
            return;
        }
        if (format != &default_output_format() && !state.config.ffmpeg_path) {
            http::reply_json(res, 400, {{"error", std::string("The ") + format->name +
                                                      " format needs ffmpeg, which was not found"}});
            return;
        }
    }

    // What a source with alpha is laid over in a format without it.
    cv::Vec3b background{0, 0, 0};
    if (auto it = body.find("background"); it != body.end()) {
        const std::optional<cv::Vec3b> colour =
            it->is_string() ? parse_background(it->get_ref<const std::string&>()) : std::nullopt;
        if (!colour) {
            http::reply_json(res, 400, {{"error", "Invalid background " + it->dump() + " (a colour #rrggbb)"}});
            return;
        }
        background = *colour;
    }

    // Plain values that do not parse fail the request (500); keys that
    // cannot be taken are answered with what is wrong with them.
    AnimatedParams settings;
    try {
        settings = animated_params_from_json(body);
    } catch (const KeyError& e) {
        http::reply_json(res, 400, {{"error", e.what()}});
        return;
    }

    const std::string job_id = new_uuid();
    RenderJob job;
    job.input_path = upload->path;
    job.output_path =
        (state.config.output_folder / (job_id + "_lineboil" + format->extension)).string();
    job.params = std::move(settings);
    job.encoder = state.config.ffmpeg_path;
    job.format = format;
    job.colour = upload->colour;
    job.export_options = exported.options;
    RenderOptions options;
    if (exported.range) {
        options.first_frame = exported.range->first;
        options.end_frame = exported.range->second;
    }
    job.alpha = upload->alpha;
    job.frame_pattern = sanitize_name(upload->source_name) + "_boiled_%05d.png";
    job.background = background;

    state.job_save_names.put(job_id, sanitize_name(upload->source_name) + "_boiled" + format->extension);
    try {
        state.jobs->start(job_id, job, options);
    } catch (const JobRunner::QueueFull& e) {
        // Nothing of the refused job stays.
        state.job_save_names.erase_if(job_id, [](const std::string&) { return true; });
        res.set_header("Retry-After", std::to_string(QUEUE_RETRY_AFTER_SECONDS));
        http::reply_json(res, 503, {{"error", e.what()}});
        return;
    }
    mark_used(upload->path);
    http::reply_json(res, 200, {{"job_id", job_id}});
}

void cancel(State& state, const Request& req, Response& res) {
    const std::string job_id = req.matches[1];
    const JobRunner::CancelResult result = state.jobs->cancel(job_id);
    switch (result.outcome) {
        case JobRunner::Cancel::cancelled:
            http::reply_json(res, 200, status_json(*result.record));
            return;
        case JobRunner::Cancel::unknown:
            http::reply_json(res, 404, {{"error", "Job not found"}});
            return;
        case JobRunner::Cancel::finished:
            http::reply_json(res, 409, {{"error", "The job has already ended"},
                                        {"status", job_state_name(result.record->status)}});
            return;
    }
}

void status(State& state, const Request& req, Response& res) {
    const std::string job_id = req.matches[1];
    if (auto record = state.processing_status.get(job_id)) {
        http::reply_json(res, 200, status_json(*record));
        return;
    }
    http::reply_json(res, 200, {{"status", "error"}, {"message", "Job not found"}, {"progress", 0}});
}

}  // namespace routes
}  // namespace qm
