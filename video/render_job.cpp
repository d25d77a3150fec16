#include "video/render_job.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <filesystem>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "effects/alpha.h"
#include "effects/boil_map_cache.h"
#include "effects/chain.h"
#include "effects/integer_math.h"
#include "effects/line_boil.h"
#include "system/child_process.h"
#include "system/disk.h"
#include "system/files.h"
#include "system/memory_trim.h"
#include "system/processors.h"
#include "system/zip_archive.h"
#include "video/audio_track.h"
#include "video/clip_reader.h"
#include "video/colour.h"
#include "video/encoder.h"
#include "video/encoder_input.h"
#include "video/flatten.h"
#include "video/frame_pipeline.h"
#include "video/frame_seek.h"
#include "video/image_sequence.h"
#include "video/opencv_files.h"
#include "video/png_files.h"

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

// The encoder that took the source's audio beside the frames failed: the
// render goes again with the audio encoded apart, which leaves it out if it
// cannot be used.
struct EncoderWithAudioFailed : EncoderFailed {
    using EncoderFailed::EncoderFailed;
};

// Where a streamed render's audio is encoded: by the frames' encoder, from
// the source (one encoder, and no mux after it), or apart, beside the
// frames, and added to them at the end.
enum class AudioWay { with_frames, apart };

// The frame decoder's threads for a render: one for every four processors
// the process may use. A 1080p frame decodes in about 5 ms on one processor
// and a 4K one in about 20 ms, a few times faster than the encoder takes it
// on the same share of processors, so these keep ahead of it; and fewer
// threads hold fewer frames back and give the first one sooner. On 2
// processors one thread made a 10 s 1080p render 0.09 s faster than
// libavcodec's own choice (three); on 15, three gave the same time as its
// sixteen, with less processor time.
int decoder_threads() { return std::max(1, static_cast<int>(usable_processors() / 4)); }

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
    // The frame decoder reads it where it gives the capture's frames and
    // figures: OpenCV's video library, and the 100 libraries it brings, are
    // then not loaded at all.
    bool open(const std::string& path, long long first_frame, std::stop_token stop,
              bool with_alpha = false) {
        if (!with_alpha) {
            CaptureFigures figures;
            if (std::unique_ptr<FrameDecoder> decoder =
                    FrameDecoder::open_as_capture(path, decoder_threads(), figures)) {
                fps = figures.fps;
                width = figures.width;
                height = figures.height;
                total = figures.frames;
                return start_decoder(std::move(decoder), path, first_frame, stop, [&path] {
                    CaptureFigures again;
                    return FrameDecoder::open_as_capture(path, decoder_threads(), again);
                });
            }
        }
        reader.open(path);
        if (!reader.isOpened()) return false;
        fps = reader.get(cv::CAP_PROP_FPS);
        width = saturating_trunc_int(reader.get(cv::CAP_PROP_FRAME_WIDTH));
        height = saturating_trunc_int(reader.get(cv::CAP_PROP_FRAME_HEIGHT));
        total = truncated_count(reader.get(cv::CAP_PROP_FRAME_COUNT));
        if (with_alpha) return open_alpha(path, first_frame, stop);
        if (first_frame <= 0) return true;
        if (seek_to_frame(*reader.capture, path, first_frame, stop)) return true;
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
    // the figures).
    bool open_alpha(const std::string& path, long long first_frame, std::stop_token stop) {
        reader.capture.reset();
        const auto open_decoder = [&path] { return FrameDecoder::open_alpha(path, 0); };
        if (!start_decoder(open_decoder(), path, first_frame, stop, open_decoder))
            throw std::runtime_error("cannot decode the alpha of " + path);
        return true;
    }

    // The frames come from `decoder`, moved to the first frame where the
    // frame times allow, else from a decoder `reopen` makes, decoding and
    // dropping the frames before it. False where there is no decoder.
    template <class Reopen>
    bool start_decoder(std::unique_ptr<FrameDecoder> decoder, const std::string& path,
                       long long first_frame, std::stop_token stop, Reopen reopen) {
        reader.decoder = std::move(decoder);
        if (!reader.decoder) return false;
        if (first_frame <= 0) return true;
        if (first_frame < INT_MAX) {
            const std::optional<FrameTimes> times = read_frame_times(path, first_frame + 1, stop);
            if (times && times->steady_through(first_frame) &&
                reader.decoder->move_to(static_cast<int>(first_frame), *times))
                return true;
        }
        if (stop.stop_requested()) throw Stopped{};
        reader.decoder = reopen();
        if (!reader.decoder) return false;
        for (long long i = 0; i < first_frame && !stop.stop_requested(); ++i)
            if (!reader.decoder->grab()) break;
        if (stop.stop_requested()) throw Stopped{};
        return true;
    }

    // The images of a sequence at its rate, read where they lie, decoded on
    // `threads` threads (0: the reader's own choice).
    void open_sequence(const ImageSequence& sequence, double sequence_fps, int threads) {
        reader.sequence = std::make_unique<SequenceReader>(sequence, threads);
        const SequenceClip& figures = reader.sequence->figures();
        fps = sequence_frame_rate(sequence_fps).value();
        width = figures.width;
        height = figures.height;
        total = figures.total_frames;
    }
};

