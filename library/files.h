// Files and directories: an exclusively opened file with exact-count reads
// and writes and 64-bit positions, and a directory with one-at-a-time
// enumeration, plus the file-system statics both need, and a writer that
// replaces a file's content whole. Failures throw FileException (801-821, or
// 2 for an empty argument); the boolean statics and the writer report
// failure by false.
#ifndef VYRSYSTEM_FILES_H
#define VYRSYSTEM_FILES_H

#include "types.h"
#include "cstring.h"

#include <cstddef>
#include <string>

namespace VyrSystem {

class VYR_API File {
public:
    // How open treats an existing or a missing file.
    enum CREATE : int {
        OpenExisting = 0,      // open; fail when missing
        OpenAlways = 1,        // open, creating when missing
        TruncateExisting = 2,  // open and empty; fail when missing
        CreateNew = 3,         // create; fail (804) when it exists
        CreateAlways = 4,      // create, or empty an existing file
    };
    // Access.
    enum MODE : int {
        Read = 0,
        Write = 1,
        ReadWrite = 2,
    };

    File();
    // A file still open is closed; a failure of that close is swallowed.
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens path for this object alone: a second opener of the same file
    // (through File) fails with 805 and leaves the file as it was. A
    // directory is refused (805).
    void open(const cstring& path, CREATE c, MODE m);
    // The object is closed afterwards even when the system refuses (807).
    void close();
    // Exactly n bytes, else 808 (809 for write).
    void read(void* buf, UINT32 n);
    void write(void* buf, UINT32 n);
    void setOffset(UINT64 pos);
    UINT64 fileSize();
    void setFileSize(UINT64 size);
    cstring systemPath();
    bool isOpen() const { return handle >= 0; }

    // An existing entry that is not a directory.
    static bool exists(const cstring& path);
    static void remove(const cstring& path);
    // Copies src to dst. 814 when dst exists and overwrite is false; 813 when
    // the copy fails, including a dst that is src itself.
    static void copyToFile(const cstring& src, const cstring& dst, bool overwrite);
    // Copies src into the directory dir under its own name.
    static void copyToDirectory(const cstring& src, const cstring& dir, bool overwrite);
    // Moves src to dst; never replaces an existing dst (817 when overwrite is
    // false, 818 otherwise). Works across file systems by copy and delete.
    static void move(const cstring& src, const cstring& dst, bool overwrite);
    // The part after the last separator; empty when the path ends with a
    // separator, when that separator is its first character, or when it has
    // none.
    static cstring fileNameFromPath(const cstring& path);
    // Writes text (without a terminating zero) to path, replacing its
    // contents. False when path exists and overwrite is false, or on failure.
    static bool cstringToFile(const cstring& path, cstring text, bool overwrite);

private:
    void _requireOpen() const;
    void _closeHandle() noexcept;

    int handle;
    cstring path;
    bool canRead;
    bool canWrite;
};

// Writes the whole new content of a file so that it takes the old content's
// place only once it is complete and on disk: the bytes go to a temporary
// file beside the target, which is synced and renamed over it. A failure
// before the commit leaves the old content in place and no temporary behind.
// A symbolic link is followed, so the file it names is replaced and the link
// stays; a file being replaced keeps its owner, group and permission bits.
//
// A rename would break what a user relies on where the file has other hard
// links (they would keep the old content), where its owner or group cannot be
// given to a new file, or where no temporary can be made beside it (a
// directory this process may not write). Such a file is written in place:
// the new content is gathered in memory and copied over the old one at the
// commit, which is then no longer all or nothing.
class VYR_API ReplacingWriter {
public:
    // The permission bits of a file that does not exist yet.
    enum NEWMODE : int {
        Plain = 0,    // what a plain create gives (0666 under the umask)
        Private = 1,  // owner read and write only, whatever the umask
    };

    ReplacingWriter();
    // A temporary not committed is removed.
    ~ReplacingWriter();
    ReplacingWriter(const ReplacingWriter&) = delete;
    ReplacingWriter& operator=(const ReplacingWriter&) = delete;

    // Starts the new content of path. False when path names something other
    // than a regular file, or a new file that cannot be made, or an existing
    // one that can neither be replaced nor written. The temporary is private
    // from its first byte unless it is a plain new file.
    bool open(const cstring& path, NEWMODE m);
    // Where the new content goes, for writers that take a descriptor (-1 when
    // none is open).
    int descriptor() const { return handle; }
    // Appends exactly size bytes; false on any failure.
    bool write(const void* data, size_t size);
    // Syncs the content, renames it over the target and syncs the directory
    // (or copies it over the target and syncs that). False, with the
    // temporary removed, on any failure.
    bool commit();
    // Drops the new content; the target stays as it was.
    void abandon() noexcept;

    // The whole content at once.
    static bool replace(const cstring& path, const void* data, size_t size, NEWMODE m);

private:
    bool _openInPlace();
    bool _commitInPlace();
    bool _commitByRename();

    int handle;
    // The target itself, open for writing, when it is written in place.
    int inPlace;
    std::string target;
    std::string temporary;
};

class VYR_API Directory {
public:
    // Names the directory by its absolute path ending with "/"; a relative
    // path is taken from the working directory. Empty path: 2.
    explicit Directory(const cstring& path);
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    cstring getPath();
    // Starts an enumeration of the entries matching a pattern in which "*"
    // stands for any run of characters and "?" for one character; every other
    // character stands for itself ("*.*" or an empty pattern: every entry, "."
    // and ".." included). 821 when the path is not an existing directory.
    void enumBegin(const cstring& pattern);
    bool enumNext();
    cstring enumName();
    cstring enumFullPath();
    bool enumIsFile();
    bool enumIsDir();
    // Entries of the directory that are files / directories ("." and ".."
    // not counted). These restart the enumeration.
    UINT32 fileCount();
    UINT32 dirCount();

    static bool exists(const cstring& path);
    static bool create(const cstring& path);
    static bool remove(const cstring& path);
    // Removes a directory tree. Symbolic links inside it are removed, never
    // followed. A file that cannot be deleted throws 812.
    static bool removeRecurse(const cstring& path);
    // Replaces the directory to (whatever it holds) by from. The old to is
    // moved aside and deleted only once from is in its place, so a false
    // result (from missing, the same as to, one inside the other, a move the
    // system refuses, such as one to another file system) leaves both as they
    // were. A file of the old tree that cannot be deleted afterwards throws
    // 812, with from already in place.
    static bool rename(const cstring& from, const cstring& to);
    // Copies the files of src matching pattern into dst; existing targets and
    // subdirectories are skipped. 821 when src is not a directory.
    static bool copy(const cstring& src, const cstring& dst, const cstring& pattern, bool overwrite);
    static cstring separator();
    // Backslashes become "/".
    static cstring preparePath(const cstring& path);
    static cstring getWorkingDirectory();
    // The path with its trailing separators replaced by one "/"; a text
    // without a non-separator character comes back unchanged.
    static cstring appendSlash(const cstring& path, bool prepare);

private:
    void _closeSearch() noexcept;
    bool _readMatching();
    UINT32 _countEntries(bool directories);

    cstring path;
    cstring currentName;
    cstring pattern;
    void* find;
    bool firstPending;
    bool current;
};

} // namespace VyrSystem

#endif
