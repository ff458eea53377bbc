// The library's process-wide set-up and shut-down, in the order a host must
// keep: the error texts (ErrorTexts below, first so that every later failure
// reads well), sockets, the signal listener and TLS, then the data
// directory, then the TLS contexts (which read the key files from the data
// directory). Shut-down runs the other way round, and every
// connection pool and listener pool must be gone before it starts.
#ifndef VYR_ECHO_HOST_LIBRARY_H
#define VYR_ECHO_HOST_LIBRARY_H

#include <vyrsystem/errdefs.h>
#include <vyrsystem/sslsocket.h>

#include <boost/shared_ptr.hpp>

#include <string>

namespace VyrEcho {

// Loads the error-definitions file shipped with vyr-echo (see
// errorTextsFile) for the lifetime of the object; the library's exceptions
// then carry readable texts. Without the file they carry "Unknown Error"
// and their code.
class ErrorTexts {
public:
    ErrorTexts();
    ~ErrorTexts();
    ErrorTexts(const ErrorTexts&) = delete;
    ErrorTexts& operator=(const ErrorTexts&) = delete;

private:
    bool m_loaded = false;
};

class HostLibrary {
public:
    // Throws VyrSystem::Exception when a set-up step fails and UsageError
    // when dataDir is not a directory. The TLS contexts are made only when
    // tls is true, since they need the key files. Without TLS dataDir may
    // be empty: no data directory is set then.
    HostLibrary(const std::string& dataDir, bool tls, bool verbose);
    ~HostLibrary();
    HostLibrary(const HostLibrary&) = delete;
    HostLibrary& operator=(const HostLibrary&) = delete;

    // Makes the TLS contexts, once the key files are in the data directory.
    void makeTlsContexts();
    // The TLS contexts for managers and listener pools; empty without TLS.
    boost::shared_ptr<VyrSystem::SSLHelper> ssl() const { return m_ssl; }

private:
    // Throws UsageError when a key file is missing from the data directory.
    void checkKeyFiles() const;
    void _release() noexcept;

    std::string m_dataDir;
    bool m_sockets = false;
    bool m_signals = false;
    bool m_tls = false;
    boost::shared_ptr<VyrSystem::SSLHelper> m_ssl;
};

// The error-definitions file shipped with vyr-echo: beside the program in
// a build tree, or in share/vyrsystem of its installation; "" when neither
// exists.
std::string errorTextsFile();

// One line for an exception of the library: its message, with the code.
std::string describe(const VyrSystem::Exception& e);

}  // namespace VyrEcho

#endif
