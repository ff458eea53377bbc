/*
 * Turns argv into an Options value for one subcommand, checks it, and supplies each command's help
 * text. parseWords walks the words once. The first bare word is the command and later bare words
 * are positional. Each option is looked up in the set that optionsOf gives for the command named
 * so far, recorded in seen, and stored by setOption. checkCommand then enforces each command's
 * required options, positional count and port range. parseOptions rethrows any UsageError with the
 * command parsed up to the throw, so the message can point to that command's help.
 */
#include "options.h"

#include <cstdlib>
#include <set>
#include <vector>

namespace VyrEcho {
namespace {

// These are the words accepted as the first bare word; "help" is among them so that "help serve"
// works.
const char* const COMMANDS[] = {"keys", "serve", "call", "demo", "help"};

bool isCommand(const std::string& word)
{
    for (const char* command : COMMANDS) {
        if (word == command) return true;
    }
    return false;
}

// The options each command takes besides --help and --verbose; those marked
// with a trailing '=' take a value.
std::set<std::string> optionsOf(const std::string& command)
{
    // An option given before the command is looked up in the empty set, so "--port 1 serve" is
    // refused as unknown; --help and --verbose are handled before this lookup and work anywhere.
    if (command == "serve") return {"--data=", "--port=", "--bind=", "--tls", "--user="};
    if (command == "call") return {"--data=", "--host=", "--port=", "--tls", "--user="};
    return {};
}

// Ports are decimal digits only, so that "8o80" or "-1" is never read as a
// number the user did not mean.
void checkPort(const std::string& port, bool zeroAllowed)
{
    // At most five characters are allowed, and then the range is checked: "65536" passes the digit
    // check but not the limit of 65535. Anything that is not all digits becomes -1, which is below
    // either lower bound.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    long value = digits ? std::strtol(port.c_str(), nullptr, 10) : -1;
    if (value < (zeroAllowed ? 0 : 1) || value > 65535) {
        throw UsageError("bad port '" + port + "' (a number from " + (zeroAllowed ? "0" : "1") +
                         " to 65535)");
    }
}

void splitUser(const std::string& value, Options& options)
{
    std::string::size_type colon = value.find(':');
    // The value splits at the first colon, so "alice:a:b" gives user "alice" and password "a:b".
    // An empty name is refused, but an empty password, as in "alice:", is kept.
    if (colon == std::string::npos || colon == 0) {
        throw UsageError("bad --user '" + value + "' (expected NAME:PASSWORD)");
    }
    options.hasUser = true;
    options.user = value.substr(0, colon);
    options.password = value.substr(colon + 1);
}

void setOption(const std::string& name, const std::string& value, Options& options)
{
    // --host and --bind share the host field; only bindGiven tells them apart afterwards.
    if (name == "--data") options.dataDir = value;
    else if (name == "--host" || name == "--bind") options.host = value;
    else if (name == "--port") options.port = value;
    else if (name == "--user") splitUser(value, options);
    if (name == "--bind") options.bindGiven = true;
}

void requireOption(bool given, const std::string& command, const char* option)
{
    if (!given) throw UsageError(command + " needs " + option);
}

void checkCommand(Options& options, const std::vector<std::string>& positional,
                  const std::set<std::string>& seen)
{
    const std::string& command = options.command;
    // keys and call take exactly one positional word (the directory or the text) and the others
    // take none; the first surplus word is named in the error.
    std::string::size_type wanted = (command == "keys" || command == "call") ? 1 : 0;
    if (positional.size() > wanted) {
        throw UsageError("unexpected argument '" + positional[wanted] + "'");
    }
    if (command == "keys") {
        requireOption(positional.size() == 1, command, "a directory: keys DIR");
        options.dataDir = positional[0];
    } else if (command == "serve") {
        requireOption(seen.count("--data") != 0, command, "--data DIR");
        requireOption(seen.count("--port") != 0, command, "--port P");
        // serve accepts port 0, while call below needs 1 to 65535.
        checkPort(options.port, true);
    } else if (command == "call") {
        // Only TLS reads the key files; a plain call needs no directory.
        requireOption(seen.count("--data") != 0 || !options.tls, command, "--data DIR with --tls");
        requireOption(seen.count("--host") != 0, command, "--host H");
        requireOption(seen.count("--port") != 0, command, "--port P");
        requireOption(positional.size() == 1, command, "the TEXT to send");
        // An empty echo would print nothing but its round-trip time.
        requireOption(!positional[0].empty(), command, "a TEXT that is not empty");
        checkPort(options.port, false);
        options.text = positional[0];
    }
    // An inline empty value such as "--data=" passes parsing, so empty values are refused here,
    // after the per-command checks.
    if (seen.count("--data") != 0 && options.dataDir.empty()) throw UsageError("--data needs a directory");
    if (seen.count("--host") != 0 && options.host.empty()) throw UsageError("--host needs a host name");
    if (seen.count("--bind") != 0 && options.host.empty()) throw UsageError("--bind needs an address");
}

Options parseWords(int argc, const char* const* argv, Options& options)
{
    std::vector<std::string> positional;
    std::set<std::string> seen;
    bool optionsEnded = false;

    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // A word is positional when "--" came before it, when it is empty or "-", or when it does
        // not start with '-'; the first such word must name a command.
        if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
            if (options.command.empty()) {
                if (!isCommand(word)) {
                    throw UsageError("unknown command '" + word + "' (commands: keys, serve, call, demo)");
                }
                options.command = word;
            } else {
                positional.push_back(word);
            }
            continue;
        }
        // After "--" even a word like "-x" is positional, which lets call send a TEXT that starts
        // with a dash.
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            options.help = true;
            continue;
        }
        if (word == "--verbose" || word == "-v") {
            options.verbose = true;
            continue;
        }

