#include "video/render_job.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <filesystem>

#include <opencv2/videoio.hpp>

#include "effects/boil_map_cache.h"
#include "effects/chain.h"
#include "effects/integer_math.h"
#include "system/child_process.h"
#include "system/disk.h"
#include "system/files.h"
#include "system/processors.h"
#include "system/zip_archive.h"
#include "video/clip_reader.h"
#include "video/colour.h"
#include "video/encoder.h"
#include "video/flatten.h"
#include "video/frame_seek.h"
#include "video/video_backend.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// The frame count as a 64-bit integer, truncated toward zero; some streams
// report counts far outside the int range (raw H.264 gives about -1.9e14).
long long truncated_count(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return LLONG_MAX;
    if (value <= -9.2e18) return LLONG_MIN;
    return static_cast<long long>(value);
}

// One chain thread per processor, at most four, and no more than the frame
// size allows: each thread holds about a dozen frame-sized buffers at once
// (its frames in flight and the chain's working images, about 75 MB at
// 1080p), and all of them together stay within about 100 MB. Each thread
// spreads every frame's rows over the processors itself, and the encoder
// runs beside them, so one thread at 1080p keeps the processors busy.
int default_workers(int width, int height) {
    constexpr double budget = 100.0 * 1024 * 1024;
    const double per_worker = 12.0 * 3 * std::max(width, 1) * std::max(height, 1);
    const int by_memory = static_cast<int>(std::clamp(budget / per_worker, 1.0, 4.0));
    const int processors = static_cast<int>(std::clamp(usable_processors(), 1u, 4u));
    return std::min(processors, by_memory);
}

// Decoding, the frame chain and writing overlap: one reader thread decodes,
// `workers` threads run the chain, and the job's own thread takes the results
// in decode order. At most `capacity` frames (two more than the workers) are
// between decoder and writer at any time, so memory stays bounded however
// fast the decoder runs.
//
// A failure belongs to the frame it happened on: next() rethrows it when the
// writer reaches that frame, after every earlier frame was handed out, just
// as if the frames were processed one at a time.
class FramePipeline {
public:
    // Frames are numbered from first_index (the chain's frame index) and read
    // until end_index or the end of the stream.
    FramePipeline(ClipReader& reader, const AnimatedParams& params, BoilMapCache& maps,
                  const FrameRate& rate, int h, int w, int workers, long long first_index,
                  long long end_index)
        : reader_(reader),
          params_(params),
          maps_(maps),
          rate_(rate),
          h_(h),
          w_(w),
          capacity_(workers + 2),
          end_index_(end_index),
          next_index_(first_index),
          frames_read_(first_index) {
        try {
            threads_.emplace_back([this] { read_frames(); });
            for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { run_chain(); });
        } catch (...) {
            shut_down();
            throw;
        }
    }

    ~FramePipeline() { shut_down(); }

    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The next processed frame in decode order; false at the end of the
    // stream. Rethrows the failure of that frame (or of reading it).
    bool next(cv::Mat& frame) {
        Outcome outcome;
        {
            std::unique_lock lock(mutex_);
            writer_wait_.wait(lock, [&] {
                return done_.count(next_index_) || (reading_done_ && next_index_ >= frames_read_);
            });
            auto it = done_.find(next_index_);
            if (it == done_.end()) {
                if (read_failure_) std::rethrow_exception(read_failure_);
                return false;
            }
            outcome = std::move(it->second);
            done_.erase(it);
            --in_flight_;
            ++next_index_;
        }
        reader_wait_.notify_one();
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        frame = std::move(outcome.frame);
        return true;
    }

