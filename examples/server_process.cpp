/*
 * Runs a second program with its standard output and standard error on one pipe, and lets the
 * caller wait for its lines and end it. start spawns the child and starts a reader thread that
 * splits the pipe into lines under m_lock and signals m_changed. waitForLine and lines read that
 * shared list. stop or the destructor signals the child, reaps it through _reap, then joins the
 * reader, which ends once the pipe reports end of file.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace VyrEcho {
namespace {

std::runtime_error systemError(const std::string& what, int error)
{
    return std::runtime_error(what + ": " + std::strerror(error));
}

// Closes the descriptors of a spawn that is given up, whatever happened.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Maps a wait status to a shell-style code: an exit of 2 gives 2, and death by SIGTERM (15) gives
// 143; anything else gives -1.
int waitStatusToExitCode(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string ownExecutable()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw systemError("cannot find the running program", errno);
    return std::string(path, static_cast<size_t>(length));
}

ServerProcess::~ServerProcess()
{
    if (m_pid > 0) {
        // A server left running is killed outright rather than asked to stop, then reaped so it
        // does not remain a zombie.
        kill(m_pid, SIGKILL);
        _reap(std::chrono::milliseconds(5000));
    }
    if (m_reader.joinable()) m_reader.join();
}

void ServerProcess::start(const std::string& program, const std::vector<std::string>& args)
{
    if (m_pid > 0) throw std::runtime_error("the server is already running");
    int pipeEnds[2];
    // O_CLOEXEC keeps both ends out of the child; only the copies that dup2 places on descriptors
    // 1 and 2 survive the exec.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw systemError("cannot make a pipe", errno);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, pipeEnds[1], 2);
    // The server starts with no blocked signals and the default handlers, so
    // SIGTERM ends it even when this process blocks or ignores it.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error code instead of setting errno, which is why error is what goes
    // to systemError.
    int error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    // The parent's write end is closed at once, whether or not the spawn succeeded, so the reader
    // sees end of file when the child's copies are gone.
    close(pipeEnds[1]);
    if (error != 0) {
        close(pipeEnds[0]);
        throw systemError("cannot start " + program, error);
    }
    m_pid = pid;
    // When pidfd_open fails this is -1, and _reap falls back to polling waitpid.
    m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    m_reader = std::thread(&ServerProcess::_readOutput, this, pipeEnds[0]);
}

void ServerProcess::_readOutput(int fd)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        pending.append(buffer, static_cast<size_t>(count));
        std::string::size_type end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(line);
            m_changed.notify_all();
        }
    }
    close(fd);
    std::lock_guard<std::mutex> guard(m_lock);
    // A last piece without a newline is kept as it is, untrimmed; m_outputClosed then lets waiters
    // stop waiting.
    if (!pending.empty()) m_lines.push_back(pending);
    m_outputClosed = true;
    m_changed.notify_all();
}

bool ServerProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout, std::string& line)
{
    std::unique_lock<std::mutex> guard(m_lock);
    size_t checked = 0;
    bool found = m_changed.wait_for(guard, timeout, [&] {
        for (; checked < m_lines.size(); ++checked) {
            if (m_lines[checked].compare(0, prefix.size(), prefix) == 0) {
                line = m_lines[checked];
                return true;
            }
        }
        return m_outputClosed;
    });
    // On a match, checked still points at that line and is below the size; when output closed
    // without a match, checked equals the size and the result is false.
    return found && checked < m_lines.size();
}

std::vector<std::string> ServerProcess::lines()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

int ServerProcess::stop(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0) throw std::runtime_error("the server is not running");
    kill(m_pid, SIGTERM);
    int status = _reap(timeout);
    // A -1 from the reap means the timeout passed with the process still alive, so it gets SIGKILL
    // and another 5 seconds.
    if (status < 0) {
        kill(m_pid, SIGKILL);
        status = _reap(std::chrono::milliseconds(5000));
    }
    if (m_reader.joinable()) m_reader.join();
    return status;
}

// The exit code once the process has ended within timeout, else -1. The
// process is reaped only when it has ended, so a later kill never reaches a
// recycled process id.
int ServerProcess::_reap(std::chrono::milliseconds timeout)
{
    if (m_pidfd >= 0) {
        struct pollfd ended = {m_pidfd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&ended, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        // On timeout or poll error nothing is reaped and m_pid stays set, so the caller can still
        // signal the process.
        if (ready <= 0) return -1;
    } else {
        // Without process descriptors (kernels before 5.3): poll the status.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status;
        pid_t done;
        while ((done = waitpid(m_pid, &status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
        return done < 0 ? -1 : waitStatusToExitCode(status);
    }
    int status = 0;
    pid_t done;
    do {
        // The descriptor became readable because the process ended, so this blocking waitpid
        // returns at once.
        done = waitpid(m_pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    close(m_pidfd);
    m_pidfd = -1;
    m_pid = -1;
    return done < 0 ? -1 : waitStatusToExitCode(status);
}

}  // namespace VyrEcho
