/*
 * Starts programs with posix_spawn, feeds their standard input, collects their error text and
 * reaps them. Both start functions go through spawn_command, which sets up descriptors and signals
 * and yields a pid. That pid must then be reaped once, through one of the wait functions or
 * kill_child. For a fed child the order is start_fed_child, feed_child as often as needed, closing
 * the input so that the child sees its end, and then a wait. The waits that can give up poll with
 * WNOHANG and growing pauses; wait_child blocks.
 */
#include "system/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

// Passed to the spawn calls below, so a child gets this process's environment.
extern char** environ;

namespace qm {
namespace {

// posix_spawn's attribute and file-action objects, destroyed however the
// start ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false;
    bool have_attr = false;

    SpawnSetup() {
        if (int rc = posix_spawn_file_actions_init(&actions))
            throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions_init");
        have_actions = true;
        if (int rc = posix_spawnattr_init(&attr))
            throw std::system_error(rc, std::generic_category(), "posix_spawnattr_init");
        have_attr = true;
    }
    ~SpawnSetup() {
        if (have_attr) posix_spawnattr_destroy(&attr);
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
    }
    // A copy would destroy the same spawn objects a second time.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The posix_spawn family returns its error number instead of setting errno, so rc itself goes into
// the exception.
void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// An exit with 3 gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137. A child that itself exits
// with 137 looks the same to the caller.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}


// Starts the command; its standard input is /dev/null, or input_fd when that
// is not negative.
pid_t spawn_command(const ChildCommand& command, int input_fd) {
    SpawnSetup setup;

    // File actions run in the child in the order they are added here. The dup2 also gives the
    // child a descriptor 0 without close-on-exec, although the pipe end itself was made with that
    // flag.
    if (input_fd >= 0)
        check(posix_spawn_file_actions_adddup2(&setup.actions, input_fd, STDIN_FILENO),
              "posix_spawn_file_actions_adddup2");
    else
        check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
              "posix_spawn_file_actions_addopen");
    if (command.output == ChildOutput::Discard) {
        check(posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null",
                                               O_WRONLY, 0),
              "posix_spawn_file_actions_addopen");
        // Standard error copies descriptor 1, so this has to follow the action that opens
        // /dev/null there.
        check(posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO),
              "posix_spawn_file_actions_adddup2");
    }
    // Coming after the output choice, this replaces standard error in either mode and leaves
    // standard output as chosen. It must also stay ahead of the action that closes the descriptors
    // from 3 up, which would close errors_fd before it could be copied.
    if (command.errors_fd >= 0)
        check(posix_spawn_file_actions_adddup2(&setup.actions, command.errors_fd, STDERR_FILENO),
              "posix_spawn_file_actions_adddup2");

    // Without these two flags the signal mask and the default-signal set stored below would be
    // ignored.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    // Only descriptors named in the file actions reach the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    check(posix_spawn_file_actions_addinherit_np(&setup.actions, STDIN_FILENO), "addinherit");
    check(posix_spawn_file_actions_addinherit_np(&setup.actions, STDOUT_FILENO), "addinherit");
    check(posix_spawn_file_actions_addinherit_np(&setup.actions, STDERR_FILENO), "addinherit");
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Listening sockets and open files of the service stay with the service.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");
#endif
    check(posix_spawnattr_setflags(&setup.attr, flags), "posix_spawnattr_setflags");
    // The child starts with no signal blocked, whatever the calling thread has blocked at the
    // time; a mask would otherwise be inherited through exec.
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigmask(&setup.attr, &none), "posix_spawnattr_setsigmask");
    // A service that ignores SIGPIPE must not pass that on.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    check(posix_spawnattr_setsigdefault(&setup.attr, &defaults), "posix_spawnattr_setsigdefault");

    // The array borrows its pointers from command, which outlives the spawn call. The two extra
    // places are for the program name in front and the null pointer that ends the list.
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = command.search_path
                 ? posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr,
                                argv.data(), environ)
                 : posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr,
                               argv.data(), environ);
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot start " + command.program);
    return pid;
}

}  // namespace

pid_t start_child(const ChildCommand& command) { return spawn_command(command, -1); }

ChildErrors::ChildErrors() {
    // O_NONBLOCK applies to both ends: text() can then stop at an empty pipe, and a child writing
    // to a full one gets an error instead of hanging.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
    read_end_ = FileDescriptor(ends[0]);
    write_end_ = FileDescriptor(ends[1]);
}