private:
    struct Outcome {
        cv::Mat frame;
        std::exception_ptr failure;
    };

    void read_frames() {
        long long index = next_index_;
        std::exception_ptr failure;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                reader_wait_.wait(lock, [&] { return stopping_ || in_flight_ < capacity_; });
                if (stopping_ || index >= end_index_) break;
                ++in_flight_;
            }
            cv::Mat frame;
            bool ok = false;
            try {
                ok = reader_.read(frame) && !frame.empty();
            } catch (...) {
                failure = std::current_exception();
            }
            if (!ok) {
                std::lock_guard lock(mutex_);
                --in_flight_;
                break;
            }
            {
                std::lock_guard lock(mutex_);
                decoded_.emplace_back(index++, std::move(frame));
            }
            chain_wait_.notify_one();
        }
        try {
            reader_.release();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            reading_done_ = true;
            frames_read_ = index;
            read_failure_ = failure;
        }
        chain_wait_.notify_all();
        writer_wait_.notify_all();
    }

    void run_chain() {
        for (;;) {
            std::pair<long long, cv::Mat> item;
            {
                std::unique_lock lock(mutex_);
                chain_wait_.wait(lock, [&] { return stopping_ || !decoded_.empty() || reading_done_; });
                if (stopping_ || decoded_.empty()) return;
                item = std::move(decoded_.front());
                decoded_.pop_front();
            }
            Outcome outcome;
            try {
                // The frame's own values; its boil maps made once for every
                // frame that shares its size and boil settings.
                const int index = static_cast<int>(item.first);
                const EffectParams params = params_.at(item.first, h_);
                outcome.frame = apply_frame_effects(item.second, index, params,
                                                    *maps_.variation(h_, w_, params, index, rate_),
                                                    h_, w_);
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            item.second.release();
            {
                std::lock_guard lock(mutex_);
                done_.emplace(item.first, std::move(outcome));
            }
            writer_wait_.notify_all();
        }
    }

    void shut_down() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        reader_wait_.notify_all();
        chain_wait_.notify_all();
        writer_wait_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

    ClipReader& reader_;
    const AnimatedParams& params_;
    BoilMapCache& maps_;
    const FrameRate rate_;
    const int h_;
    const int w_;
    const long long capacity_;
    const long long end_index_;

    std::mutex mutex_;
    std::condition_variable reader_wait_;  // a free place, or stopping
    std::condition_variable chain_wait_;   // a decoded frame, the end, or stopping
    std::condition_variable writer_wait_;  // a processed frame or the end
    std::deque<std::pair<long long, cv::Mat>> decoded_;
    std::map<long long, Outcome> done_;
    long long in_flight_ = 0;  // frames taken by the reader and not yet handed out
    long long next_index_;
    long long frames_read_;
    bool reading_done_ = false;
    bool stopping_ = false;
    std::exception_ptr read_failure_;

    std::vector<std::thread> threads_;
};

// The job's side of its record: every record goes to the sink, and the job
// keeps the last one for the message-only change before the final encode.
class JobRecords {
public:
    explicit JobRecords(const RecordSink& sink) : sink_(sink), last_(starting_record()) {}

    // False when the sink refused the record (the job was cancelled).
    bool replace(JobStatus record) {
        last_ = std::move(record);
        return !sink_ || sink_(last_);
    }

    void set_message(const std::string& message) {
        last_.message = message;
        if (sink_) sink_(last_);
    }

private:
    const RecordSink& sink_;
    JobStatus last_;
};

JobStatus processing_record(long long done, long long total) {
    JobStatus record;
    record.status = JobState::processing;
    record.progress = job_progress(done, total);
    record.message = "Frame " + std::to_string(done) + "/" + std::to_string(total);
    return record;
}

// The job was stopped: it ends where it stands, without a record of its own.
struct Stopped {};

// The encoder could not be started, or ended before it had taken every
// frame or with a failure.
struct EncoderFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The clip being rendered, opened with its container's figures.
struct Clip {
    ClipReader reader;
    double fps = 0;
    int width = 0;
    int height = 0;
    long long total = 0;  // as the container reports it; only for the records

