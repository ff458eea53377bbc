// Redirects standard output or standard error of the test process into a
// temporary file, so a test can check byte for byte what the library wrote.
#ifndef VYRSYSTEM_TESTS_OUTPUT_CAPTURE_H
#define VYRSYSTEM_TESTS_OUTPUT_CAPTURE_H

#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

class OutputCapture {
public:
    explicit OutputCapture(FILE* stream) : stream(stream), fd(fileno(stream))
    {
        std::fflush(stream);
        temp = std::tmpfile();
        saved = dup(fd);
        if (temp == nullptr || saved < 0 || dup2(fileno(temp), fd) < 0)
            throw std::runtime_error("cannot redirect output");
    }

    ~OutputCapture()
    {
        _restore();
        if (temp != nullptr)
            std::fclose(temp);
    }

    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Stops capturing and returns everything written meanwhile.
    std::string finish()
    {
        _restore();
        std::string text;
        if (temp == nullptr)
            return text;
        std::rewind(temp);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, temp)) > 0)
            text.append(buffer, n);
        std::fclose(temp);
        temp = nullptr;
        return text;
    }

private:
    void _restore()
    {
        if (saved < 0)
            return;
        std::fflush(stream);
        dup2(saved, fd);
        close(saved);
        saved = -1;
    }

    FILE* stream;
    int fd;
    int saved = -1;
    FILE* temp = nullptr;
};

#endif