// Each call drains what has arrived since the last one and adds it to the text already kept.
const std::string& ChildErrors::text() {
    constexpr std::size_t KEPT = 64 * 1024;
    char buffer[4096];
    while (read_end_.get() >= 0) {
        const ssize_t n = ::read(read_end_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nothing more for now, or the end
        // Beyond the limit bytes are still read but dropped, which keeps room in the pipe. With
        // 65000 bytes kept and 4096 read, 65536 - 65000 = 536 are added, and after that none.
        text_.append(buffer, std::min(static_cast<std::size_t>(n), KEPT - std::min(KEPT, text_.size())));
    }
    return text_;
}

// Reaping releases the pid, so a second wait for the same child fails with ECHILD and throws.
int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    return decode_status(status);
}

namespace {

// The child's exit status when it has ended (and is now reaped), else nothing.
std::optional<int> exit_status_if_ended(pid_t pid) {
    for (;;) {
        int status = 0;
        // With WNOHANG, 0 means that the child is still running and -1 is an error; an interrupted
        // call is repeated.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return decode_status(status);
        if (done == 0) return std::nullopt;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
}

}  // namespace

// The child must not have been reaped yet, since its number could by then belong to another
// process. SIGKILL cannot be caught or ignored, so the wait that follows needs no limit.
void kill_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    wait_child(pid);
}

std::optional<int> wait_child_for(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        // The status is looked at before the clock, so even a limit of 0 reports a child that has
        // already ended. The pauses run 5, 10, 20, 40 and then 50 ms, which notices short runs
        // quickly without spinning on long ones.
        if (std::optional<int> status = exit_status_if_ended(pid)) return status;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    // Still running: someone must still collect its exit status.
    std::thread([pid] {
        // An exception leaving a thread's function would terminate the whole process, so a failed
        // wait ends here.
        try {
            wait_child(pid);
        } catch (...) {
        }
    }).detach();
    return std::nullopt;
}

int run_child(const ChildCommand& command) { return wait_child(start_child(command)); }

FedChild start_fed_child(const ChildCommand& command) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
    // This process's reading end is closed on return, which leaves the child's copy as the reader.
    // Were it kept open, writes after the child's end would fill the pipe instead of failing with
    // EPIPE.
    FileDescriptor read_end(ends[0]);
    FedChild child;
    child.input = FileDescriptor(ends[1]);
#if defined(F_SETPIPE_SZ)
    // A whole frame or more fits, so the writer blocks less often; a smaller
    // pipe is no error.
    ::fcntl(child.input.get(), F_SETPIPE_SZ, 1 << 20);
#endif
    // Only the writing end becomes non-blocking. The two ends of a pipe have separate status
    // flags, so the child still reads its standard input in the ordinary blocking way.
    const int flags = ::fcntl(child.input.get(), F_GETFL);
    ::fcntl(child.input.get(), F_SETFL, flags | O_NONBLOCK);
    child.pid = spawn_command(command, read_end.get());
    return child;
}

namespace {

// Writes once with SIGPIPE blocked in this thread; a SIGPIPE that the write
// raised is taken back before the mask is restored.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
    // A write to a pipe without a reader raises SIGPIPE in the writing thread itself. Blocking it
    // here keeps it pending, and the process-wide handling of the signal stays untouched.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE) {
        // A zero time-out takes a pending signal without waiting. This has to happen before the
        // old mask returns, or the signal would be delivered at that moment.
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The calls since the write may have changed errno, which feed_child reads to choose between
    // retrying and giving up.
    errno = saved;
    return n;
}

}  // namespace

// After false, part of the data may already be in the pipe. A size of 0 returns true without a
// write or a look at stop.
bool feed_child(const FileDescriptor& input, const void* data, std::size_t size,
                std::stop_token stop) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        if (stop.stop_requested()) return false;
        ssize_t n = write_without_sigpipe(input.get(), at, size);
        // A non-blocking write may take only part of the data: if 65536 of 100000 bytes go in, the
        // next round offers the remaining 34464.
        if (n > 0) {
            at += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Full: wait for room, looking at stop every 50 ms.
            pollfd waiting{input.get(), POLLOUT, 0};
            int ready = ::poll(&waiting, 1, 50);
            if (ready > 0 && (waiting.revents & (POLLERR | POLLHUP)) && !(waiting.revents & POLLOUT))
                return false;
            // Room, a time-out and an interrupted poll all lead back to the top, where stop is
            // looked at before the next write.
            continue;
        }
        return false;  // EPIPE: the child stopped reading; anything else likewise ends the feed
    }
    return true;
}

std::optional<int> wait_child_unless_stopped(pid_t pid, std::stop_token stop) {
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        // The exit status is checked before stop, so a child that has already ended gives its real
        // status even when stop was requested meanwhile. The pauses grow from 2 to 20 ms, and stop
        // is noticed after the current one.
        if (std::optional<int> status = exit_status_if_ended(pid)) return status;
        if (stop.stop_requested()) {
            kill_child(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace qm