    // False when the clip cannot be opened. The reader stands at the first
    // frame: moved there directly where the container's frame times show
    // that exact, else by decoding and dropping the frames before it.
    bool open(const std::string& path, long long first_frame, std::stop_token stop,
              bool with_alpha = false) {
        reader.open(path);
        if (!reader.isOpened()) return false;
        fps = reader.get(cv::CAP_PROP_FPS);
        width = saturating_trunc_int(reader.get(cv::CAP_PROP_FRAME_WIDTH));
        height = saturating_trunc_int(reader.get(cv::CAP_PROP_FRAME_HEIGHT));
        total = truncated_count(reader.get(cv::CAP_PROP_FRAME_COUNT));
        if (with_alpha) return open_alpha(path, first_frame, stop);
        if (first_frame <= 0) return true;
        if (seek_to_frame(reader.capture, path, first_frame, stop)) return true;
        if (stop.stop_requested()) throw Stopped{};
        reader.release();
        reader.open(path);
        if (!reader.isOpened()) return false;
        for (long long i = 0; i < first_frame && !stop.stop_requested(); ++i)
            if (!reader.grab()) break;
        if (stop.stop_requested()) throw Stopped{};
        return true;
    }

    // The frames come from the alpha decoder (OpenCV's capture only tells
    // the figures), moved to the first frame where the frame times allow,
    // else by decoding and dropping the frames before it.
    bool open_alpha(const std::string& path, long long first_frame, std::stop_token stop) {
        reader.capture.release();
        reader.alpha = FrameDecoder::open_alpha(path, 0);
        if (!reader.alpha) throw std::runtime_error("cannot decode the alpha of " + path);
        if (first_frame <= 0) return true;
        if (first_frame < INT_MAX) {
            const std::optional<FrameTimes> times = read_frame_times(path, first_frame + 1, stop);
            if (times && times->steady_through(first_frame) &&
                reader.alpha->move_to(static_cast<int>(first_frame), *times))
                return true;
        }
        if (stop.stop_requested()) throw Stopped{};
        reader.alpha = FrameDecoder::open_alpha(path, 0);
        if (!reader.alpha) throw std::runtime_error("cannot decode the alpha of " + path);
        for (long long i = 0; i < first_frame && !stop.stop_requested(); ++i)
            if (!reader.alpha->grab()) break;
        if (stop.stop_requested()) throw Stopped{};
        return true;
    }
};

// The frame rate as the encoder's input option takes it: the exact rational
// of the common NTSC rates, else the double's shortest exact text.
std::string rate_text(double fps) {
    for (int base : {24, 30, 60, 120}) {
        const double ntsc = base * 1000.0 / 1001.0;
        if (std::fabs(fps - ntsc) < 1e-9) return std::to_string(base * 1000) + "/1001";
    }
    return shortest_number_text(fps);
}

// Runs every frame through the chain and hands the results to write in
// order, storing one record per frame. write returns false to end early.
// Returns the frames handed out.
template <class Write>
long long run_frames(Clip& clip, const AnimatedParams& params, const RenderOptions& options,
                     JobRecords& records, Write&& write) {
    const int workers = options.workers > 0 ? options.workers : default_workers(clip.width, clip.height);
    // The maps of the frames being worked on: the workers' frames may span
    // that many boil settings when those change from frame to frame.
    BoilMapCache boil_maps(static_cast<std::size_t>(workers) + 2);
    const long long end = options.end_frame.value_or(LLONG_MAX);
    long long written = 0;
    {
        // The rate the clip reports numbers its frames for the boil's
        // drawings per second (a clip that reports none plays at the
        // encoder's 24 fps).
        FramePipeline pipeline(clip.reader, params, boil_maps, frame_rate_from_fps(clip.fps),
                               clip.height, clip.width, workers, options.first_frame, end);
        cv::Mat frame;
        while (!options.stop.stop_requested() && pipeline.next(frame)) {
            if (!write(frame)) break;
            frame.release();
            ++written;
            records.replace(processing_record(written, clip.total));
        }
    }  // joins the pipeline's threads; the reader is released by then
    clip.reader.release();
    if (options.stop.stop_requested()) throw Stopped{};
    return written;
}

