#include "host_library.h"

#include "options.h"
#include "server_process.h"

#include <vyrsystem/errorload.h>
#include <vyrsystem/socket.h>
#include <vyrsystem/util.h>
#include <vyrsystem/verbose.h>
#include <vyrsystem/xml.h>

#include <sys/stat.h>

namespace VyrEcho {
namespace {

const char* const ERROR_TEXTS_NAME = "vyr-echo-errors.xml";

bool isFile(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isDirectory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string errorTextsFile()
{
    std::string program;
    try {
        program = ownExecutable();
    } catch (const std::exception&) {
        return "";
    }
    std::string directory = program.substr(0, program.rfind('/') + 1);
    for (const std::string& candidate :
         {directory + ERROR_TEXTS_NAME, directory + "../share/vyrsystem/" + ERROR_TEXTS_NAME}) {
        if (isFile(candidate)) return candidate;
    }
    return "";
}

std::string describe(const VyrSystem::Exception& e)
{
    return e.getErrorMessage().c_str();
}

HostLibrary::HostLibrary(const std::string& dataDir, bool tls, bool verbose) : m_dataDir(dataDir)
{
    VyrSystem::console()->enableDebug(verbose);
    // CommonDataPathInit falls back to "./data" for a directory that does
    // not exist; a host that was given a directory wants that one or none.
    if (!dataDir.empty() && !isDirectory(dataDir)) throw UsageError("no such directory: " + dataDir);
    if (tls) checkKeyFiles();
    try {
        VyrSystem::SocketLibInit();
        m_sockets = true;
        VyrSystem::SignalLibInit();
        m_signals = true;
        VyrSystem::SSLLibInit();
        m_tls = true;
        if (!dataDir.empty() && !VyrSystem::CommonDataPathInit(dataDir.c_str())) {
            throw UsageError("cannot use the data directory " + dataDir);
        }
        if (tls) makeTlsContexts();
    } catch (...) {
        _release();
        throw;
    }
}

void HostLibrary::checkKeyFiles() const
{
    // Found before anything starts, so that the user learns how to make them.
    for (const char* name : {"x509.pem", "privkey.pem"}) {
        std::string path = m_dataDir + "/" + name;
        if (!isFile(path)) {
            throw UsageError("no " + path + " for TLS (make the key files with: vyr-echo keys DIR)");
        }
    }
}

void HostLibrary::makeTlsContexts()
{
    if (m_ssl) return;
    checkKeyFiles();
    m_ssl = VyrSystem::SSLHelper::newSSLHelper();
}

HostLibrary::~HostLibrary()
{
    _release();
}

ErrorTexts::ErrorTexts()
{
    std::string path = errorTextsFile();
    if (path.empty()) return;
    try {
        m_loaded = VyrSystem::ErrorInit(path.c_str());
    } catch (const VyrSystem::Exception&) {
        // The library's line has named the file and why; the codes go on
        // without their texts.
    }
}

ErrorTexts::~ErrorTexts()
{
    if (m_loaded) VyrSystem::ErrorExit();
    // The error file was the only XML this program reads.
    VyrSystem::XmlLibraryFree();
}

void HostLibrary::_release() noexcept
{
    m_ssl.reset();
    try {
        if (m_signals) VyrSystem::SignalLibExit();
        if (m_tls) VyrSystem::SSLLibExit();
        if (m_sockets) VyrSystem::SocketLibExit();
    } catch (const VyrSystem::Exception& e) {
        VyrSystem::console()->error("vyr-echo", e.getErrorCode(), "shut-down: %s", describe(e).c_str());
    }
    m_signals = m_tls = m_sockets = false;
}

}  // namespace VyrEcho
