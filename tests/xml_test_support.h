// Helpers shared by the XML and error-definition tests: a scratch directory,
// whole-file reads and writes, and a loopback listener that tells whether
// anybody tried to connect to it.
#ifndef VYRSYSTEM_TESTS_XML_TEST_SUPPORT_H
#define VYRSYSTEM_TESTS_XML_TEST_SUPPORT_H

#include "cstring.h"
#include "errdefs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

inline std::string str(const cstring& s)
{
    return std::string(s.c_str(), s.length());
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/vyr_xml_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = made;
    }
    ~TempDir()
    {
        const std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A listening TCP socket on 127.0.0.1 and an ephemeral port. A client's
// connect completes in the kernel's backlog, so right after a synchronous
// fetch attempt has returned, the attempt is visible without waiting.
class LoopbackListener {
public:
    LoopbackListener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port = ntohs(addr.sin_port);
    }
    ~LoopbackListener() { close(fd); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::string url(const std::string& file) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + file;
    }

    bool connectionPending() const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    int fd;
    unsigned short port;
};

#endif