// Runs a child to its end; killed when the job is stopped. A child that
// failed for lack of room where it writes (its error text says so) throws
// NoSpaceError naming the folder.
int run_child_unless_stopped(ChildCommand command, std::stop_token stop, const fs::path& folder) {
    ChildErrors errors;
    command.errors_fd = errors.child_end();
    const pid_t pid = start_child(command);
    errors.child_started();
    std::optional<int> status = wait_child_unless_stopped(pid, stop);
    if (!status) throw Stopped{};
    if (*status != 0 && reports_no_space(errors.text())) throw NoSpaceError(folder);
    return *status;
}

// An encoder run: args after the common options. With threads, its filters
// run on that many threads (a global option, so it may stand first).
ChildCommand encoder_command(const std::optional<std::string>& encoder,
                             std::vector<std::string> args, int threads = 0) {
    ChildCommand command;
    command.program = encoder.value_or("ffmpeg");
    command.search_path = !encoder;
    command.output = ChildOutput::Discard;
    command.args = {"-y", "-loglevel", "error"};
    if (threads > 0)
        command.args.insert(command.args.end(), {"-filter_threads", std::to_string(threads)});
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

// The option that bounds the codec of the input or output it stands before
// (libx264, libvpx-vp9, prores_ks and ffv1 all take it), or nothing.
std::vector<std::string> thread_args(int threads) {
    if (threads <= 0) return {};
    return {"-threads", std::to_string(threads)};
}

// args with the codec thread option before each "-i" and before the output,
// the last argument.
std::vector<std::string> with_threads(const std::vector<std::string>& args, int threads) {
    if (threads <= 0 || args.empty()) return args;
    const std::vector<std::string> bound = thread_args(threads);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-i" || i + 1 == args.size())
            out.insert(out.end(), bound.begin(), bound.end());
        out.push_back(args[i]);
    }
    return out;
}

// The folder of the job's files, in full (messages name it).
fs::path folder_of(const std::string& output_path) {
    std::error_code ec;
    return fs::absolute(output_path, ec).parent_path();
}

// The files of one job beside its output, all removed when it is stopped.
struct JobFiles {
    std::string output;
    std::string streamed;  // the encoded frames before the audio or the palette is added
    std::string with_audio;  // the streamed video with the source's audio
    std::string palette;
    std::string final_encode;  // of the intermediate path
    fs::path frames;  // an image sequence's frames, before they are gathered
    fs::path folder;  // where they all are

    explicit JobFiles(const std::string& output_path, const OutputFormat& format,
                      const std::string& frame_pattern = "frame_%05d.png")
        : output(output_path), final_encode(final_encode_path(output_path)) {
        folder = folder_of(output_path);
        const std::string stem = fs::path(output_path).replace_extension().string();
        streamed = stem + (format.palette ? "_frames.mkv" : "_video" + std::string(format.extension));
        with_audio = stem + "_final" + format.extension;
        palette = stem + "_palette.png";
        if (format.image_sequence) {
            frames = stem + "_frames";
            streamed = (frames / frame_pattern).string();
        }
    }

    void remove_temporary() const {
        std::error_code ignored;
        for (const std::string* path : {&streamed, &with_audio, &palette}) fs::remove(*path, ignored);
        if (!frames.empty()) fs::remove_all(frames, ignored);
    }
    void remove_all() const {
        remove_temporary();
        std::error_code ignored;
        for (const std::string* path : {&output, &final_encode}) fs::remove_all(*path, ignored);
    }
};

