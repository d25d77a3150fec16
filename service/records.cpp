/*
 * Turns uploads and jobs into JSON for the records store and back, and rebuilds the registries
 * from the store at start-up. While the service runs, the store functions read a record from the
 * registries by its identifier and write it whole, so a registry must be changed before its record
 * is stored. At start-up restore_records reads the uploads first, since a waiting job is planned
 * anew from its upload. It then settles each job by the state column of its row, and hands the
 * waiting ones to the runner last, when the registries and the order counter are ready.
 */
#include "service/records.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "effects/keyframes.h"
#include "service/jobs.h"
#include "service/retention.h"
#include "video/output_formats.h"

namespace qm {
namespace fs = std::filesystem;
using nlohmann::json;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// The member's value when it is of the wanted kind, else the fallback.
template <class T>
T member(const json& object, const char* name, T fallback) {
    // Numbers convert between kinds, so a stored 24 reads as 24.0 for a double. A null or a text
    // where a number is wanted throws inside get and gives the fallback, so one bad member never
    // costs the whole record.
    const auto it = object.find(name);
    if (it == object.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

// A null or a text counts as no time at all, unlike a fallback of 0, which would read as a job
// that ended in 1970.
std::optional<double> optional_time(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The member names are the ones colour_from_json reads, so a name changed here must change there
// too. The three decode errors become a plain array.
json colour_json(const SourceColour& c) {
    return {{"matrix", c.matrix},
            {"primaries", c.primaries},
            {"transfer", c.transfer},
            {"full_range", c.full_range},
            {"decoded_full_range", c.decoded_full_range},
            {"rgb", c.rgb},
            {"bit_depth", c.bit_depth},
            {"decode_error", {c.decode_error[0], c.decode_error[1], c.decode_error[2]}}};
}

SourceColour colour_from_json(const json& j) {
    // Starts from the defaults of SourceColour and replaces what the object holds, so a colour
    // that is missing or no object gives the defaults whole.
    SourceColour c;
    if (!j.is_object()) return c;
    c.matrix = member(j, "matrix", c.matrix);
    c.primaries = member(j, "primaries", c.primaries);
    c.transfer = member(j, "transfer", c.transfer);
    c.full_range = member(j, "full_range", c.full_range);
    c.decoded_full_range = member(j, "decoded_full_range", c.decoded_full_range);
    c.rgb = member(j, "rgb", c.rgb);
    c.bit_depth = member(j, "bit_depth", c.bit_depth);
    // The three errors are taken together or not at all: an array of two, or one with a text in
    // it, leaves the default for all three.
    const json error = member(j, "decode_error", json());
    if (error.is_array() && error.size() == 3 && error[0].is_number() && error[1].is_number() &&
        error[2].is_number())
        c.decode_error = {error[0].get<double>(), error[1].get<double>(), error[2].get<double>()};
    return c;
}

// Compares with what job_state_name gives, so the names stand in one place. Nothing for a name
// that matches no state; restore_records then drops the row.
std::optional<JobState> job_state_from_name(const std::string& name) {
    for (JobState state : {JobState::processing, JobState::complete, JobState::error, JobState::cancelled})
        if (job_state_name(state) == name) return state;
    return std::nullopt;
}

json job_json(const JobEntry& entry, const JobStatus& status, const std::string& save_name) {
    // The job's place in the line is not among the members: it lives in the order column of the
    // row, and job_entry_from_json takes it from there.
    json j = {{"upload_id", entry.upload_id},
              {"source_name", entry.source_name},
              {"format", entry.format},
              {"settings", entry.settings},
              {"input_path", entry.input_path},
              {"output_path", entry.output_path},
              {"colour", colour_json(entry.colour)},
              {"created", entry.created},
              {"save_name", save_name},
              {"status", job_state_name(status.status)},
              {"progress", status.progress},
              {"message", status.message}};
    // Times, path and size are written only when they are set, so that reading them back tells
    // "not yet" from a value of 0.
    if (entry.started) j["started"] = *entry.started;
    if (entry.finished) j["finished"] = *entry.finished;
    if (status.output_path) j["complete_path"] = *status.output_path;
    if (status.output_bytes) j["output_bytes"] = *status.output_bytes;
    return j;
}

JobEntry job_entry_from_json(const json& j, long long order) {
    JobEntry entry;
    entry.upload_id = member(j, "upload_id", std::string());
    entry.source_name = member(j, "source_name", std::string("video"));
    entry.format = member(j, "format", std::string(default_output_format().name));
    entry.settings = member(j, "settings", json::object());
    entry.input_path = member(j, "input_path", std::string());
    entry.output_path = member(j, "output_path", std::string());
    entry.colour = colour_from_json(member(j, "colour", json()));
    entry.order = order;
    entry.created = member(j, "created", 0.0);
    entry.started = optional_time(j, "started");
    entry.finished = optional_time(j, "finished");
    return entry;
}

// An empty path, as a record without one gives, is not there; an error while looking counts the
// same and throws nothing.
bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

// Removes every file of the output folder that the job made.
void remove_job_files(const ServiceState& state, const std::string& job_id) {
    // A folder that cannot be opened sets ec and the loop does not run; an error on the way ends
    // it.
    std::error_code ec;
    for (fs::directory_iterator it(state.config.output_folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (data_file_owner(it->path()) != job_id) continue;
        // Kept apart from ec, so that one file that cannot be removed does not end the walk over
        // the others.
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

// Registers a restored job with its record.
void register_job(ServiceState& state, const std::string& id, JobEntry entry,
                  const JobStatus& status, const json& record) {
    state.processing_status.put(id, status);
    // A record without a save name gets "boiled" and the extension of its output format. This
    // reads entry.output_path, so it must come before the entry is moved into its registry below.
    state.job_save_names.put(id, member(record, "save_name", std::string("boiled") +
                                                                format_of_file(entry.output_path).extension));
    state.job_entries.put(id, std::move(entry));
}

// The render a waiting job asked for, or what keeps it from running.
std::optional<PlannedJob> render_job_of(const ServiceState& state, const std::string& job_id,
                                        const JobEntry& entry, std::string& problem) {
    // Looks in the registry and not in the store, so the uploads must be restored before this is
    // called.
    const std::optional<UploadRecord> upload = state.uploaded_videos.get(entry.upload_id);
    if (!upload) {
        problem = "Error: the upload is gone";
        return std::nullopt;
    }
    // The plan itself is not stored; it is made again from the job's settings. An exception
    // becomes the problem text, so that one job that cannot be planned does not keep the service
    // from starting.
    try {
        std::optional<PlannedJob> planned = plan_job(state, entry.settings, *upload, job_id, problem);
        if (!planned) problem = "Error: " + problem;
        return planned;
    } catch (const std::exception& e) {
        problem = std::string("Error: ") + e.what();
        return std::nullopt;
    }
}

}  // namespace

// The identifier and the order are columns of the row and not members here.
json upload_record_json(const UploadRecord& record) {
    return {{"path", record.path},
            {"total_frames", record.total_frames},
            {"width", record.width},
            {"height", record.height},
            {"source_name", record.source_name},
            {"colour", colour_json(record.colour)},
            {"alpha", record.alpha},
            {"fps", record.fps},
            {"local", record.local}};
}

UploadRecord upload_record_from_json(const json& j) {
    UploadRecord record;
    // A record without a path gets an empty one, which restore_records treats as a file that is
    // gone.
    record.path = member(j, "path", std::string());
    record.total_frames = member(j, "total_frames", 0);
    record.width = member(j, "width", 0);
    record.height = member(j, "height", 0);
    record.source_name = member(j, "source_name", std::string("video"));
    record.colour = colour_from_json(member(j, "colour", json()));
    record.alpha = member(j, "alpha", false);
    record.fps = member(j, "fps", 0.0);
    record.local = member(j, "local", false);
    return record;
}

// The registries know one state, processing, for jobs in line and jobs under way; the start time
// tells them apart. Without one the job is "waiting" and runs again after a restart, with one it
// is "running" and reads as interrupted.
std::string stored_job_state(const JobStatus& status, const JobEntry& entry) {
    if (status.status == JobState::processing) return entry.started ? "running" : "waiting";
    return std::string(job_state_name(status.status));
}

void store_upload(ServiceState& state, const std::string& upload_id) {
    if (!state.records->on_disk()) return;
    const auto record = state.uploaded_videos.get(upload_id);
    if (!record) return;
    // Each write takes a new order: with next_order at 7 the upload is stored with 7 and the
    // counter moves to 8. Storing an upload again therefore moves it behind the others.
    state.records->put_upload(upload_id, state.next_order++, upload_record_json(*record));
}

void store_job(ServiceState& state, const std::string& job_id) {
    if (!state.records->on_disk()) return;
    const auto entry = state.job_entries.get(job_id);
    const auto status = state.processing_status.get(job_id);
    // A job that has been forgotten in the meantime lacks one of the two, and is not written back.
    if (!entry || !status) return;
    // Uses the order the entry already has, so a job keeps its place however often it is written.
    state.records->put_job(job_id, stored_job_state(*status, *entry), entry->order,
                           job_json(*entry, *status, state.job_save_names.get(job_id).value_or("")));
}

void note_job_event(ServiceState& state, const std::string& job_id, JobEvent event) {
    switch (event) {
        case JobEvent::queued:
            break;
        case JobEvent::started:
            // Must be set before store_job below, which writes "waiting" for a processing job
            // without a start time.
            state.job_entries.modify(job_id, [](JobEntry& entry) { entry.started = now_seconds(); });
            break;
        case JobEvent::ended:
            state.job_entries.modify(job_id, [](JobEntry& entry) { entry.finished = now_seconds(); });
            break;
        case JobEvent::left_waiting:
            return;  // stays waiting in the store, to run after a restart
    }
    store_job(state, job_id);
}

void forget_upload(ServiceState& state, const std::string& upload_id) {
    state.uploaded_videos.erase_if(upload_id, [](const UploadRecord&) { return true; });
    state.records->remove_upload(upload_id);
}

void forget_job(ServiceState& state, const std::string& job_id) {
    // The three registries share the job's identifier and are emptied together, so that no save
    // name or entry outlives its job.
    state.processing_status.erase_if(job_id, [](const JobStatus&) { return true; });
    state.job_save_names.erase_if(job_id, [](const std::string&) { return true; });
    state.job_entries.erase_if(job_id, [](const JobEntry&) { return true; });
    state.records->remove_job(job_id);
}

void restore_records(ServiceState& state) {
    RecordStore& store = *state.records;
    if (!store.on_disk()) return;
    // The highest order seen among uploads and jobs alike, rows that are then dropped included, as
    // both draw from one counter.
    long long last_order = 0;

    for (const RecordStore::Row& row : store.uploads()) {
        last_order = std::max(last_order, row.order);
        UploadRecord record = upload_record_from_json(row.record);
        if (!exists(record.path)) {
            store.remove_upload(row.id);
            continue;
        }
        state.uploaded_videos.put(row.id, std::move(record));
    }

    const double now = now_seconds();
    // With keep_days 7 this is 604800 seconds; with 0 it is 0, which the check on failed jobs
    // below takes as no limit.
    const double kept_seconds = state.config.keep_days * 86400.0;
    struct Waiting {
        std::string id;
        JobEntry entry;
        json record;
    };
    // Waiting jobs are only gathered in this loop and started after it, once next_order is set.
    std::vector<Waiting> waiting;
    for (const RecordStore::Row& row : store.jobs()) {
        last_order = std::max(last_order, row.order);
        JobEntry entry = job_entry_from_json(row.record, row.order);
        const std::string id = row.id;
        if (row.state == "waiting") {
            if (!exists(entry.input_path)) {
                store.remove_job(id);
                continue;
            }
            waiting.push_back({id, std::move(entry), row.record});
        } else if (row.state == "running") {
            // Its partial files are of no use; the record says what happened.
            remove_job_files(state, id);
            // The moment of the restart stands for the end, which is not known, so the days of
            // keeping count from now.
            entry.finished = now;
            register_job(state, id, std::move(entry),
                         JobStatus{JobState::error, 0, INTERRUPTED_MESSAGE, std::nullopt}, row.record);
            // Rewrites the row as "error"; left as "running" it would be taken as interrupted
            // again at the next start, with a new end time.
            store_job(state, id);
        } else if (row.state == "complete") {
            // A record without a path of its own for the finished render falls back on the path
            // the job was to write.
            const std::string path = member(row.record, "complete_path", entry.output_path);
            if (!exists(path)) {
                store.remove_job(id);
                continue;
            }
            JobStatus done{JobState::complete, 100, member(row.record, "message", std::string("Complete!")),
                           path};
            if (row.record.contains("output_bytes")) done.output_bytes = member(row.record, "output_bytes", 0LL);
            register_job(state, id, std::move(entry), done, row.record);
        } else if (const auto failed = job_state_from_name(row.state);
                   failed && (*failed == JobState::error || *failed == JobState::cancelled)) {
            // A job without an end time has no age to measure and stays.
            if (kept_seconds > 0 && entry.finished && now - *entry.finished > kept_seconds) {
                store.remove_job(id);
                continue;
            }
            register_job(state, id, std::move(entry),
                         JobStatus{*failed, member(row.record, "progress", 0LL),
                                   member(row.record, "message", std::string()), std::nullopt},
                         row.record);
        } else {
            store.remove_job(id);  // of no state this program knows
        }
    }
    // With 41 as the highest stored order the next record gets 42, behind all that were restored.
    state.next_order = last_order + 1;

    // The line forms again as it stood.
    for (const auto& [id, entry, record] : waiting) {
        std::string problem;
        const std::optional<PlannedJob> job = render_job_of(state, id, entry, problem);
        // Registered before it is started, and even when it has no plan: fail needs the entry in
        // the registry to set its end time and to store it.
        register_job(state, id, entry, queued_record(0), record);
        // Ends the job as an error in the registries first and then stores it, so that it is not
        // tried again at the next start.
        const auto fail = [&](const std::string& message) {
            state.processing_status.put(id, JobStatus{JobState::error, 0, message, std::nullopt});
            state.job_entries.modify(id, [&](JobEntry& ended) { ended.finished = now; });
            store_job(state, id);
        };
        if (!job) {
            fail(problem);
            continue;
        }
        try {
            state.jobs->start(id, job->job, job->options);
        } catch (const JobRunner::QueueFull& e) {
            fail(std::string("Error: ") + e.what());
        } catch (const std::exception& e) {
            // The runner's record says why when it could not start a thread.
            if (const auto record = state.processing_status.get(id); record && record->status == JobState::processing)
                fail(std::string("Error: ") + e.what());
        }
    }
}

}  // namespace qm
