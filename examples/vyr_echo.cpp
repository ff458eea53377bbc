// vyr-echo: an echo server and client on libvyrsystem, and a demo that runs
// both. See "vyr-echo --help".
#include "commands.h"
#include "options.h"
#include "output.h"

#include <cstdio>

int main(int argc, char** argv)
{
    using namespace VyrEcho;
    try {
        Options options = parseOptions(argc, argv);
        if (options.help) {
            std::fputs(helpText(options.command).c_str(), stdout);
            return EXIT_OK;
        }
        if (options.command == "keys") return runKeys(options);
        if (options.command == "serve") return runServe(options);
        if (options.command == "call") return runCall(options);
        return runDemo(options);
    } catch (const UsageError& e) {
        std::string command = e.command().empty() ? std::string() : e.command() + " ";
        complain("%s (see: vyr-echo %s--help)", e.what(), command.c_str());
        return EXIT_REFUSED;
    }
}
