// Command line of vyr-echo: one subcommand and its options.
#ifndef VYR_ECHO_OPTIONS_H
#define VYR_ECHO_OPTIONS_H

#include <stdexcept>
#include <string>

namespace VyrEcho {

// Exit statuses of every subcommand.
enum ExitStatus {
    EXIT_OK = 0,
    EXIT_FAILED = 1,   // the job was tried and did not work
    EXIT_REFUSED = 2   // bad arguments, or the server refused the login
};

// A command line that cannot be run; the text is one line for the user.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& what, const std::string& command = std::string())
        : std::runtime_error(what), m_command(command)
    {
    }
    // The subcommand it was given for, when known.
    const std::string& command() const { return m_command; }

private:
    std::string m_command;
};

struct Options {
    std::string command;            // "keys", "serve", "call", "demo" or "help"
    bool help = false;              // --help: print the command's help only
    bool verbose = false;           // --verbose: the library's debug output
    std::string dataDir;            // --data, or the directory of "keys"
    std::string host = "127.0.0.1"; // --host (call) or --bind (serve)
    bool bindGiven = false;         // --bind was given
    std::string port;               // --port, digits only
    bool tls = false;               // --tls
    bool hasUser = false;           // --user was given
    std::string user;               // the NAME of --user NAME:PASSWORD
    std::string password;           // the PASSWORD of --user NAME:PASSWORD
    std::string text;               // the TEXT of "call"
};

// Parses argv; throws UsageError with the line to show. With no subcommand
// the command is "demo".
Options parseOptions(int argc, const char* const* argv);

// The help text of a command ("" or "help" for the overview).
std::string helpText(const std::string& command);

}  // namespace VyrEcho

#endif