        std::string name = word;
        std::string value;
        bool inlineValue = false;
        // "--port=8080" splits into name "--port" and value "8080"; without '=' the value, if one
        // is needed, is the next word.
        std::string::size_type equals = word.find('=');
        if (equals != std::string::npos) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
            inlineValue = true;
        }
        std::set<std::string> known = optionsOf(options.command);
        bool takesValue = known.count(name + "=") != 0;
        if (!takesValue && known.count(name) == 0) {
            throw UsageError("unknown option '" + name + "'" +
                             (options.command.empty() ? std::string() : " for " + options.command));
        }
        // Each option may appear only once, flags included, so "--tls --tls" is refused.
        if (!seen.insert(name).second) throw UsageError("option '" + name + "' given twice");
        if (!takesValue) {
            if (inlineValue) throw UsageError("option '" + name + "' takes no value");
            if (name == "--tls") options.tls = true;
            continue;
        }
        if (!inlineValue) {
            // The next word is taken as the value whatever it looks like: "--port --tls" gives
            // port "--tls", which checkPort later refuses.
            if (i + 1 >= argc) throw UsageError("option '" + name + "' needs a value");
            value = argv[++i];
        }
        setOption(name, value, options);
    }

    // With no command word, --help alone means the overview and an empty command line means demo.
    if (options.command.empty()) options.command = options.help ? "help" : "demo";
    if (options.command == "help") {
        options.help = true;
        // "help serve" becomes the serve help; "help help" clears the command so that helpText
        // gives the overview, as a bare "help" does.
        if (positional.size() > 1 || (positional.size() == 1 && !isCommand(positional[0]))) {
            throw UsageError("help takes one of: keys, serve, call, demo");
        }
        if (!positional.empty()) options.command = positional[0];
        if (options.command == "help") options.command.clear();
        return options;
    }
    // A --help request skips checkCommand, so "serve --help" prints help even though --data and
    // --port are missing.
    if (options.help) return options;
    checkCommand(options, positional, seen);
    return options;
}

}  // namespace

Options parseOptions(int argc, const char* const* argv)
{
    Options options;
    try {
        // parseWords fills options in place, so on a throw options.command still holds the command
        // parsed so far, or nothing if the command word itself was refused.
        return parseWords(argc, argv, options);
    } catch (const UsageError& e) {
        throw UsageError(e.what(), options.command);
    }
}

std::string helpText(const std::string& command)
{
    if (command == "keys") {
        return "usage: vyr-echo keys DIR\n"
               "\n"
               "Writes a new 2048-bit RSA key (\"privkey.pem\", mode 0600) and a self-signed\n"
               "certificate for it (\"x509.pem\") into DIR, which is made when missing.\n"
               "Existing key files are left alone: remove them first to replace them.\n"
               "Both sides of a TLS connection load these two files from their --data DIR.\n";
    }
    if (command == "serve") {
        return "usage: vyr-echo serve --data DIR --port P [--bind ADDR] [--tls] [--user NAME:PASSWORD]\n"
               "\n"
               "Runs the echo server until SIGINT or SIGTERM.\n"
               "  --data DIR            the data directory (holds the key files for --tls)\n"
               "  --port P              the port to listen on; 0 takes a free one\n"
               "  --bind ADDR           the address to listen on (default 127.0.0.1)\n"
               "  --tls                 TLS on every accepted connection\n"
               "  --user NAME:PASSWORD  require a login, and accept this one\n"
               "The first line it prints once it listens is \"listening on ADDR:PORT ...\".\n"
               "Exit status: 0 stopped by a signal, 1 failure (such as a port in use),\n"
               "2 bad arguments (also a --bind address that is not this machine's).\n";
    }
    if (command == "call") {
        return "usage: vyr-echo call [--data DIR] --host H --port P [--tls] [--user NAME:PASSWORD] TEXT\n"
               "\n"
               "Connects to an echo server, logs in when --user is given, sends TEXT (not\n"
               "empty) and prints the reply with its round-trip time.\n"
               "  --data DIR            the data directory with the key files; needed with --tls\n"
               "  --host H --port P     where the server listens\n"
               "  --tls                 connect over TLS (the server runs with --tls too)\n"
               "  --user NAME:PASSWORD  the login to present\n"
               "Exit status: 0 reply received, 1 failure, 2 bad arguments or login refused.\n";
    }
    if (command == "demo") {
        return "usage: vyr-echo demo [--verbose]\n"
               "\n"
               "Makes a temporary data directory with new keys, starts \"vyr-echo serve\" as a\n"
               "second process on a free loopback port with TLS and a login, connects to it,\n"
               "shows the handshake, echoes a small and a large request with their round-trip\n"
               "times, shows requests refused without a valid login, then stops both sides\n"
               "and removes the directory. Exit status 0 when every step did what it should.\n";
    }
    // Any other argument, including "" and "help", reaches the overview.
    return "usage: vyr-echo [--verbose] [COMMAND [OPTIONS]]\n"
           "\n"
           "An echo server and client built on libvyrsystem.\n"
           "  keys DIR     write a key and a self-signed certificate into DIR\n"
           "  serve ...    run the echo server\n"
           "  call ...     send one request to an echo server\n"
           "  demo         both sides on loopback, step by step (the default)\n"
           "\n"
           "  --help       help for the command: vyr-echo COMMAND --help\n"
           "  --verbose    the library's debug output as well\n"
           "Exit status: 0 success, 1 failure, 2 bad arguments or login refused.\n";
}

}  // namespace VyrEcho