// Opens the job's clip or image sequence, standing at the first frame of
// the options; false when the clip cannot be opened.
bool open_clip(Clip& clip, const RenderJob& job, const RenderOptions& options) {
    if (!job.sequence) return clip.open(job.input_path, options.first_frame, options.stop, job.alpha);
    clip.open_sequence(*job.sequence, job.sequence_fps, options.encoder_threads);
    return true;
}

// The frame rate as the encoder's input option takes it: the exact rational
// of the common NTSC rates, else the double's shortest exact text.
std::string rate_text(double fps) {
    for (int base : {24, 30, 60, 120}) {
        const double ntsc = base * 1000.0 / 1001.0;
        if (std::fabs(fps - ntsc) < 1e-9) return std::to_string(base * 1000) + "/1001";
    }
    return shortest_number_text(fps);
}

// What the output is made of: which source frames, at what rate and size.
struct OutputPlan {
    long long first = 0;
    long long end = LLONG_MAX;  // source frames [first, end)
    FrameSelection selection;
    double rate = 24;  // output frames per second
    FrameSize size;
    // The output's frames as far as the container's count tells; only for
    // the records (the container's own count without a range or new rate).
    long long total = 0;
    bool with_audio = true;

    // Where the source's audio starts and how long it lasts, in seconds.
    double audio_start(const Clip& clip) const { return clip.fps > 0 ? first / clip.fps : 0.0; }
    bool cut() const { return first > 0 || end != LLONG_MAX; }
};

// Whether the noise overlay is on anywhere in the clip: at the first frame
// or at any key of any setting.
bool noise_anywhere(const AnimatedParams& params, long long first, int height) {
    const auto on = [&](long long frame) {
        const EffectParams at = params.at(frame, height);
        return at.noise_type != NoiseType{} && at.noise_intensity > 0;
    };
    if (on(first)) return true;
    for (std::size_t i = 0; i < settings().size(); ++i)
        for (const Key& key : params.keys(i))
            if (on(key.frame)) return true;
    return false;
}

OutputPlan plan_output(const RenderJob& job, const OutputFormat& format,
                       const RenderOptions& options, const Clip& clip) {
    const ExportOptions& out = job.export_options;
    const ExportTarget* target = out.target;
    OutputPlan plan;
    plan.first = std::max(0LL, options.first_frame);
    plan.end = options.end_frame.value_or(LLONG_MAX);
    const double source_rate = clip.fps > 0 ? clip.fps : 24.0;
    int asked_fps = out.fps;
    if (target && target->max_fps > 0)
        asked_fps = asked_fps > 0 ? std::min(asked_fps, target->max_fps) : target->max_fps;
    if (target) plan.end = target_end_frame(*target, plan.first, plan.end, source_rate);
    plan.rate = output_rate(source_rate, asked_fps);
    plan.selection = FrameSelection(plan.first, source_rate, plan.rate);
    plan.size = target ? output_frame_size(clip.width, clip.height, target->long_side,
                                           needs_even_size(format), true)
                       : output_frame_size(clip.width, clip.height, out.long_side,
                                           needs_even_size(format));
    if (!plan.cut() && plan.rate == source_rate) {
        plan.total = clip.total;
    } else if (clip.total > 0) {
        plan.total = plan.selection.output_count(std::min(plan.end, clip.total) - plan.first);
    }
    plan.with_audio = options.with_audio && !job.sequence && (!target || target->audio);
    return plan;
}

