// Why a listening socket cannot be had on an address and port, found before
// anything starts, so that a --bind address that is not this machine's is a
// bad argument rather than a failure of the running server.
#ifndef VYR_ECHO_LISTEN_FAILURE_H
#define VYR_ECHO_LISTEN_FAILURE_H

#include <string>

namespace VyrEcho {

struct ListenFailure {
    enum Kind {
        None,         // it works now: the cause has gone
        BadAddress,   // the address does not resolve, or is not one of this machine's
        Refused       // the system refused it: port in use, permission, ...
    };
    Kind kind = None;
    std::string reason;  // one phrase for the user; empty for None
};

// Resolves host and port as the library does (IPv4), binds a socket to the
// first address with SO_REUSEADDR and listens on it, then closes it.
ListenFailure probeListen(const std::string& host, const std::string& port);

}  // namespace VyrEcho

#endif