// The path without a streaming encoder: the frames into an "mp4v"
// intermediate at the output path, then the final encode of that file.
// Returns false when the clip cannot be opened.
bool render_through_intermediate(const RenderJob& job, const RenderOptions& options,
                                 JobRecords& records) {
    Clip clip;
    if (!clip.open(job.input_path, options.first_frame, options.stop, job.alpha)) return false;
    cv::VideoWriter writer;
    writer.open(job.output_path, VIDEO_BACKEND, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                clip.fps, cv::Size(clip.width, clip.height), true);
    // The writer does not report failed writes: a file that it could not
    // make, or that does not open, on a full disk ran out of room.
    const fs::path folder = folder_of(job.output_path);
    if (!writer.isOpened() && nearly_full(folder)) throw NoSpaceError(folder);
    if (!writer.isOpened())
        throw std::runtime_error("cannot write the video file " + job.output_path + " (" +
                                 std::to_string(clip.width) + "x" + std::to_string(clip.height) +
                                 " at " + std::to_string(clip.fps) + " fps)");
    run_frames(clip, job.params, options, records, [&](const cv::Mat& frame) {
        writer.write(flatten_over(frame, job.background));
        return true;
    });
    writer.release();
    if (nearly_full(folder) && !cv::VideoCapture(job.output_path, VIDEO_BACKEND).isOpened())
        throw NoSpaceError(folder);

    records.set_message("Encoding for web...");
    std::vector<std::string> output_args = intermediate_colour_args(job.colour);
    const std::vector<std::string> threads = thread_args(options.encoder_threads);
    output_args.insert(output_args.end(), threads.begin(), threads.end());
    if (!encode_for_web(job.output_path, job.input_path, job.output_path, job.encoder, options.stop,
                        output_args))
        throw Stopped{};
    return true;
}

// Whether the render keeps the source's alpha: the source has it and the
// format holds it (a GIF's binary transparency among them).
bool keeps_alpha(const RenderJob& job) {
    return job.alpha && (job.format->palette || !job.format->alpha_video_args.empty());
}

// The streamed frames of the encoder's output into the finished file: the
// source's audio added to the video, or the GIF's palette computed and
// applied. When the source's audio cannot be used, the video alone.
void finish_streamed(const RenderJob& job, const RenderOptions& options, const JobFiles& files) {
    const OutputFormat& format = *job.format;
    const int threads = options.encoder_threads;
    std::error_code ec;
    if (format.image_sequence) {
        // Gathered in a zip, or the folder itself is the output.
        if (has_extension(files.output, ".zip")) {
            zip_folder(files.frames, files.output);
            files.remove_temporary();
        } else {
            fs::remove_all(files.output, ec);
            fs::rename(files.frames, files.output);
        }
        return;
    }
    if (format.palette) {
        // With alpha, one palette entry is kept for transparency, and the
        // pixels of alpha below 128 take it.
        const bool alpha = keeps_alpha(job);
        if (run_child_unless_stopped(
                encoder_command(job.encoder,
                                with_threads({"-i", files.streamed, "-vf",
                                              alpha ? "palettegen=stats_mode=full:reserve_transparent=1"
                                                    : "palettegen=stats_mode=full",
                                              files.palette},
                                             threads),
                                threads),
                options.stop, files.folder) != 0)
            throw EncoderFailed("the palette of the GIF could not be made");
        if (run_child_unless_stopped(
                encoder_command(job.encoder,
                                with_threads({"-i", files.streamed, "-i", files.palette, "-lavfi",
                                              alpha ? "paletteuse=dither=sierra2_4a:alpha_threshold=128"
                                                    : "paletteuse=dither=sierra2_4a",
                                              "-loop", "0", "-f", "gif", files.output},
                                             threads),
                                threads),
                options.stop, files.folder) != 0)
            throw EncoderFailed("the GIF could not be written");
        files.remove_temporary();
        return;
    }
    if (format.audio && options.with_audio) {
        std::vector<std::string> args = {"-i", files.streamed, "-i", job.input_path, "-map",
                                         "0:v:0", "-map", "1:a:0?", "-c:v", "copy"};
        args.insert(args.end(), format.audio_args.begin(), format.audio_args.end());
        args.insert(args.end(), {"-shortest", files.with_audio});
        if (run_child_unless_stopped(
                encoder_command(job.encoder, with_threads(args, threads), threads), options.stop,
                files.folder) == 0 &&
            fs::exists(files.with_audio, ec)) {
            fs::rename(files.with_audio, files.output);
            files.remove_temporary();
            return;
        }
        fs::remove(files.with_audio, ec);
    }
    fs::rename(files.streamed, files.output);
}