// The source's audio cut to the plan's frames: options before the source.
std::vector<std::string> audio_window(const OutputPlan& plan, const Clip& clip) {
    if (!plan.cut() || clip.fps <= 0) return {};
    std::vector<std::string> args = {"-ss", shortest_number_text(plan.audio_start(clip))};
    if (plan.end != LLONG_MAX)
        args.insert(args.end(), {"-t", shortest_number_text(static_cast<double>(plan.end - plan.first) /
                                                            clip.fps)});
    return args;
}

// The frame at the output's size: the chain's frame scaled by area
// averaging (or enlarged smoothly, for a target's fixed size); a frame with
// alpha premultiplied, so that no hidden colour reaches its edges.
const cv::Mat& sized(const cv::Mat& frame, const FrameSize& size, cv::Mat& scratch) {
    if (frame.cols == size.width && frame.rows == size.height) return frame;
    const bool smaller = size.width <= frame.cols && size.height <= frame.rows;
    scratch = resize_frame(frame, cv::Size(size.width, size.height),
                           smaller ? cv::INTER_AREA : cv::INTER_CUBIC);
    return scratch;
}

// The chain's frames as a writer takes them: laid over the background
// where the output holds no alpha, checked against the clip's size (the
// writers take frames of one size), then at the output's size. Each frame
// comes out in an image of its own: the writers may still hold the last.
struct OutputFrames {
    bool alpha;
    int width, height;  // the clip's
    FrameSize size;
    cv::Vec3b background;

    cv::Mat operator()(const cv::Mat& processed) const {
        const cv::Mat frame = alpha ? processed : flatten_over(processed, background);
        if (frame.cols != width || frame.rows != height || frame.type() != (alpha ? CV_8UC4 : CV_8UC3))
            throw std::runtime_error("a decoded frame is " + std::to_string(frame.cols) + "x" +
                                     std::to_string(frame.rows) + ", not the clip's size");
        cv::Mat scaled;
        return sized(frame, size, scaled);
    }
};

