#include "video/opencv_files.h"

#include <new>
#include <stdexcept>
#include <type_traits>

#if defined(QM_OPENCV_FILES_LOADED_LATE)
#include <dlfcn.h>
#endif

namespace qm {

#if defined(QM_OPENCV_FILES_LOADED_LATE)

namespace {

// The entry points taken by name. The functions' types come from OpenCV's
// own declarations; those of the constructors and of the writer's open with
// a backend (not virtual) are the C++ ABI's: the object first. The names are
// this ABI's for OpenCV 4 built against libstdc++'s std::string.
struct Library {
    using CaptureConstructor = void(cv::VideoCapture*);
    using WriterConstructor = void(cv::VideoWriter*);
    using WriterOpen = bool(cv::VideoWriter*, const cv::String&, int, int, double, cv::Size, bool);
    CaptureConstructor* capture = nullptr;
    WriterConstructor* writer = nullptr;
    WriterOpen* open_writer = nullptr;
    decltype(&cv::imread) imread = nullptr;
    decltype(&cv::imencode) imencode = nullptr;
    std::string error;  // why the libraries could not be used; empty when they can
};

template <class F>
void take(void* library, const char* name, F*& entry, std::string& error) {
    entry = reinterpret_cast<F*>(dlsym(library, name));
    if (!entry && error.empty()) error = std::string("OpenCV has no ") + name;
}

Library load() {
    Library l;
    // Global, as linking would have made them: a library loaded later that
    // needs them finds these.
    void* codecs = dlopen(QM_OPENCV_IMGCODECS_SONAME, RTLD_NOW | RTLD_GLOBAL);
    void* video = codecs ? dlopen(QM_OPENCV_VIDEOIO_SONAME, RTLD_NOW | RTLD_GLOBAL) : nullptr;
    if (!video) {
        const char* why = dlerror();
        l.error = why ? why : "cannot load OpenCV's video and image libraries";
        return l;
    }
    take(video, "_ZN2cv12VideoCaptureC1Ev", l.capture, l.error);
    take(video, "_ZN2cv11VideoWriterC1Ev", l.writer, l.error);
    take(video,
         "_ZN2cv11VideoWriter4openERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEiidNS_"
         "5Size_IiEEb",
         l.open_writer, l.error);
    take(codecs, "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi", l.imread,
         l.error);
    take(codecs,
         "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_"
         "InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE",
         l.imencode, l.error);
    return l;
}

const Library& library() {
    static const Library loaded = load();
    if (!loaded.error.empty()) throw std::runtime_error(loaded.error);
    return loaded;
}

// An object of class T made by OpenCV's constructor in memory of its size;
// deleting it through its virtual destructor frees that memory.
template <class T>
std::unique_ptr<T> construct(void (*constructor)(T*)) {
    static_assert(std::has_virtual_destructor_v<T>);
    void* memory = ::operator new(sizeof(T));
    try {
        constructor(static_cast<T*>(memory));
    } catch (...) {
        ::operator delete(memory);
        throw;
    }
    return std::unique_ptr<T>(std::launder(static_cast<T*>(memory)));
}

}  // namespace

std::unique_ptr<cv::VideoCapture> new_capture() { return construct(library().capture); }

std::unique_ptr<cv::VideoWriter> open_writer(const std::string& path, int fourcc, double fps,
                                             cv::Size size, bool colour) {
    const Library& l = library();
    std::unique_ptr<cv::VideoWriter> writer = construct(l.writer);
    l.open_writer(writer.get(), path, VIDEO_BACKEND, fourcc, fps, size, colour);
    return writer;
}

cv::Mat read_image(const std::string& path, int flags) { return library().imread(path, flags); }

bool encode_image(const std::string& extension, const cv::Mat& image,
                  std::vector<unsigned char>& buffer, const std::vector<int>& params) {
    return library().imencode(extension, image, buffer, params);
}

#else

std::unique_ptr<cv::VideoCapture> new_capture() { return std::make_unique<cv::VideoCapture>(); }

std::unique_ptr<cv::VideoWriter> open_writer(const std::string& path, int fourcc, double fps,
                                             cv::Size size, bool colour) {
    auto writer = std::make_unique<cv::VideoWriter>();
    writer->open(path, VIDEO_BACKEND, fourcc, fps, size, colour);
    return writer;
}

cv::Mat read_image(const std::string& path, int flags) { return cv::imread(path, flags); }

bool encode_image(const std::string& extension, const cv::Mat& image,
                  std::vector<unsigned char>& buffer, const std::vector<int>& params) {
    return cv::imencode(extension, image, buffer, params);
}

#endif

std::unique_ptr<cv::VideoCapture> open_capture(const std::string& path) {
    std::unique_ptr<cv::VideoCapture> capture = new_capture();
    capture->open(path, VIDEO_BACKEND);
    return capture;
}

}  // namespace qm