// The path with a streaming encoder: the frames go raw through a pipe into
// one encoder that writes the final video. Returns false when the clip
// cannot be opened; throws EncoderFailed when the encoder cannot take them.
bool render_streamed(const RenderJob& job, const RenderOptions& options, JobRecords& records,
                     const JobFiles& files) {
    const OutputFormat& format = *job.format;
    Clip clip;
    if (!clip.open(job.input_path, options.first_frame, options.stop, job.alpha)) return false;
    if (clip.width <= 0 || clip.height <= 0)
        throw std::runtime_error("the clip reports no frame size");

    // Frames with alpha stream as BGRA into the formats that keep it; the
    // others get them laid over the background.
    const bool alpha = keeps_alpha(job);
    std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", alpha ? "bgra" : "bgr24",
                                     "-video_size",
                                     std::to_string(clip.width) + "x" + std::to_string(clip.height),
                                     "-framerate", rate_text(clip.fps > 0 ? clip.fps : 24.0),
                                     "-i", "pipe:0"};
    if (format.palette) args.insert(args.end(), {"-c:v", "ffv1", "-pix_fmt", alpha ? "bgra" : "bgr0"});
    else if (alpha) args.insert(args.end(), format.alpha_video_args.begin(), format.alpha_video_args.end());
    else args.insert(args.end(), format.video_args.begin(), format.video_args.end());
    // The colour conversions filter through formats without alpha: a
    // source with alpha keeps its pixels' own description.
    const std::vector<std::string> colour = alpha ? std::vector<std::string>{} : colour_args(job.colour, format);
    args.insert(args.end(), colour.begin(), colour.end());
    const std::vector<std::string> threads = thread_args(options.encoder_threads);
    args.insert(args.end(), threads.begin(), threads.end());
    if (format.image_sequence) {
        fs::create_directories(files.frames);
        args.insert(args.end(), {"-f", "image2", "-start_number", std::to_string(std::max(0LL, options.first_frame))});
    }
    args.insert(args.end(), {"-an", files.streamed});

    FedChild encoder;
    ChildErrors errors;
    try {
        ChildCommand command = encoder_command(job.encoder, args, options.encoder_threads);
        command.errors_fd = errors.child_end();
        encoder = start_fed_child(command);
    } catch (const std::system_error& e) {
        throw EncoderFailed(e.what());
    }
    errors.child_started();
    // An encoder that failed for lack of room says so, or (its text lost)
    // leaves the disk full.
    const auto check_room = [&] {
        if (reports_no_space(errors.text()) || nearly_full(files.folder))
            throw NoSpaceError(files.folder);
    };
    // Whatever happens, the encoder does not outlive the job.
    struct Reaper {
        FedChild& child;
        ~Reaper() {
            child.input.reset();
            if (child.pid > 0) kill_child(child.pid);
        }
    } reaper{encoder};

    const std::size_t frame_bytes = static_cast<std::size_t>(clip.width) * clip.height * (alpha ? 4 : 3);
    bool fed = true;
    run_frames(clip, job.params, options, records, [&](const cv::Mat& processed) {
        const cv::Mat frame = alpha ? processed : flatten_over(processed, job.background);
        if (frame.cols != clip.width || frame.rows != clip.height ||
            frame.type() != (alpha ? CV_8UC4 : CV_8UC3))
            throw std::runtime_error("a decoded frame is " + std::to_string(frame.cols) + "x" +
                                     std::to_string(frame.rows) + ", not the clip's size");
        const cv::Mat whole = frame.isContinuous() ? frame : frame.clone();
        fed = feed_child(encoder.input, whole.data, frame_bytes, options.stop);
        return fed;
    });
    if (!fed) {
        check_room();
        throw EncoderFailed("the encoder stopped taking frames");
    }

    records.set_message("Encoding for web...");
    encoder.input.reset();  // the end of the frames
    std::optional<int> status = wait_child_unless_stopped(encoder.pid, options.stop);
    encoder.pid = -1;
    if (!status) throw Stopped{};
    std::error_code ec;
    const bool wrote = format.image_sequence ? !fs::is_empty(files.frames, ec) : fs::exists(files.streamed, ec);
    if (*status != 0 || !wrote) {
        check_room();
        throw EncoderFailed("the encoder ended with status " + std::to_string(*status));
    }

    finish_streamed(job, options, files);
    return true;
}

