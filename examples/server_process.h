// The demo's server: "vyr-echo serve" run as a second process, its output
// collected through a pipe, stopped by SIGTERM.
#ifndef VYR_ECHO_SERVER_PROCESS_H
#define VYR_ECHO_SERVER_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VyrEcho {

class ServerProcess {
public:
    ServerProcess() = default;
    // Kills and reaps a server that was not stopped.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts program with args (args[0] is the program's name), standard
    // output and standard error both into the pipe. Throws std::runtime_error.
    void start(const std::string& program, const std::vector<std::string>& args);

    // The first output line that starts with prefix, waiting at most
    // timeout; false when it did not come (the server ended or took too long).
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout, std::string& line);

    // SIGTERM, then waits at most timeout for the end (SIGKILL after that).
    // Returns the exit status, or 128 + the signal that ended it.
    int stop(std::chrono::milliseconds timeout);

    pid_t pid() const { return m_pid; }
    // Every line the server wrote so far, without line ends.
    std::vector<std::string> lines();

private:
    void _readOutput(int fd);
    int _reap(std::chrono::milliseconds timeout);

    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_outputClosed = false;
};

// The path of the running program, for starting another copy of it.
std::string ownExecutable();

}  // namespace VyrEcho

#endif
