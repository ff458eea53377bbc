// Portable part of files and directories: path texts and the operations
// built from the platform primitives in files_posix.cpp.
#include "files.h"

#include "errdefs.h"

#include <string>

namespace VyrSystem {

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

std::string toStd(const cstring& s)
{
    return std::string(s.c_str(), s.length());
}

// The text after the last separator (the whole text when there is none).
std::string lastComponent(const std::string& path)
{
    size_t pos = path.size();
    while (pos > 0 && !isSeparator(path[pos - 1])) --pos;
    return path.substr(pos);
}

} // namespace

// ----------------------------------------------------------------- File

cstring File::fileNameFromPath(const cstring& path)
{
    const std::string text = toStd(path);
    const size_t pos = text.find_last_of("/\\");
    if (pos == std::string::npos || pos == 0 || pos + 1 == text.size()) return cstring();
    return cstring(text.substr(pos + 1));
}

void File::copyToDirectory(const cstring& src, const cstring& dir, bool overwrite)
{
    if (src.empty() || dir.empty()) throw FileException(2);
    // A bare file name, or one right under the root, is still a name to copy
    // under: only a path that ends with a separator has none.
    const std::string name = lastComponent(toStd(src));
    if (name.empty()) throw FileException(813);
    copyToFile(src, Directory::appendSlash(dir, true) + name, overwrite);
}

bool File::cstringToFile(const cstring& path, cstring text, bool overwrite)
{
    const bool replacing = exists(path);
    if (!overwrite && replacing) return false;
    File file;
    try {
        if (replacing) {
            // Held open while the new content is written beside it, so a
            // file another File holds is still refused; the old content stays
            // until the new one is complete on disk.
            file.open(path, OpenExisting, Write);
            const bool replaced =
                ReplacingWriter::replace(path, text.c_str(), text.length(), ReplacingWriter::Plain);
            file.close();
            return replaced;
        }
        file.open(path, CreateAlways, Write);
        if (!text.empty()) file.write(const_cast<char*>(text.c_str()), text.length());
        file.close();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

// ------------------------------------------------------------ Directory

cstring Directory::separator()
{
    return cstring("/");
}

cstring Directory::preparePath(const cstring& path)
{
    std::string text = toStd(path);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return cstring(text);
}

cstring Directory::appendSlash(const cstring& path, bool prepare)
{
    const cstring prepared = prepare ? preparePath(path) : path;
    std::string text = toStd(prepared);
    size_t end = text.size();
    while (end > 0 && isSeparator(text[end - 1])) --end;
    if (end == 0) return prepared;
    text.resize(end);
    text += '/';
    return cstring(text);
}

cstring Directory::getPath()
{
    return path;
}

cstring Directory::enumName()
{
    return current ? currentName : cstring();
}

cstring Directory::enumFullPath()
{
    return current ? path + currentName : cstring();
}

bool Directory::enumNext()
{
    current = false;
    if (find == nullptr) return false;
    if (firstPending) {
        firstPending = false;
        current = true;
        return true;
    }
    current = _readMatching();
    return current;
}

UINT32 Directory::fileCount()
{
    return _countEntries(false);
}

UINT32 Directory::dirCount()
{
    return _countEntries(true);
}

UINT32 Directory::_countEntries(bool directories)
{
    UINT32 count = 0;
    try {
        enumBegin("*");
        while (enumNext()) {
            if (directories) {
                const cstring name = enumName();
                if (name == cstring(".") || name == cstring("..")) continue;
                if (enumIsDir()) ++count;
            } else if (enumIsFile()) {
                ++count;
            }
        }
    } catch (const Exception&) {
        // A count cut short by a failure is still the count so far.
    }
    return count;
}

bool Directory::copy(const cstring& src, const cstring& dst, const cstring& pattern, bool)
{
    if (src.empty() || dst.empty() || pattern.empty()) return false;
    Directory source(src);
    Directory target(dst);
    source.enumBegin(pattern);
    while (source.enumNext()) {
        if (!source.enumIsFile()) continue;
        try {
            File::copyToDirectory(source.getPath() + source.enumName(), target.getPath(), false);
        } catch (const Exception&) {
            // One file that cannot be copied (or exists already) does not
            // stop the others.
        }
    }
    return true;
}

} // namespace VyrSystem