// Ends the job in "error". Nothing may escape the job's thread.
void fail(JobRecords& records, std::string description) noexcept {
    try {
        // Some libraries end their descriptions with a line break.
        while (!description.empty() && std::isspace(static_cast<unsigned char>(description.back())))
            description.pop_back();
        records.replace(JobStatus{JobState::error, 0, "Error: " + description, std::nullopt});
    } catch (...) {
    }
}

}  // namespace

long long job_progress(long long done, long long total) {
    if (total == 0) return 0;
    double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    return static_cast<long long>(percent);
}

std::string_view job_state_name(JobState state) {
    switch (state) {
        case JobState::processing: return "processing";
        case JobState::complete: return "complete";
        case JobState::error: return "error";
        case JobState::cancelled: return "cancelled";
    }
    return "error";
}

JobStatus starting_record() { return {JobState::processing, 0, "Starting...", std::nullopt}; }

void process_video_task(const RenderJob& job, const RecordSink& report,
                        const RenderOptions& options) {
    JobRecords records(report);
    const OutputFormat& format = job.format ? *job.format : default_output_format();
    RenderJob effective = job;
    effective.format = &format;
    const JobFiles files(job.output_path, format, job.frame_pattern);
    // Failures on the way through the intermediate leave its files where
    // they are; the streamed files of a failed job are of no use.
    bool through_intermediate = false;
    try {
        bool opened = false;
        if (job.encoder && options.stream_to_encoder) {
            try {
                opened = render_streamed(effective, options, records, files);
            } catch (const EncoderFailed& e) {
                // Nor can the other way write on a full disk.
                if (nearly_full(files.folder)) throw NoSpaceError(files.folder);
                files.remove_all();
                // An MP4 is still made the way that needs no streaming
                // encoder, from the first frame; other formats need it.
                if (&format != &default_output_format()) throw std::runtime_error(e.what());
                through_intermediate = true;
                opened = render_through_intermediate(effective, options, records);
            }
        } else {
            if (&format != &default_output_format())
                throw std::runtime_error(std::string("the ") + format.name +
                                         " format needs ffmpeg, which was not found");
            through_intermediate = true;
            opened = render_through_intermediate(effective, options, records);
        }
        if (!opened) {
            records.replace(JobStatus{JobState::error, 0, "Cannot open video", std::nullopt});
            return;
        }
        if (!records.replace(JobStatus{JobState::complete, 100, "Complete!", job.output_path}))
            files.remove_all();  // cancelled as it finished
    } catch (const Stopped&) {
        files.remove_all();
    } catch (const NoSpaceError& e) {
        // Whichever way it went, nothing of a job that filled the disk stays.
        files.remove_all();
        try {
            records.replace(JobStatus{JobState::error, 0, e.what(), std::nullopt});
        } catch (...) {
        }
    } catch (const std::exception& e) {
        if (through_intermediate) files.remove_temporary();
        else files.remove_all();
        fail(records, e.what());
    } catch (...) {
        if (through_intermediate) files.remove_temporary();
        else files.remove_all();
        fail(records, "unknown failure");
    }
}

}  // namespace qm