// Runs every frame of the plan through the chain and hands the results to
// write in order, storing one record per frame. write returns false to end
// early. Returns the frames handed out.
template <class Write>
long long run_frames(Clip& clip, const AnimatedParams& params, const RenderOptions& options,
                     const OutputPlan& plan, JobRecords& records, Write&& write,
                     FrameStepMaker finish = {}) {
    const int workers = options.workers > 0 ? options.workers : default_workers(clip.width, clip.height);
    // The maps of the frames being worked on: the workers' frames may span
    // that many boil settings when those change from frame to frame.
    BoilMapCache boil_maps(static_cast<std::size_t>(workers) + 2);
    long long written = 0;
    // An image sequence decodes ahead only the frames the output takes.
    if (clip.reader.sequence)
        clip.reader.sequence->start(plan.first, plan.end,
                                    [selection = plan.selection](long long index) { return selection.keeps(index); });
    {
        // The rate the clip reports numbers its frames for the boil's
        // drawings per second (a clip that reports none plays at the
        // encoder's 24 fps).
        FramePipeline pipeline(clip.reader, params, boil_maps, frame_rate_from_fps(clip.fps),
                               clip.height, clip.width, workers, plan.first, plan.end, plan.selection,
                               std::move(finish));
        cv::Mat frame;
        while (!options.stop.stop_requested() && pipeline.next(frame)) {
            if (!write(frame)) break;
            frame.release();
            ++written;
            records.replace(processing_record(written, plan.total));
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
    std::string audio;  // the source's audio encoded beside the frames
    std::string palette;
    std::string final_encode;  // of the intermediate path
    fs::path frames;  // an image sequence's frames, before they are gathered
    fs::path folder;  // where they all are

    // lossless: the frames go to a lossless file first.
    JobFiles(const std::string& output_path, const OutputFormat& format, bool lossless,
             const std::string& frame_pattern = "frame_%05d.png")
        : output(output_path), final_encode(final_encode_path(output_path)) {
        folder = folder_of(output_path);
        const std::string stem = fs::path(output_path).replace_extension().string();
        streamed = stem + (lossless ? "_frames.mkv" : "_video" + std::string(format.extension));
        with_audio = stem + "_final" + format.extension;
        audio = stem + "_audio" + format.extension;
        palette = stem + "_palette.png";
        if (format.image_sequence) {
            frames = stem + "_frames";
            streamed = (frames / frame_pattern).string();
        }
    }

    void remove_temporary() const {
        std::error_code ignored;
        for (const std::string* path : {&streamed, &with_audio, &audio, &palette}) fs::remove(*path, ignored);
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
    if (!open_clip(clip, job, options)) return false;
    const OutputPlan plan = plan_output(job, *job.format, options, clip);
    const std::unique_ptr<cv::VideoWriter> made =
        open_writer(job.output_path, fourcc('m', 'p', '4', 'v'),
                    plan.rate == (clip.fps > 0 ? clip.fps : 24.0) ? clip.fps : plan.rate,
                    cv::Size(plan.size.width, plan.size.height), true);
    cv::VideoWriter& writer = *made;
    // The writer does not report failed writes: a file that it could not
    // make, or that does not open, on a full disk ran out of room.
    const fs::path folder = folder_of(job.output_path);
    if (!writer.isOpened() && nearly_full(folder)) throw NoSpaceError(folder);
    if (!writer.isOpened())
        throw std::runtime_error("cannot write the video file " + job.output_path + " (" +
                                 std::to_string(clip.width) + "x" + std::to_string(clip.height) +
                                 " at " + std::to_string(clip.fps) + " fps)");
    cv::Mat scaled;
    run_frames(clip, job.params, options, plan, records, [&](const cv::Mat& frame) {
        writer.write(sized(flatten_over(frame, job.background), plan.size, scaled));
        return true;
    });
    writer.release();
    if (nearly_full(folder) && !open_capture(job.output_path)->isOpened())
        throw NoSpaceError(folder);

    records.set_message("Encoding for web...");
    std::vector<std::string> output_args = intermediate_colour_args(job.colour);
    const std::vector<std::string> threads = thread_args(options.encoder_threads);
    output_args.insert(output_args.end(), threads.begin(), threads.end());
    // An image sequence has no sound to add: the intermediate stands in.
    const std::string& sound = job.sequence ? job.output_path : job.input_path;
    if (!encode_for_web(job.output_path, sound, job.output_path, job.encoder, options.stop,
                        output_args, job.sequence ? std::vector<std::string>{} : audio_window(plan, clip)))
        throw Stopped{};
    return true;
}

// Whether the frames go to a lossless file first: for a palette, which is
// computed from the whole clip, and for a target, whose encode may run again.
bool lossless_first(const RenderJob& job, const EncodeRecipe& recipe) {
    return recipe.uses_palette() || job.export_options.target;
}

// Whether the render keeps the source's alpha: the source has it and the
// format holds it (a GIF's binary transparency among them).
bool keeps_alpha(const RenderJob& job) {
    return job.alpha && (job.format->palette || !job.format->alpha_video_args.empty());
}

// The palette of the lossless frames computed and applied into `output`.
// With alpha, one palette entry is kept for transparency, and the pixels of
// alpha below 128 take it. False when the encoder failed.
bool encode_with_palette(const RenderJob& job, const RenderOptions& options,
                         const JobFiles& files, const EncodeRecipe& recipe,
                         const std::string& output) {
    const bool alpha = keeps_alpha(job);
    const int threads = options.encoder_threads;
    if (run_child_unless_stopped(
            encoder_command(job.encoder,
                            with_threads({"-i", files.streamed, "-vf",
                                          recipe.palette_gen + (alpha ? ":reserve_transparent=1" : ""),
                                          files.palette},
                                         threads),
                            threads),
            options.stop, files.folder) != 0)
        return false;
    std::vector<std::string> args = {"-i", files.streamed, "-i", files.palette, "-lavfi",
                                     recipe.palette_use + (alpha ? ":alpha_threshold=128" : "")};
    args.insert(args.end(), recipe.palette_output_args.begin(), recipe.palette_output_args.end());
    args.push_back(output);
    return run_child_unless_stopped(encoder_command(job.encoder, with_threads(args, threads), threads),
                                    options.stop, files.folder) == 0;
}

// Encodes a target's file at most this many times.
constexpr int TARGET_ENCODES = 3;

// A target's file from the lossless frames: encoded at the target's first
// recipe, and again at a lower one while it comes out larger than the
// target allows, three encodes at most. Throws with what it reached when
// even the last is too large.
void meet_target(const RenderJob& job, const RenderOptions& options, const JobFiles& files,
                 const OutputPlan& plan, long long frames, bool grain) {
    const ExportTarget& target = *job.export_options.target;
    const OutputFormat& format = *job.format;
    const double seconds = std::max(1.0 / plan.rate, static_cast<double>(frames) / plan.rate);
    // The first encode aims a little under the limit; each next one lower
    // by as much as the last came out over.
    double bits_per_second = 0.9 * static_cast<double>(target.max_bytes) * 8.0 / seconds;
    long long size = 0;
    std::error_code ec;
    for (int attempt = 0; attempt < TARGET_ENCODES; ++attempt) {
        const EncodeRecipe recipe = limited_recipe(format, attempt, bits_per_second, grain, keeps_alpha(job));
        fs::remove(files.output, ec);
        bool ok = false;
        if (recipe.uses_palette()) {
            ok = encode_with_palette(job, options, files, recipe, files.output);
        } else {
            std::vector<std::string> args = {"-i", files.streamed};
            args.insert(args.end(), recipe.video_args.begin(), recipe.video_args.end());
            if (!keeps_alpha(job) && format.colour != ColourForm::shown_rgb) {
                const std::vector<std::string> colour = colour_args(job.colour, format);
                args.insert(args.end(), colour.begin(), colour.end());
            }
            args.insert(args.end(), {"-an", files.output});
            ok = run_child_unless_stopped(
                     encoder_command(job.encoder, with_threads(args, options.encoder_threads),
                                     options.encoder_threads),
                     options.stop, files.folder) == 0;
        }
        if (!ok || !fs::exists(files.output, ec))
            throw EncoderFailed(std::string("the ") + target.label + " could not be encoded");
        size = static_cast<long long>(fs::file_size(files.output, ec));
        if (!ec && size <= target.max_bytes) {
            files.remove_temporary();
            return;
        }
        bits_per_second *= 0.85 * static_cast<double>(target.max_bytes) / static_cast<double>(size);
    }
    fs::remove(files.output, ec);
    throw std::runtime_error(kilobytes_text(size) + " at the lowest quality; shorten the range");
}

// The source's first audio track encoded for the format while the frames
// stream, so that after the last frame only a copy of both streams into one
// file is left (the encode takes about 0.3 s for 10 s of AAC, a sixth of a
// 1080p render on 15 processors). Killed with the job when it does not
// finish.
class AudioEncode {
public:
    // window: the input options that cut the source's audio to the frames.
    AudioEncode(const RenderJob& job, const JobFiles& files, int threads,
                const std::vector<std::string>& window) {
        const OutputFormat& format = *job.format;
        std::vector<std::string> args = window;
        args.insert(args.end(), {"-i", job.input_path, "-map", "0:a:0", "-vn", "-sn", "-dn"});
        args.insert(args.end(), format.audio_args.begin(), format.audio_args.end());
        args.push_back(files.audio);
        ChildCommand command = encoder_command(job.encoder, with_threads(args, threads), threads);
        command.errors_fd = errors_.child_end();
        try {
            pid_ = start_child(command);
        } catch (const std::system_error&) {
            // The frames' own encoder will tell.
        }
        errors_.child_started();
    }
    ~AudioEncode() {
        if (pid_ > 0) kill_child(pid_);
    }
    AudioEncode(const AudioEncode&) = delete;
    AudioEncode& operator=(const AudioEncode&) = delete;

    // Whether the audio was encoded: false for a source without audio or
    // with audio that cannot be used. Throws NoSpaceError when it failed for
    // lack of room.
    bool finished(std::stop_token stop, const fs::path& folder, const std::string& file) {
        if (pid_ <= 0) return false;
        const std::optional<int> status = wait_child_unless_stopped(pid_, stop);
        pid_ = -1;
        if (!status) throw Stopped{};
        if (*status != 0 && reports_no_space(errors_.text())) throw NoSpaceError(folder);
        std::error_code ec;
        return *status == 0 && fs::exists(file, ec);
    }

private:
    ChildErrors errors_;
    pid_t pid_ = -1;
};

// An image sequence's files gathered in a zip, or their folder itself
// made the output.
void gather_frames(const JobFiles& files) {
    if (has_extension(files.output, ".zip")) {
        zip_folder(files.frames, files.output);
        files.remove_temporary();
        return;
    }
    std::error_code ec;
    fs::remove_all(files.output, ec);
    fs::rename(files.frames, files.output);
}

// The streamed frames of the encoder's output into the finished file: the
// source's audio added to the video, the palette computed and applied, or a
// target's encodes. When the source's audio cannot be used, the video alone.
void finish_streamed(const RenderJob& job, const RenderOptions& options, const JobFiles& files,
                     const EncodeRecipe& recipe, const OutputPlan& plan, const Clip& clip,
                     long long frames, bool grain, AudioEncode* audio, bool audio_in_video) {
    const OutputFormat& format = *job.format;
    const int threads = options.encoder_threads;
    std::error_code ec;
    if (job.export_options.target) {
        meet_target(job, options, files, plan, frames, grain);
        return;
    }
    if (recipe.uses_palette()) {
        if (!encode_with_palette(job, options, files, recipe, files.output))
            throw EncoderFailed(std::string("the ") + format.description + " could not be written");
        files.remove_temporary();
        return;
    }
    // The video and the audio into one file: `audio_file` copied (the audio
    // encoded beside the frames, already cut), or the source's audio cut to
    // the frames and encoded here.
    const auto add_audio = [&](const std::string& audio_file, bool copy) {
        std::vector<std::string> args = {"-i", files.streamed};
        if (!copy) {
            const std::vector<std::string> window = audio_window(plan, clip);
            args.insert(args.end(), window.begin(), window.end());
        }
        args.insert(args.end(), {"-i", audio_file, "-map", "0:v:0", "-map", "1:a:0?", "-c:v", "copy"});
        args.insert(args.end(), format.audio_args.begin(), format.audio_args.end());
        // The last codec named for the stream is the one used.
        if (copy) args.insert(args.end(), {"-c:a", "copy"});
        args.insert(args.end(), {"-shortest", files.with_audio});
        if (run_child_unless_stopped(
                encoder_command(job.encoder, with_threads(args, threads), threads), options.stop,
                files.folder) == 0 &&
            fs::exists(files.with_audio, ec)) {
            fs::rename(files.with_audio, files.output);
            files.remove_temporary();
            return true;
        }
        fs::remove(files.with_audio, ec);
        return false;
    };
    if (!audio_in_video) {
        if (audio && audio->finished(options.stop, files.folder, files.audio) &&
            add_audio(files.audio, true))
            return;
        if (format.audio && plan.with_audio && add_audio(job.input_path, false)) return;
    }
    fs::rename(files.streamed, files.output);
    files.remove_temporary();
}

// The path of an image sequence (PNG files): the chain's frames encoded
// in-process on threads beside the chain's, each file written as its frame
// is done, numbered by the clip's frame index (so that chunks number theirs
// as the whole render does), then gathered. Returns false when the clip
// cannot be opened.
bool render_image_files(const RenderJob& job, const RenderOptions& options, JobRecords& records,
                        const JobFiles& files) {
    const OutputFormat& format = *job.format;
    Clip clip;
    if (!open_clip(clip, job, options)) return false;
    if (clip.width <= 0 || clip.height <= 0)
        throw std::runtime_error("the clip reports no frame size");
    const OutputPlan plan = plan_output(job, format, options, clip);
    // Frames with alpha keep their pixels' own description; the others are
    // made to show as the source does, as the encoder's filters would.
    const bool alpha = keeps_alpha(job);
    const std::string colour = alpha ? std::string() : colour_conversion(job.colour, format).filter;
    fs::create_directories(files.frames);
    const FrameSize size = plan.size;
    const OutputFrames output{alpha, clip.width, clip.height, size, job.background};
    auto finish = [output]() -> FrameStep { return output; };
    try {
        PngFiles png(files.frames, job.frame_pattern, size.width, size.height, alpha, colour,
                     options.encoder_threads);
        long long number = std::max(0LL, options.first_frame);
        run_frames(
            clip, job.params, options, plan, records,
            [&](const cv::Mat& frame) {
                png.write(number++, frame);
                return true;
            },
            finish);
        records.set_message("Encoding for web...");
        png.finish();
    } catch (const NoSpaceError&) {
        throw NoSpaceError(files.folder);
    } catch (const std::exception&) {
        if (nearly_full(files.folder)) throw NoSpaceError(files.folder);
        throw;
    }
    gather_frames(files);
    return true;
}

// Whether the source's audio goes into the frames' own encoder: for an MP4
// (AAC), where the audio decodes and lasts to within half a second of the
// frames' end. "-shortest" then ends the output where the mux after a
// separate encode would, and where the audio ends first, the encoder stops
// taking frames in the last half second.
bool audio_with_frames(const RenderJob& job, const OutputFormat& format, const OutputPlan& plan,
                       const Clip& clip, bool lossless) {
    if (!format.audio || !plan.with_audio || lossless || clip.fps <= 0) return false;
    const auto& a = format.audio_args;
    if (std::find(a.begin(), a.end(), "aac") == a.end()) return false;
    const long long frames_end = plan.end != LLONG_MAX ? plan.end : clip.total;
    if (frames_end <= 0) return false;
    const std::optional<AudioTrack> track = decodable_audio(job.input_path);
    return track && track->end && *track->end >= static_cast<double>(frames_end) / clip.fps - 0.5;
}

// The path with a streaming encoder: the frames go raw through a pipe into
// one encoder that writes the final video (or the lossless frames that the
// palette or a target's encodes start from), with the source's audio where
// audio_with_frames says so and `way` lets it. Returns false when the clip
// cannot be opened; throws EncoderFailed when the encoder cannot take the
// frames, EncoderWithAudioFailed when that encoder also took the audio.
bool render_streamed(const RenderJob& job, const RenderOptions& options, JobRecords& records,
                     const JobFiles& files, const EncodeRecipe& recipe, bool grain, AudioWay way) {
    const OutputFormat& format = *job.format;
    Clip clip;
    if (!open_clip(clip, job, options)) return false;
    if (clip.width <= 0 || clip.height <= 0)
        throw std::runtime_error("the clip reports no frame size");
    const OutputPlan plan = plan_output(job, format, options, clip);

    // Frames with alpha stream as BGRA into the formats that keep it; the
    // others get them laid over the background. Frames without alpha reach
    // the encoder in its own pixels where they take fewer bytes, converted
    // on the chain's threads; the lossless frames go as they are.
    const bool alpha = keeps_alpha(job);
    const bool lossless = lossless_first(job, recipe);
    EncoderInput input;
    if (alpha) {
        input.frame_format = input.pixel_format = "bgra";
    } else if (!lossless) {
        input = encoder_input(job.colour, format);
    } else if (format.colour == ColourForm::shown_rgb) {
        // The colour of RGB formats is settled in the lossless frames; that
        // of the others by their own encode. The conversions filter through
        // formats without alpha: a source with alpha keeps its pixels' own
        // description.
        input.encoder_args = colour_args(job.colour, format);
    }
    std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", input.pixel_format, "-video_size",
                                     std::to_string(plan.size.width) + "x" + std::to_string(plan.size.height),
                                     "-framerate", rate_text(plan.rate), "-i", "pipe:0"};
    const bool with_audio = way == AudioWay::with_frames && audio_with_frames(job, format, plan, clip, lossless);
    if (with_audio) {
        const std::vector<std::string> window = audio_window(plan, clip);
        args.insert(args.end(), window.begin(), window.end());
        args.insert(args.end(), {"-i", job.input_path, "-map", "0:v:0", "-map", "1:a:0"});
    }
    if (lossless) args.insert(args.end(), {"-c:v", "ffv1", "-pix_fmt", alpha ? "bgra" : "bgr0"});
    else args.insert(args.end(), recipe.video_args.begin(), recipe.video_args.end());
    args.insert(args.end(), input.encoder_args.begin(), input.encoder_args.end());
    const std::vector<std::string> threads = thread_args(options.encoder_threads);
    args.insert(args.end(), threads.begin(), threads.end());
    if (with_audio) {
        args.insert(args.end(), format.audio_args.begin(), format.audio_args.end());
        args.push_back("-shortest");
    } else {
        args.push_back("-an");
    }
    args.push_back(files.streamed);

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
    std::optional<AudioEncode> audio;
    if (format.audio && plan.with_audio && !lossless && !with_audio)
        audio.emplace(job, files, options.encoder_threads, audio_window(plan, clip));
    // Whatever happens, the encoder does not outlive the job.
    struct Reaper {
        FedChild& child;
        ~Reaper() {
            child.input.reset();
            if (child.pid > 0) kill_child(child.pid);
        }
    } reaper{encoder};

    // Each chain thread makes its frames the output's (the encoder takes
    // them as raw bytes of the output's size) and converts them.
    const FrameSize size = plan.size;
    const OutputFrames output{alpha, clip.width, clip.height, size, job.background};
    auto finish = [&input, output, size]() -> FrameStep {
        auto pixels = input.converts() ? std::make_shared<EncoderPixels>(input, size.width, size.height)
                                       : nullptr;
        return [pixels, output](const cv::Mat& processed) {
            const cv::Mat out = output(processed);
            if (pixels) return (*pixels)(out);
            return out.isContinuous() ? out : out.clone();
        };
    };
    bool fed = true;
    const long long frames = run_frames(
        clip, job.params, options, plan, records,
        [&](const cv::Mat& bytes) {
            fed = feed_child(encoder.input, bytes.data, bytes.total() * bytes.elemSize(),
                             options.stop);
            return fed;
        },
        finish);
    // An encoder with the audio that stops taking frames has ended the
    // output with the audio, if it ends well.
    if (!fed && !with_audio) {
        check_room();
        throw EncoderFailed("the encoder stopped taking frames");
    }

    encoder.input.reset();  // the end of the frames
    records.set_message("Encoding for web...");
    if (options.return_memory_after_frames) return_free_memory();
    std::optional<int> status = wait_child_unless_stopped(encoder.pid, options.stop);
    encoder.pid = -1;
    if (!status) throw Stopped{};
    std::error_code ec;
    if (*status != 0 || !fs::exists(files.streamed, ec)) {
        check_room();
        const std::string what = !fed ? std::string("the encoder stopped taking frames")
                                      : "the encoder ended with status " + std::to_string(*status);
        if (with_audio) throw EncoderWithAudioFailed(what);
        throw EncoderFailed(what);
    }

    finish_streamed(job, options, files, recipe, plan, clip, frames, grain, audio ? &*audio : nullptr,
                    with_audio);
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
    // The effect's tables are built while the clip is opened and its first
    // frames decoded, rather than when the first frame reaches the chain
    // (on 15 processors, 70 ms sooner to the encoder's first frame).
    std::future<void> tables;
    try {
        tables = std::async(std::launch::async, build_effect_tables);
    } catch (const std::system_error&) {
        // No thread to spare: the chain builds them itself.
    }
    JobRecords records(report);
    const OutputFormat& format = job.format ? *job.format : default_output_format();
    RenderJob effective = job;
    effective.format = &format;
    const bool grain = noise_anywhere(job.params, options.first_frame, 1080);
    const EncodeRecipe recipe = encode_recipe(format, job.export_options.quality, grain, keeps_alpha(effective));
    const JobFiles files(job.output_path, format, lossless_first(job, recipe), job.frame_pattern);
    // Failures on the way through the intermediate leave its files where
    // they are; the streamed files of a failed job are of no use.
    bool through_intermediate = false;
    try {
        bool opened = false;
        if (job.encoder && options.stream_to_encoder) {
            try {
                // Image files are written here; the other formats stream.
                if (format.image_sequence) {
                    opened = render_image_files(effective, options, records, files);
                } else {
                    try {
                        opened = render_streamed(effective, options, records, files, recipe, grain,
                                                 AudioWay::with_frames);
                    } catch (const EncoderWithAudioFailed&) {
                        if (nearly_full(files.folder)) throw NoSpaceError(files.folder);
                        files.remove_all();
                        opened = render_streamed(effective, options, records, files, recipe, grain,
                                                 AudioWay::apart);
                    }
                }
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
        JobStatus complete{JobState::complete, 100, "Complete!", job.output_path};
        std::error_code ec;
        const auto bytes = fs::file_size(job.output_path, ec);
        if (!ec) complete.output_bytes = static_cast<long long>(bytes);
        if (!records.replace(std::move(complete))) files.remove_all();  // cancelled as it finished
    } catch (const Stopped&) {
        files.remove_all();
    } catch (const NoSpaceError& e) {
        // Whichever way it went, nothing of a job that filled the disk stays.
        files.remove_all();
        try {
            records.replace(JobStatus{JobState::error, 0, e.what(), std::nullopt});
        } catch (...) {
        }
    } catch (const SequenceError& e) {
        files.remove_all();
        try {
            JobStatus refused{JobState::error, 0, std::string("Error: ") + e.what(), std::nullopt};
            // An image that cannot be read fails the render as a broken
            // clip does; the sequence's own faults refuse it.
            refused.input_refused = e.kind != SequenceError::Kind::unreadable;
            records.replace(std::move(refused));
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
