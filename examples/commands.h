// The subcommands of vyr-echo; each returns the process's exit status.
#ifndef VYR_ECHO_COMMANDS_H
#define VYR_ECHO_COMMANDS_H

#include "options.h"

#include <chrono>

namespace VyrEcho {

// Bounds of the client's waits.
const unsigned short CONNECT_TIMEOUT_MS = 3000;
const std::chrono::milliseconds HANDSHAKE_TIMEOUT(5000);
const std::chrono::milliseconds REPLY_TIMEOUT(15000);

int runKeys(const Options& options);
int runServe(const Options& options);
int runCall(const Options& options);
int runDemo(const Options& options);

// Writes "x509.pem" and "privkey.pem" into directory (made when missing);
// throws std::runtime_error, or VyrSystem::Exception from the library.
void writeKeyFiles(const std::string& directory);

}  // namespace VyrEcho

#endif
