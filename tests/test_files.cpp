/*
 * Exercises File, ReplacingWriter and Directory against a real file system, each test inside a
 * fresh temporary directory made by the FilesTest fixture. Errors are checked through
 * errorCodeOf<FileException>, and every expectation reads 0 as a call that threw nothing. The
 * static helpers are checked through their boolean results. Small local helpers read, write and
 * list files with the C and C++ libraries, so each result is checked without going through the
 * code being tested. The later groups replace files under hard conditions: a write size limit, a
 * failing fsync, another owner, hard links and a read-only directory. In each case either the old
 * content survives whole or the new content lands whole. Tests that need root, a second file
 * system under /dev/shm or file flags skip themselves when these are not available.
 */
#include "files.h"

#include "binxml.h"

#include "errdefs.h"
#include "error_code.h"
#include "file_modes.h"
#include "file_size_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <climits>
#include <csignal>
#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <cstring>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace VyrSystem;

namespace {

// Builds the std::string from pointer and length rather than from c_str alone, so bytes after an
// embedded NUL still take part in comparisons.
std::string str(const cstring& s)
{
    return std::string(s.c_str(), s.length());
}

cstring cs(const std::string& s)
{
    return cstring(s);
}

std::string readAll(const std::string& path)
{
    // Opened in binary so no byte is translated. If the file is missing or unreadable the stream
    // fails, the iterator range is empty and the result is "". Tests that must tell an absent file
    // from an empty one use present instead.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& content)
{
    // Truncates any earlier content, so the file ends up holding exactly the given bytes. A
    // failure to open is not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool present(const std::string& path)
{
    struct stat info {};
    // lstat looks at the name itself and never follows a link, so a dangling symbolic link counts
    // as present.
    return lstat(path.c_str(), &info) == 0;
}

// Every test works in its own fresh directory and leaves the working
// directory as it found it.
class FilesTest : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so pattern holds the new directory's name afterwards.
    // The working directory is saved because several tests chdir and TearDown must put it back.
    void SetUp() override
    {
        char pattern[] = "/tmp/vyr_files_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root = pattern;
        char cwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        savedCwd = cwd;
    }
    void TearDown() override
    {
        // The working directory is restored before root is deleted, so a test that moved into root
        // does not leave the process inside a removed directory.
        if (chdir(savedCwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << savedCwd;
        // Some tests leave directories without write or search permission (0555, 0500). The chmod
        // -R u+rwx gives the owner access back so that rm -rf can empty them. The immutable flag
        // is not cleared here, so the test that sets it clears it itself.
        const std::string command = "chmod -R u+rwx '" + root + "' 2>/dev/null; rm -rf '" + root + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root;
    }

    // Paths under root. The name may contain slashes, as in "d/a.txt", and the result has no
    // trailing slash unless the name has one.
    std::string at(const std::string& name) const { return root + "/" + name; }
    // An ASSERT inside a helper returns only from the helper. A failed mkdir marks the test as
    // failed, but the caller goes on.
    void makeDir(const std::string& name) const { ASSERT_EQ(0, mkdir(at(name).c_str(), 0755)) << name; }

    // Absolute path of this test's private directory, with no trailing slash.
    std::string root;
    std::string savedCwd;
};

} // namespace

// ----------------------------------------------------------- File::open

struct OpenCase {
    File::CREATE create;
    bool existing;    // the file holds "old" before the open
    File::MODE mode;
    short code;       // 0: opens
    const char* after; // content right after the open (nullptr: the file is absent)
};

// Each disposition and mode pair runs on its own file caseN, so no row sees what an earlier row
// left behind.
TEST_F(FilesTest, OpenFollowsDispositionAndMode)
{
    using F = File;
    // Each row gives the code open must produce and the content afterwards. For example, CreateNew
    // on an existing file must give 804 and leave "old" untouched. A row whose after is nullptr
    // checks that open created nothing.
    const OpenCase cases[] = {
        {F::OpenExisting, false, F::Read, 805, nullptr},
        {F::OpenExisting, false, F::ReadWrite, 805, nullptr},
        {F::OpenExisting, true, F::Read, 0, "old"},
        {F::OpenExisting, true, F::Write, 0, "old"},
        {F::OpenExisting, true, F::ReadWrite, 0, "old"},
        {F::OpenAlways, false, F::Read, 0, ""},
        {F::OpenAlways, false, F::Write, 0, ""},
        {F::OpenAlways, true, F::ReadWrite, 0, "old"},
        {F::TruncateExisting, false, F::Write, 805, nullptr},
        {F::TruncateExisting, true, F::Write, 0, ""},
        {F::TruncateExisting, true, F::ReadWrite, 0, ""},
        // Emptying needs write access.
        {F::TruncateExisting, true, F::Read, 805, "old"},
        {F::CreateNew, false, F::Write, 0, ""},
        {F::CreateNew, false, F::Read, 0, ""},
        {F::CreateNew, true, F::Write, 804, "old"},
        {F::CreateNew, true, F::ReadWrite, 804, "old"},
        {F::CreateAlways, false, F::Write, 0, ""},
        {F::CreateAlways, true, F::Write, 0, ""},
        {F::CreateAlways, true, F::Read, 0, ""},
        {F::CreateAlways, true, F::ReadWrite, 0, ""},
    };
    int n = 0;
    for (const OpenCase& c : cases) {
        // n++ numbers the files case0, case1 and so on, in table order.
        const std::string path = at("case" + std::to_string(n++));
        if (c.existing) writeAll(path, "old");
        SCOPED_TRACE("create " + std::to_string(c.create) + " mode " + std::to_string(c.mode) +
                     (c.existing ? " existing" : " missing"));
        File file;
        // errorCodeOf yields the code of a thrown FileException. The table's 0 marks an open that
        // threw nothing.
        EXPECT_EQ(c.code, errorCodeOf<FileException>([&] { file.open(cs(path), c.create, c.mode); }));
        // A refused open must leave the File closed.
        EXPECT_EQ(c.code == 0, file.isOpen());
        if (c.after == nullptr) {
            EXPECT_FALSE(present(path));
        } else {
            EXPECT_EQ(c.after, readAll(path));
        }
        // Only opened files go on to the access checks below.
        if (c.code != 0) continue;

        // Access is what the mode says, whatever the disposition needed.
        char byte = 'x';
        // Writes one byte at offset 0. Example: OpenExisting on an existing file in Write mode
        // turns the file into "xld", so the size is 3 and the read check runs, expecting 808
        // because Write mode forbids reading.
        const short writeCode = errorCodeOf<FileException>([&] { file.write(&byte, 1); });
        EXPECT_EQ(c.mode == F::Read ? 809 : 0, writeCode);
        file.setOffset(0);
        // An empty file opened in Read mode takes no byte from the refused write, so its size
        // stays 0 and the read check is skipped. A read there would fail for lack of data, not for
        // lack of access.
        const UINT64 size = file.fileSize();
        if (size > 0) {
            EXPECT_EQ(c.mode == F::Write ? 808 : 0, errorCodeOf<FileException>([&] { file.read(&byte, 1); }));
        }
        // Closing after each row releases the file before the next row, so no later open finds it
        // held.
        file.close();
        EXPECT_FALSE(file.isOpen());
    }
}

TEST_F(FilesTest, OpenArgumentErrors)
{
    const std::string path = at("f");
    writeAll(path, "content");
    File file;
    // An empty cstring and a null pointer with length 0 both give code 2.
    EXPECT_EQ(2, errorCodeOf<FileException>([&] { file.open(cstring(""), File::OpenExisting, File::Read); }));
    EXPECT_EQ(2, errorCodeOf<FileException>([&] { file.open(cstring(nullptr, 0), File::OpenExisting, File::Read); }));
    // Disposition values outside the enum on either side give 801. Mode values outside it give
    // 802.
    EXPECT_EQ(801, errorCodeOf<FileException>([&] { file.open(cs(path), static_cast<File::CREATE>(5), File::Read); }));
    EXPECT_EQ(801, errorCodeOf<FileException>([&] { file.open(cs(path), static_cast<File::CREATE>(-1), File::Read); }));
    EXPECT_EQ(802, errorCodeOf<FileException>([&] { file.open(cs(path), File::OpenExisting, static_cast<File::MODE>(3)); }));
    EXPECT_EQ(802, errorCodeOf<FileException>([&] { file.open(cs(path), File::OpenExisting, static_cast<File::MODE>(-1)); }));
    // A directory is not a file.
    EXPECT_EQ(805, errorCodeOf<FileException>([&] { file.open(cs(root), File::OpenExisting, File::Read); }));
    // Even OpenAlways, which would create a missing file, refuses a directory with 805.
    EXPECT_EQ(805, errorCodeOf<FileException>([&] { file.open(cs(root), File::OpenAlways, File::ReadWrite); }));
    EXPECT_FALSE(file.isOpen());

    // A second open of an open File is refused and the first stays usable.
    file.open(cs(path), File::OpenExisting, File::Read);
    // The refused second open creates nothing: "other" stays absent and systemPath still names the
    // first file.
    EXPECT_EQ(803, errorCodeOf<FileException>([&] { file.open(cs(at("other")), File::CreateAlways, File::Write); }));
    EXPECT_FALSE(present(at("other")));
    EXPECT_EQ(path, str(file.systemPath()));
    char buf[7];
    // The read starts at offset 0 of the first file. This shows the refused open neither moved nor
    // replaced the open descriptor.
    file.read(buf, 7);
    EXPECT_EQ("content", std::string(buf, 7));
    file.close();
    // After close, the same object can open a new path.
    file.open(cs(at("other")), File::CreateAlways, File::Write);
    EXPECT_EQ(at("other"), str(file.systemPath()));
}

TEST_F(FilesTest, ClosedFileRefusesEveryOperation)
{
    File file;
    char buf[4] = {};
    // Each operation is paired with its name so that a failing expectation names it. close is in
    // the list as well: closing a closed File is refused, not ignored.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"close", [&] { file.close(); }},
        {"read", [&] { file.read(buf, 4); }},
        {"write", [&] { file.write(buf, 4); }},
        {"setOffset", [&] { file.setOffset(0); }},
        {"fileSize", [&] { file.fileSize(); }},
        {"setFileSize", [&] { file.setFileSize(0); }},
        {"systemPath", [&] { file.systemPath(); }},
    };
    // The same list runs before any open and again after a close, so a closed File must behave
    // just like one never opened.
    for (const auto& op : operations) EXPECT_EQ(806, errorCodeOf<FileException>(op.second)) << op.first << " before open";

    file.open(cs(at("f")), File::CreateAlways, File::ReadWrite);
    file.close();
    for (const auto& op : operations) EXPECT_EQ(806, errorCodeOf<FileException>(op.second)) << op.first << " after close";
}

TEST_F(FilesTest, ReadsAndWritesExactCounts)
{
    File file;
    file.open(cs(at("f")), File::CreateNew, File::ReadWrite);
    char data[] = "0123456789";
    file.write(data, 10);
    EXPECT_EQ(10u, file.fileSize());

    char buf[10] = {};
    // The offset is set again after the refused read, because what a failed read does to the
    // offset is not relied on.
    file.setOffset(6);
    // Four bytes are left: a read of ten must fail, not deliver four.
    EXPECT_EQ(808, errorCodeOf<FileException>([&] { file.read(buf, 10); }));
    file.setOffset(6);
    file.read(buf, 4);
    EXPECT_EQ("6789", std::string(buf, 4));
    // After reading up to the end, even a single byte fails with 808.
    EXPECT_EQ(808, errorCodeOf<FileException>([&] { file.read(buf, 1); }));

    // A null buffer and a zero count are both argument errors with code 2, for read and write
    // alike.
    EXPECT_EQ(2, errorCodeOf<FileException>([&] { file.read(nullptr, 1); }));
    EXPECT_EQ(2, errorCodeOf<FileException>([&] { file.read(buf, 0); }));
    EXPECT_EQ(2, errorCodeOf<FileException>([&] { file.write(nullptr, 1); }));
    EXPECT_EQ(2, errorCodeOf<FileException>([&] { file.write(buf, 0); }));

    // Writing past the end leaves a hole of zero bytes.
    file.setOffset(12);
    // The offset 12 lies two bytes past the ten-byte end. Bytes 10 and 11 become zeros, "01" fills
    // bytes 12 and 13, and the size becomes 14.
    file.write(data, 2);
    EXPECT_EQ(14u, file.fileSize());
    file.close();
    // The literal is split after "\0\0" so that "01" stays as two characters instead of joining
    // into an octal escape. The explicit length 14 keeps the NUL bytes.
    EXPECT_EQ(std::string("0123456789\0\0" "01", 14), readAll(at("f")));
}

TEST_F(FilesTest, SizesAndPositionsUseAll64Bits)
{
    File file;
    file.open(cs(at("big")), File::CreateAlways, File::ReadWrite);
    // (5 << 30) + 3 is 5368709123, more than 32 bits hold, so any cut of the size or offset to 32
    // bits would show up here.
    const UINT64 beyond4G = (5ull << 30) + 3;
    file.setFileSize(beyond4G);
    EXPECT_EQ(beyond4G, file.fileSize());
    char tail[] = "end";
    // Positions the write on the last three bytes, offsets 5368709120 to 5368709122.
    file.setOffset(beyond4G - 3);
    file.write(tail, 3);
    file.setOffset(beyond4G - 3);
    char back[3] = {};
    file.read(back, 3);
    EXPECT_EQ("end", std::string(back, 3));
    struct stat info {};
    // stat checks the size as the operating system reports it, apart from fileSize.
    ASSERT_EQ(0, stat(at("big").c_str(), &info));
    EXPECT_EQ(static_cast<off_t>(beyond4G), info.st_size);

    file.setFileSize(2);
    EXPECT_EQ(2u, file.fileSize());
    // LLONG_MAX + 1 is the first value that does not fit a signed 64-bit offset. It and ~0ull are
    // both refused with 815 rather than wrapping to a negative value.
    EXPECT_EQ(815, errorCodeOf<FileException>([&] { file.setOffset(static_cast<UINT64>(LLONG_MAX) + 1); }));
    EXPECT_EQ(815, errorCodeOf<FileException>([&] { file.setFileSize(~0ull); }));
    file.close();

    file.open(cs(at("big")), File::OpenExisting, File::Read);
    // A file opened for Read cannot change its size (816), and the size stays 2.
    EXPECT_EQ(816, errorCodeOf<FileException>([&] { file.setFileSize(0); }));
    EXPECT_EQ(2u, file.fileSize());
}

TEST_F(FilesTest, SecondOpenerIsRefusedAndCannotEmptyTheFile)
{
    const std::string path = at("shared");
    File first;
    first.open(cs(path), File::CreateNew, File::ReadWrite);
    char data[] = "keep me";
    first.write(data, 7);

    // Each attempt is one that could read, rewrite or empty the file, including CreateAlways with
    // Read, which would truncate it.
    const std::pair<File::CREATE, File::MODE> attempts[] = {
        {File::OpenExisting, File::Read},       {File::OpenAlways, File::ReadWrite},
        {File::TruncateExisting, File::Write},  {File::CreateAlways, File::Write},
        {File::CreateAlways, File::Read},
    };
    for (const auto& a : attempts) {
        File second;
        EXPECT_EQ(805, errorCodeOf<FileException>([&] { second.open(cs(path), a.first, a.second); }));
        EXPECT_FALSE(second.isOpen());
        // The content is checked after every refusal, so none of them may truncate the file before
        // refusing.
        EXPECT_EQ("keep me", readAll(path));
    }
    // A copy onto the held file is refused the same way.
    writeAll(at("other"), "other");
    // copyToFile reports the held target with its own code, 813, not 805.
    EXPECT_EQ(813, errorCodeOf<FileException>([&] { File::copyToFile(cs(at("other")), cs(path), true); }));
    EXPECT_EQ("keep me", readAll(path));

    first.close();
    File second;
    // Once the first File is closed, the same open succeeds. An exception here would fail the
    // test.
    second.open(cs(path), File::OpenExisting, File::Read);
}

TEST_F(FilesTest, DestructorClosesAnOpenFile)
{
    const std::string path = at("f");
    {
        File file;
        file.open(cs(path), File::CreateAlways, File::Write);
        char c = 'z';
        file.write(&c, 1);
    }
    // If the destructor left the file open, it would still be held and this open would be refused,
    // as in the previous test.
    File again;
    again.open(cs(path), File::OpenExisting, File::ReadWrite);
    EXPECT_EQ(1u, again.fileSize());
}

// ---------------------------------------------------------- File statics

TEST_F(FilesTest, ExistsAndRemove)
{
    writeAll(at("file"), "x");
    makeDir("dir");
    ASSERT_EQ(0, symlink(at("file").c_str(), at("link").c_str()));
    ASSERT_EQ(0, symlink(at("gone").c_str(), at("dangling").c_str()));

    // exists follows a symbolic link to its target: a link to a file counts, while a dangling
    // link, a directory, a missing name and an empty path do not.
    EXPECT_TRUE(File::exists(cs(at("file"))));
    EXPECT_TRUE(File::exists(cs(at("link"))));
    EXPECT_FALSE(File::exists(cs(at("dir"))));
    EXPECT_FALSE(File::exists(cs(at("missing"))));
    EXPECT_FALSE(File::exists(cs(at("dangling"))));
    EXPECT_FALSE(File::exists(cstring("")));

    File::remove(cs(at("file")));
    EXPECT_FALSE(present(at("file")));
    // Removing the same name a second time, removing a directory and removing an empty path all
    // give 812. The directory survives.
    EXPECT_EQ(812, errorCodeOf<FileException>([&] { File::remove(cs(at("file"))); }));
    EXPECT_EQ(812, errorCodeOf<FileException>([&] { File::remove(cs(at("dir"))); }));
    EXPECT_EQ(812, errorCodeOf<FileException>([&] { File::remove(cstring("")); }));
    EXPECT_TRUE(present(at("dir")));
}

TEST_F(FilesTest, CopyToFile)
{
    // A NUL byte inside and a 300000-byte tail, so the copy must keep the bytes after a zero and
    // carry the full length.
    const std::string payload = std::string("binary\0data\n", 12) + std::string(300000, 'q');
    writeAll(at("src"), payload);
    writeAll(at("existing"), "previous");
    makeDir("dir");

    // dstAfter empty means the target must be absent, so no row can expect an empty copied file.
    struct Case {
        const char* name;
        std::string src;
        std::string dst;
        bool overwrite;
        short code;
        std::string dstAfter; // empty: dst must be absent
    };
    // Order matters: "existing replaced" relies on "existing kept" having left "previous" in
    // place, and only the first row writes "new".
    const Case cases[] = {
        {"new target", at("src"), at("new"), false, 0, payload},
        {"existing kept", at("src"), at("existing"), false, 814, "previous"},
        {"existing replaced", at("src"), at("existing"), true, 0, payload},
        {"missing source", at("nothing"), at("new2"), true, 813, ""},
        {"source is a directory", at("dir"), at("new3"), true, 813, ""},
        {"target is a directory", at("src"), at("dir"), true, 813, ""},
        {"empty source", "", at("new4"), true, 2, ""},
        {"empty target", at("src"), "", true, 2, ""},
        {"missing target directory", at("src"), at("no/such/place"), true, 813, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, errorCodeOf<FileException>([&] { File::copyToFile(cs(c.src), cs(c.dst), c.overwrite); }));
        // An empty target cannot be read back, and a directory cannot be compared with readAll, so
        // those rows check only the code.
        if (c.dst.empty() || c.dst == at("dir")) continue;
        if (c.dstAfter.empty()) EXPECT_FALSE(present(c.dst));
        else EXPECT_EQ(c.dstAfter, readAll(c.dst));
    }
    // After all rows the source is read once more: no case, failed or not, may change it.
    EXPECT_EQ(payload, readAll(at("src")));
}

TEST_F(FilesTest, CopyOntoItselfLeavesTheSourceIntact)
{
    writeAll(at("src"), "precious");
    ASSERT_EQ(0, link(at("src").c_str(), at("hardlink").c_str()));
    ASSERT_EQ(0, symlink(at("src").c_str(), at("symlink").c_str()));
    // Four spellings of one file: the name itself, a hard link, a symbolic link and a path through
    // "./". Each is refused with 813, and the content must survive every attempt.
    for (const std::string& target : {at("src"), at("hardlink"), at("symlink"), root + "/./src"}) {
        EXPECT_EQ(813, errorCodeOf<FileException>([&] { File::copyToFile(cs(at("src")), cs(target), true); })) << target;
        EXPECT_EQ("precious", readAll(at("src"))) << target;
    }
}

TEST_F(FilesTest, CopyToDirectoryUsesTheSourceName)
{
    makeDir("in");
    makeDir("out");
    writeAll(at("in/a.txt"), "A");
    // The new file takes the last path component of the source, so it lands as out/a.txt.
    File::copyToDirectory(cs(at("in/a.txt")), cs(at("out")), false);
    EXPECT_EQ("A", readAll(at("out/a.txt")));
    // "out//" leads to the same out/a.txt, which now exists, so the copy without overwrite gives
    // 814.
    EXPECT_EQ(814, errorCodeOf<FileException>([&] { File::copyToDirectory(cs(at("in/a.txt")), cs(at("out//")), false); }));

    // Backslashes in the directory name are separators.
    writeAll(at("in/a.txt"), "A2");
    // With overwrite set, the existing out/a.txt takes the new content "A2".
    File::copyToDirectory(cs(at("in/a.txt")), cs(root + "\\out\\"), true);
    EXPECT_EQ("A2", readAll(at("out/a.txt")));

    // A bare file name in the working directory.
    ASSERT_EQ(0, chdir(at("in").c_str()));
    // Both names are relative: "a.txt" to the working directory in, and "../out" to root/out.
    // fileNameFromPath gives "" for a name with no separator, yet this copy still lands as
    // out/a.txt.
    File::copyToDirectory(cstring("a.txt"), cstring("../out"), true);
    EXPECT_EQ("A2", readAll(at("out/a.txt")));

    EXPECT_EQ(2, errorCodeOf<FileException>([&] { File::copyToDirectory(cstring(""), cs(at("out")), true); }));
    EXPECT_EQ(2, errorCodeOf<FileException>([&] { File::copyToDirectory(cs(at("in/a.txt")), cstring(""), true); }));
    // A source ending in a separator names no file and gives 813.
    EXPECT_EQ(813, errorCodeOf<FileException>([&] { File::copyToDirectory(cs(at("in/")), cs(at("out")), true); }));
}

TEST_F(FilesTest, MoveNeverReplaces)
{
    struct Case {
        const char* name;
        bool targetExists;
        bool overwrite;
        short code;
    };
    // An existing target is never replaced: with overwrite allowed the move gives 818, not 0.
    const Case cases[] = {
        {"to a free name", false, false, 0},
        {"to a free name, overwrite allowed", false, true, 0},
        {"onto a file, overwrite refused", true, false, 817},
        {"onto a file, overwrite allowed", true, true, 818},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh pair, src0 and dst0, then src1 and dst1, and so on.
        const std::string src = at("src" + std::to_string(n));
        const std::string dst = at("dst" + std::to_string(n++));
        writeAll(src, "moving");
        if (c.targetExists) writeAll(dst, "staying");
        EXPECT_EQ(c.code, errorCodeOf<FileException>([&] { File::move(cs(src), cs(dst), c.overwrite); }));
        // On failure both files keep their own content, so a refused move does not consume the
        // source.
        if (c.code == 0) {
            EXPECT_FALSE(present(src));
            EXPECT_EQ("moving", readAll(dst));
        } else {
            EXPECT_EQ("moving", readAll(src));
            EXPECT_EQ("staying", readAll(dst));
        }
    }
    // A missing source gives 818 as well, the same code as a refused overwrite.
    EXPECT_EQ(818, errorCodeOf<FileException>([&] { File::move(cs(at("missing")), cs(at("x")), true); }));
    EXPECT_EQ(2, errorCodeOf<FileException>([&] { File::move(cstring(""), cs(at("x")), true); }));
    // src0 was moved away by the first row. The call is still reported as the empty-argument error
    // 2.
    EXPECT_EQ(2, errorCodeOf<FileException>([&] { File::move(cs(at("src0")), cstring(""), true); }));
}

TEST_F(FilesTest, MoveAcrossFileSystems)
{
    // This second directory lies outside root, and TearDown does not remove it, so the test
    // removes it itself further down.
    char pattern[] = "/dev/shm/vyr_files_XXXXXX";
    struct stat here {}, there {};
    if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const std::string other = pattern;
    ASSERT_EQ(0, stat(root.c_str(), &here));
    ASSERT_EQ(0, stat(other.c_str(), &there));
    // The same st_dev means a move would not cross file systems, so there is nothing to show. The
    // empty directory is removed before skipping.
    if (here.st_dev == there.st_dev) {
        rmdir(other.c_str());
        GTEST_SKIP() << "the temporary directories share a file system";
    }
    writeAll(at("src"), "travelling");
    writeAll(other + "/taken", "resident");
    // The move crosses file systems, yet the source must still disappear and the content arrive
    // whole.
    File::move(cs(at("src")), cs(other + "/moved"), false);
    EXPECT_FALSE(present(at("src")));
    EXPECT_EQ("travelling", readAll(other + "/moved"));

    writeAll(at("src"), "again");
    // Across file systems too, an existing target is not replaced even with overwrite allowed, and
    // both files keep their content.
    EXPECT_EQ(818, errorCodeOf<FileException>([&] { File::move(cs(at("src")), cs(other + "/taken"), true); }));
    EXPECT_EQ("resident", readAll(other + "/taken"));
    EXPECT_EQ("again", readAll(at("src")));
    // The checks above use EXPECT rather than ASSERT, so this cleanup is reached even when some of
    // them fail.
    const std::string cleanup = "rm -rf '" + other + "'";
    EXPECT_EQ(0, std::system(cleanup.c_str()));
}

TEST(FileNames, FileNameFromPath)
{
    struct Case {
        const char* path;
        const char* name;
    };
    // The name is the text after the last slash or backslash. A path with no separator, or whose
    // only separator is its first character, gives "". "x//y" shows that doubled separators still
    // give "y".
    const Case cases[] = {
        {"dir\\name.txt", "name.txt"}, {"dir/name.txt", "name.txt"}, {"a/b\\c/name", "name"},
        {"dir\\", ""}, {"dir/", ""}, {"name.txt", ""}, {"/name.txt", ""}, {"\\name.txt", ""},
        {"", ""}, {"a/b", "b"}, {"x//y", "y"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.name, str(File::fileNameFromPath(cstring(c.path)))) << c.path;
}

TEST_F(FilesTest, CstringToFile)
{
    struct Case {
        const char* name;
        const char* before; // nullptr: no file
        const char* text;
        bool overwrite;
        bool result;
        const char* after;
    };
    // The two rows with empty text show that an empty cstring empties or creates the file rather
    // than being refused.
    const Case cases[] = {
        {"new file", nullptr, "hello", false, true, "hello"},
        {"existing kept", "old", "new", false, false, "old"},
        {"existing replaced", "old text", "new", true, true, "new"},
        {"empty text empties", "old", "", true, true, ""},
        {"empty text creates", nullptr, "", false, true, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at("t" + std::to_string(n++));
        if (c.before) writeAll(path, c.before);
        EXPECT_EQ(c.result, File::cstringToFile(cs(path), cstring(c.text), c.overwrite));
        EXPECT_EQ(c.after, readAll(path));
    }
    // These failures come back as false rather than as an exception: a missing directory, an empty
    // path and a directory in place of a file.
    EXPECT_FALSE(File::cstringToFile(cs(at("no/dir/f")), cstring("x"), true));
    EXPECT_FALSE(File::cstringToFile(cstring(""), cstring("x"), true));
    makeDir("d");
    EXPECT_FALSE(File::cstringToFile(cs(at("d")), cstring("x"), true));
}

// ------------------------------------------------------- ReplacingWriter

namespace {

// A directory that cannot be opened gives an empty set, the same as an empty directory. "." and
// ".." are left out, so a leftover temporary file shows up as an extra name.
std::set<std::string> namesIn(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        ::closedir(listing);
    }
    return names;
}

} // namespace

TEST_F(FilesTest, ReplacingWriterReplacesWholeOrNotAtAll)
{
    using W = ReplacingWriter;
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        mode_t beforeMode;
        bool throughLink;    // written through a symbolic link to the file
        W::NEWMODE newMode;
        bool commit;         // false: the writer is dropped half-way
        const char* after;   // nullptr: still no file
        mode_t afterMode;
    };
    // Under this umask a plain new file is 0640; a private one must still be
    // 0600, and a replaced file keeps bits neither would give.
    const UmaskScope mask(027);
    // The two replace rows show that the existing mode wins whatever newMode asks: Private does
    // not narrow 0644, and Plain keeps 0604.
    const Case cases[] = {
        {"plain new file", nullptr, 0, false, W::Plain, true, "new content", 0640},
        {"private new file", nullptr, 0, false, W::Private, true, "new content", 0600},
        {"plain replace keeps the mode", "old", 0604, false, W::Plain, true, "new content", 0604},
        {"private replace keeps the mode", "old", 0644, false, W::Private, true, "new content", 0644},
        {"link followed", "old", 0600, true, W::Plain, true, "new content", 0600},
        {"dropped keeps the old content", "old", 0604, false, W::Plain, false, "old", 0604},
        {"dropped creates nothing", nullptr, 0, false, W::Private, false, nullptr, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own directory (d0, d1, and so on), so namesIn sees only that row's
        // files.
        const std::string dir = "d" + std::to_string(n++);
        makeDir(dir);
        const std::string file = at(dir + "/file");
        const std::string link = at(dir + "/link");
        if (c.before) {
            writeAll(file, c.before);
            // chmod comes after writeAll, because writeAll creates the file under the current
            // umask.
            ASSERT_EQ(0, ::chmod(file.c_str(), c.beforeMode));
        }
        if (c.throughLink) {
            ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));
        }
        {
            // The writer lives in an inner scope so that its destructor runs before the checks. In
            // rows with commit false, that destructor is the only thing that ends the write.
            W writer;
            ASSERT_TRUE(writer.open(cs(c.throughLink ? link : file), c.newMode));
            ASSERT_NE(-1, writer.descriptor());
            // The two writes are appended in order, giving "new content".
            ASSERT_TRUE(writer.write("new ", 4));
            ASSERT_TRUE(writer.write("content", 7));
            if (c.commit) {
                EXPECT_TRUE(writer.commit());
            }
        }
        std::set<std::string> expected;
        if (c.after) expected.insert("file");
        if (c.throughLink) expected.insert("link");
        // In the link row both "file" and "link" are expected: the writer must replace the target
        // and leave the link a link, not turn it into a regular file.
        EXPECT_EQ(expected, namesIn(at(dir)));  // no temporary left behind
        if (c.after) {
            EXPECT_EQ(c.after, readAll(file));
            EXPECT_EQ(c.afterMode, modeOf(file));
        }
        if (c.throughLink) {
            struct stat info {};
            ASSERT_EQ(0, ::lstat(link.c_str(), &info));
            EXPECT_TRUE(S_ISLNK(info.st_mode));
        }
    }
}

TEST_F(FilesTest, ReplacingWriterRefusesWhatItCannotReplace)
{
    makeDir("dir");
    makeDir("empty");
    writeAll(at("empty/file"), "old");
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"a directory", at("dir")},
        {"a missing directory", at("empty/missing/file")},
        {"an empty path", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplacingWriter writer;
        // A refused open leaves the writer unusable: there is no descriptor, and both write and
        // commit return false.
        EXPECT_FALSE(writer.open(cs(c.path), ReplacingWriter::Plain));
        EXPECT_EQ(-1, writer.descriptor());
        EXPECT_FALSE(writer.write("x", 1));
        EXPECT_FALSE(writer.commit());
        // The one-call replace refuses the same three paths.
        EXPECT_FALSE(ReplacingWriter::replace(cs(c.path), "x", 1, ReplacingWriter::Private));
    }
    // The refused attempts created nothing in "dir" or beside "empty/file". "empty/missing/file"
    // fails because "missing" does not exist.
    EXPECT_EQ(std::set<std::string>{}, namesIn(at("dir")));
    EXPECT_EQ(std::set<std::string>{"file"}, namesIn(at("empty")));
    EXPECT_EQ("old", readAll(at("empty/file")));

    // On an existing file, the one-call replace with Private succeeds and leaves exactly the given
    // bytes.
    EXPECT_TRUE(ReplacingWriter::replace(cs(at("empty/file")), "whole", 5, ReplacingWriter::Private));
    EXPECT_EQ("whole", readAll(at("empty/file")));
}

TEST_F(FilesTest, CstringToFileNeverLeavesHalfAReplacement)
{
    const std::string path = at("kept");
    writeAll(path, "previous content");

    // A file another File holds is refused and keeps its content.
    {
        File holder;
        holder.open(cs(path), File::OpenExisting, File::Read);
        // A File held open for reading is enough to make cstringToFile refuse. The holder's scope
        // ends before the content is checked.
        EXPECT_FALSE(File::cstringToFile(cs(path), cstring("new"), true));
    }
    EXPECT_EQ("previous content", readAll(path));

    // The disk "fills up" in the middle of the write.
    bool written = true;
    {
        // The limit lasts only for this one call. The 100000-byte text is far past 4096, so the
        // write must fail partway.
        const FileSizeLimit full(4096);
        ASSERT_TRUE(full.active());
        written = File::cstringToFile(cs(path), cstring(std::string(100000, 'n')), true);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ("previous content", readAll(path));
    // Only "kept" remains, so any temporary made for the failed write was removed again.
    EXPECT_EQ(std::set<std::string>{"kept"}, namesIn(root));
}

TEST_F(FilesTest, CopyOverAnExistingFileNeverLeavesHalfAReplacement)
{
    writeAll(at("source"), std::string(100000, 's'));
    writeAll(at("target"), "previous content");

    // The disk "fills up" in the middle of the copy.
    int code = 0;
    {
        const FileSizeLimit full(4096);
        ASSERT_TRUE(full.active());
        code = errorCodeOf<FileException>([&] { File::copyToFile(cs(at("source")), cs(at("target")), true); });
    }
    // The failed copy gives 813, leaves the target untouched and adds no name beside source and
    // target.
    EXPECT_EQ(813, code);
    EXPECT_EQ("previous content", readAll(at("target")));
    EXPECT_EQ((std::set<std::string>{"source", "target"}), namesIn(root));

    // Without the limit the same copy replaces the content.
    File::copyToFile(cs(at("source")), cs(at("target")), true);
    EXPECT_EQ(std::string(100000, 's'), readAll(at("target")));
}

// ---------------------------------------------- what a replacement keeps

namespace {

// sizeof counts the terminating NUL, so the byte length passed on is sizeof - 1, which is 11.
const char kNewContent[] = "new content";

// Every way a file's content is replaced whole. The copy takes its content
// from "source" beside the file, which the test writes first.
struct Replacer {
    const char* name;
    // Returns true when the file was replaced. copyToFile's exception is turned into false.
    std::function<bool(const std::string& path)> replace;
};

// Builds a fresh vector on each call. The position of each entry sets its bit in the exit code of
// the locked-directory test.
std::vector<Replacer> replacers()
{
    return {
        {"cstringToFile", [](const std::string& path) { return File::cstringToFile(cs(path), cstring(kNewContent), true); }},
        {"copyToFile",
         [](const std::string& path) {
             // The source is found beside the target: for root/locked/copyToFile, the prefix
             // through the last '/' gives root/locked/source. With no '/', rfind gives npos, npos
             // + 1 wraps to 0, and the source is plain "source" in the working directory.
             const std::string source = path.substr(0, path.rfind('/') + 1) + "source";
             // Any code other than 0 counts as a refused replacement.
             return errorCodeOf<FileException>([&] { File::copyToFile(cs(source), cs(path), true); }) == 0;
         }},
        {"ReplacingWriter",
         [](const std::string& path) {
             // Passes 11 bytes, so the terminating NUL is not written.
             return ReplacingWriter::replace(cs(path), kNewContent, sizeof kNewContent - 1, ReplacingWriter::Private);
         }},
    };
}

// EXPECT is used rather than ASSERT because the function returns a value. On failure a zeroed
// struct comes back and the comparisons that follow fail too.
struct stat statOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
    return info;
}

} // namespace

TEST_F(FilesTest, ReplacingKeepsOwnerGroupAndMode)
{
    writeAll(at("source"), kNewContent);
    // Another user's file, with set-id bits that a change of owner clears.
    const uid_t owner = 4321;
    const gid_t group = 4322;
    const mode_t mode = 06750;
    for (const Replacer& r : replacers()) {
        SCOPED_TRACE(r.name);
        const std::string path = at(std::string("owned-") + r.name);
        writeAll(path, "old");
        // Giving a file away needs privilege. GTEST_SKIP inside the loop ends the whole test at
        // the first replacer.
        if (::chown(path.c_str(), owner, group) != 0) GTEST_SKIP() << "cannot give a file to another user here";
        ASSERT_EQ(0, ::chmod(path.c_str(), mode));

        EXPECT_TRUE(r.replace(path));
        EXPECT_EQ(kNewContent, readAll(path));
        const struct stat after = statOf(path);
        EXPECT_EQ(owner, after.st_uid);
        EXPECT_EQ(group, after.st_gid);
        // & 07777 drops the file-type bits of st_mode and keeps the permission and set-id bits, so
        // 06750 must come back whole.
        EXPECT_EQ(mode, after.st_mode & 07777);
    }
    EXPECT_EQ((std::set<std::string>{"source", "owned-cstringToFile", "owned-copyToFile", "owned-ReplacingWriter"}),
              namesIn(root));
}

TEST_F(FilesTest, ReplacingAFileWithHardLinksReachesEveryLink)
{
    writeAll(at("source"), kNewContent);
    for (const Replacer& r : replacers()) {
        SCOPED_TRACE(r.name);
        const std::string path = at(std::string("linked-") + r.name);
        const std::string other = path + "-other";
        // The old content is longer than the new, so a write that did not also shorten the file
        // would leave an old tail behind.
        writeAll(path, "old content that is longer than the new one");
        ASSERT_EQ(0, ::link(path.c_str(), other.c_str()));
        ASSERT_EQ(0, ::chmod(path.c_str(), 0604));
        // The inode is recorded so the checks can tell a write into the same file from a new file
        // renamed over the name. A rename would change the inode and leave "other" with the old
        // content.
        const ino_t inode = statOf(path).st_ino;

        EXPECT_TRUE(r.replace(path));
        EXPECT_EQ(kNewContent, readAll(path));
        EXPECT_EQ(kNewContent, readAll(other));
        EXPECT_EQ(inode, statOf(path).st_ino);
        // Two links still share the inode, which shows that neither name was split off.
        EXPECT_EQ(2u, statOf(path).st_nlink);
        EXPECT_EQ(0604u, modeOf(path));
    }
    // "source" plus two names for each of the three replacers makes 7.
    EXPECT_EQ(7u, namesIn(root).size()) << "no temporary left behind";

    // Written in place, the new content still reaches the file only at the
    // commit: a write dropped half-way or cut short changes nothing.
    const std::string path = at("linked-cstringToFile");
    {
        ReplacingWriter writer;
        // The writer is opened and written but never committed, so its destructor drops the
        // content.
        ASSERT_TRUE(writer.open(cs(path), ReplacingWriter::Plain));
        ASSERT_TRUE(writer.write("dropped", 7));
    }
    bool written = true;
    {
        const FileSizeLimit full(4096);
        ASSERT_TRUE(full.active());
        written = File::cstringToFile(cs(path), cstring(std::string(100000, 'n')), true);
    }
    EXPECT_FALSE(written);
    // Both names still show kNewContent, so neither the dropped writer nor the failed write
    // reached the shared file.
    EXPECT_EQ(kNewContent, readAll(path));
    EXPECT_EQ(kNewContent, readAll(path + "-other"));
}

TEST_F(FilesTest, ReplacingAFileInADirectoryThisProcessCannotWrite)
{
    makeDir("locked");
    writeAll(at("locked/source"), kNewContent);
    const std::vector<Replacer> all = replacers();
    for (const Replacer& r : all) {
        const std::string path = at(std::string("locked/") + r.name);
        writeAll(path, "old");
        // 0666 lets the child, running under another id, write each target file even though it
        // cannot create names in the directory.
        ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
    }
    ASSERT_EQ(0, ::chmod(at("locked/source").c_str(), 0644));
    // 0555 takes write permission away from the directory, so no new name can be made beside the
    // targets. Root becomes 0755 because mkdtemp made it 0700, and the child needs search access
    // to reach "locked".
    ASSERT_EQ(0, ::chmod(at("locked").c_str(), 0555));
    ASSERT_EQ(0, ::chmod(root.c_str(), 0755));

    // Root writes any directory, so the writes run in a child that is an
    // ordinary user. The exit code has one bit per refused replacement.
    const int cannotDropPrivileges = 100;
    // The child runs with its own copy of the parent's memory, so all, root and the lambdas are
    // usable there.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // Only a root process changes ids. The supplementary groups are dropped first, then the
        // gid, and the uid last, because after setuid the gid could no longer be changed. _exit
        // skips gtest's exit handlers, so the child reports nothing of its own.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(cannotDropPrivileges);
        }
        // Bit i is set when replacer i returns false. With three replacers the largest value is 7,
        // which stays clear of 100. Example: only copyToFile refusing gives 1 << 1, which is 2.
        int refused = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            if (!all[i].replace(at(std::string("locked/") + all[i].name))) refused |= 1 << i;
        }
        ::_exit(refused);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // A crash or a signal fails here instead of being read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == cannotDropPrivileges) GTEST_SKIP() << "cannot run as an ordinary user here";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "bit i: replacer i refused";
    for (const Replacer& r : all) EXPECT_EQ(kNewContent, readAll(at(std::string("locked/") + r.name))) << r.name;
    // The three replaced files plus "source".
    EXPECT_EQ(all.size() + 1, namesIn(at("locked")).size()) << "nothing else was made there";
}

TEST_F(FilesTest, ReplacingAFileWhoseNameIsAsLongAsTheFileSystemTakes)
{
    writeAll(at("source"), kNewContent);
    // The longest file name that root's file system accepts.
    const long nameMax = ::pathconf(root.c_str(), _PC_NAME_MAX);
    ASSERT_GT(nameMax, 20);
    for (const Replacer& r : replacers()) {
        SCOPED_TRACE(r.name);
        // Each name is padded with 'n' to exactly nameMax characters. Requiring more than 20
        // leaves room for the longest replacer name, "ReplacingWriter", which has 15.
        const std::string name = std::string(r.name) + std::string(static_cast<size_t>(nameMax) - std::strlen(r.name), 'n');
        const std::string path = at(name);
        writeAll(path, "old");
        ASSERT_EQ("old", readAll(path));
        EXPECT_TRUE(r.replace(path));
        EXPECT_EQ(kNewContent, readAll(path));
    }
    // A new file of that length through the writer.
    const std::string fresh = at(std::string(static_cast<size_t>(nameMax), 'f'));
    EXPECT_TRUE(ReplacingWriter::replace(cs(fresh), "fresh", 5, ReplacingWriter::Plain));
    EXPECT_EQ("fresh", readAll(fresh));
    // "source", the three padded names and the fresh file make 5.
    EXPECT_EQ(5u, namesIn(root).size()) << "no temporary left behind";
}

// A disk whose flush fails: while set, every fsync of this process reports
// EIO, as a disk with a write error does once the data must really land.
namespace {
// Atomic, so any thread that calls fsync reads the current value. It is false outside a
// FailingFsync scope.
std::atomic<bool> g_fsyncFails{false};

// Sets the flag for the lifetime of the object. Copying is deleted so that a copy's destructor
// cannot clear the flag early.
class FailingFsync {
public:
    FailingFsync() { g_fsyncFails = true; }
    ~FailingFsync() { g_fsyncFails = false; }
    FailingFsync(const FailingFsync&) = delete;
    FailingFsync& operator=(const FailingFsync&) = delete;
};
} // namespace

// The dynamic linker resolves fsync to this definition in the program ahead of the C library's, so
// the code under test calls it.
extern "C" int fsync(int fd)
{
    if (g_fsyncFails) {
        errno = EIO;
        return -1;
    }
    typedef int (*Fsync)(int);
    // RTLD_NEXT finds the next fsync in lookup order, the C library's. The static keeps the lookup
    // to the first call.
    static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

TEST_F(FilesTest, ReplacementWhoseFlushFailsIsReportedAndKeepsTheOldContent)
{
    struct Writer {
        const char* name;
        std::function<bool(const std::string&)> replace;
    };
    // Both a text file and a BinXML tree saved to a file must report the failed flush.
    const Writer writers[] = {
        {"text file", [](const std::string& path) {
             return File::cstringToFile(cs(path), cstring("new content"), true);
         }},
        {"tree file", [](const std::string& path) {
             BinXML::Ptr tree = BinXML::newBinXML("Tree");
             tree->setValue(cstring("new content"));
             return tree->toFile(cs(path));
         }},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        const std::string path = at("kept");
        writeAll(path, "previous content");
        bool replaced = true;
        {
            const FailingFsync failing;
            // The failing flush covers only this one replace call.
            replaced = w.replace(path);
        }
        EXPECT_FALSE(replaced);
        EXPECT_EQ("previous content", readAll(path));
        // After the failed flush, no temporary name is left beside "kept".
        EXPECT_EQ(std::set<std::string>{"kept"}, namesIn(root));
        // With a working flush the same write replaces the file.
        EXPECT_TRUE(w.replace(path));
        EXPECT_NE("previous content", readAll(path));
    }
}

TEST_F(FilesTest, FailedCopyToANewFileLeavesNoFileOfThatName)
{
    writeAll(at("source"), std::string(100000, 's'));
    int code = 0;
    {
        // The disk "fills up" in the middle of the copy.
        const FileSizeLimit full(4096);
        ASSERT_TRUE(full.active());
        code = errorCodeOf<FileException>([&] { File::copyToFile(cs(at("source")), cs(at("fresh")), false); });
    }
    EXPECT_EQ(813, code);
    // A copy to a new name that fails leaves neither a partial "fresh" nor a temporary.
    EXPECT_FALSE(present(at("fresh")));
    EXPECT_EQ(std::set<std::string>{"source"}, namesIn(root));
}

// ------------------------------------------------------------- path texts

TEST(PathTexts, AppendSlash)
{
    struct Case {
        const char* in;
        bool prepare;
        const char* out;
    };
    // With prepare set, backslashes first become slashes. A run of trailing separators then
    // becomes one slash, and a slash is added when there is none. A path made only of separators
    // comes back unchanged, and "" stays "". Without prepare, an inner backslash stays, as in
    // "a\\b/".
    const Case cases[] = {
        {"C:/tmp//", true, "C:/tmp/"},
        {"C:\\tmp\\\\", true, "C:/tmp/"},
        {"/a/b", false, "/a/b/"},
        {"a", false, "a/"},
        {"a///", false, "a/"},
        {"a\\", false, "a/"},
        {"a\\b", false, "a\\b/"},
        {"a\\b", true, "a/b/"},
        {"", true, ""},
        {"/", false, "/"},
        {"//", true, "//"},
        {"\\\\", false, "\\\\"},
        {"\\\\", true, "//"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, str(Directory::appendSlash(cstring(c.in), c.prepare))) << c.in << " " << c.prepare;
    }
    // preparePath converts every backslash but adds no trailing slash.
    EXPECT_EQ("a/b/c", str(Directory::preparePath(cstring("a\\b/c"))));
    EXPECT_EQ("/", str(Directory::separator()));
}

TEST_F(FilesTest, DirectoryPathIsAbsolute)
{
    // Relative inputs below resolve against root. TearDown restores the working directory.
    ASSERT_EQ(0, chdir(root.c_str()));
    struct Case {
        const char* in;
        std::string path;
    };
    // Results always end in one slash. "." and ".." are resolved even through names that never
    // exist: a, b and c are never created.
    const Case cases[] = {
        {"sub", root + "/sub/"},
        {"sub/", root + "/sub/"},
        {".", root + "/"},
        {"./a/../b//c", root + "/b/c/"},
        {"sub\\deeper", root + "/sub/deeper/"},
        {"/", "/"},
        {"/usr/../etc", "/etc/"},
        {"/..", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.path, str(Directory(cstring(c.in)).getPath())) << c.in;
    // A Directory built on an empty path throws code 2.
    EXPECT_EQ(2, errorCodeOf<FileException>([] { Directory d(cstring("")); }));
    EXPECT_EQ(root, str(Directory::getWorkingDirectory()));
}

// ------------------------------------------------------------ enumeration

namespace {

// Collected as a multiset, so a name delivered twice would show up. enumBegin starts a run and
// enumNext returns false at its end.
std::multiset<std::string> enumerate(Directory& dir, const char* pattern)
{
    std::multiset<std::string> names;
    dir.enumBegin(cstring(pattern));
    while (dir.enumNext()) names.insert(str(dir.enumName()));
    return names;
}

} // namespace

TEST_F(FilesTest, EnumerationOfAnEmptyDirectory)
{
    makeDir("empty");
    Directory dir(cs(at("empty")));
    // "." and ".." are enumerated but counted neither as files nor as directories.
    EXPECT_EQ((std::multiset<std::string>{".", ".."}), enumerate(dir, "*"));
    EXPECT_EQ(0u, dir.fileCount());
    EXPECT_EQ(0u, dir.dirCount());
}

TEST_F(FilesTest, EnumerationWithPatterns)
{
    makeDir("d");
    makeDir("d/sub");
    writeAll(at("d/a.txt"), "a");
    writeAll(at("d/b.txt"), "b");
    writeAll(at("d/c.log"), "c");
    writeAll(at("d/noext"), "n");
    Directory dir(cs(at("d")));

    using Names = std::multiset<std::string>;
    const Names all = {".", "..", "sub", "a.txt", "b.txt", "c.log", "noext"};
    struct Case {
        const char* pattern;
        Names names;
    };
    // "*.*" and "" both match everything, including "noext", "." and "..", so "*.*" does not
    // require a dot. "?.log" takes exactly one character before ".log".
    const Case cases[] = {
        {"*", all}, {"*.*", all}, {"", all}, {"*.txt", {"a.txt", "b.txt"}}, {"?.log", {"c.log"}},
        {"nothing*", {}}, {"sub", {"sub"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.names, enumerate(dir, c.pattern)) << c.pattern;
    // After the "sub" pattern was the last one used, fileCount still gives all four files and
    // dirCount the one subdirectory.
    EXPECT_EQ(4u, dir.fileCount());
    EXPECT_EQ(1u, dir.dirCount());

    // Entry details, and nothing once the enumeration has ended.
    dir.enumBegin(cstring("*.log"));
    // Before the first enumNext there is no current entry: the name is "" and it is not a file.
    EXPECT_EQ("", str(dir.enumName()));
    EXPECT_FALSE(dir.enumIsFile());
    ASSERT_TRUE(dir.enumNext());
    EXPECT_EQ("c.log", str(dir.enumName()));
    EXPECT_EQ(at("d/c.log"), str(dir.enumFullPath()));
    EXPECT_TRUE(dir.enumIsFile());
    EXPECT_FALSE(dir.enumIsDir());
    // enumIsFile looks at the disk when called. After the unlink, the same current entry no longer
    // counts as a file.
    ASSERT_EQ(0, unlink(at("d/c.log").c_str()));
    EXPECT_FALSE(dir.enumIsFile()) << "the entry has gone";
    // Once the end is reached, further enumNext calls keep returning false, and the name and path
    // are cleared.
    EXPECT_FALSE(dir.enumNext());
    EXPECT_FALSE(dir.enumNext());
    EXPECT_EQ("", str(dir.enumName()));
    EXPECT_EQ("", str(dir.enumFullPath()));

    dir.enumBegin(cstring("sub"));
    ASSERT_TRUE(dir.enumNext());
    EXPECT_TRUE(dir.enumIsDir());
    EXPECT_FALSE(dir.enumIsFile());
}

TEST_F(FilesTest, EnumerationTakesOnlyStarAndQuestionMarkAsWildcards)
{
    makeDir("d");
    // These names hold brackets, a backslash and an asterisk, characters that shell globbing would
    // treat as special.
    for (const char* name : {"a[1].txt", "a1.txt", "a.txt", "a", "ab", "a\\b", "[ab]", "x*y", "xzy"}) {
        writeAll(at(std::string("d/") + name), "x");
    }
    Directory dir(cs(at("d")));
    using Names = std::multiset<std::string>;
    struct Case {
        const char* pattern;
        Names names;
    };
    // Only * and ? are special: brackets and backslashes match themselves, and the pattern "x*y"
    // matches both "x*y" and "xzy". "?" takes exactly one character, so "." matches and ".." does
    // not. Matching is case-sensitive, so "A" finds nothing.
    const Case cases[] = {
        {"a[1].txt", {"a[1].txt"}},
        {"[ab]", {"[ab]"}},
        {"a\\b", {"a\\b"}},
        {"a[*", {"a[1].txt"}},
        {"*]", {"[ab]"}},
        {"?[1]*", {"a[1].txt"}},
        {"x*y", {"x*y", "xzy"}},
        {"a*.txt", {"a[1].txt", "a1.txt", "a.txt"}},
        {"a?.txt", {"a1.txt"}},
        {"*1*", {"a[1].txt", "a1.txt"}},
        {"?", {".", "a"}},
        {"a*b", {"ab", "a\\b"}},
        {"a*", {"a", "ab", "a\\b", "a[1].txt", "a1.txt", "a.txt"}},
        {"A", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.names, enumerate(dir, c.pattern)) << c.pattern;
}

TEST_F(FilesTest, EnumerationOfWhatIsNotADirectory)
{
    writeAll(at("file"), "x");
    Directory missing(cs(at("missing")));
    Directory file(cs(at("file")));
    // Building a Directory on a missing path or on a file does not throw; enumBegin does, with
    // 821.
    EXPECT_EQ(821, errorCodeOf<FileException>([&] { missing.enumBegin(cstring("*")); }));
    EXPECT_EQ(821, errorCodeOf<FileException>([&] { file.enumBegin(cstring("*")); }));
    // After the failed begin, enumNext returns false and both counts are 0.
    EXPECT_FALSE(missing.enumNext());
    EXPECT_EQ(0u, missing.fileCount());
    EXPECT_EQ(0u, missing.dirCount());
}

// ---------------------------------------------------- directory statics

TEST_F(FilesTest, CreateExistsRemove)
{
    // create refuses an existing directory, a missing parent and an empty path. exists accepts a
    // trailing slash and is false for a file inside the directory.
    EXPECT_TRUE(Directory::create(cs(at("new"))));
    EXPECT_TRUE(Directory::exists(cs(at("new"))));
    EXPECT_TRUE(Directory::exists(cs(at("new/"))));
    EXPECT_FALSE(Directory::create(cs(at("new"))));
    EXPECT_FALSE(Directory::create(cs(at("no/parent"))));
    EXPECT_FALSE(Directory::create(cstring("")));
    writeAll(at("new/f"), "x");
    // A directory that still holds a file is not removed.
    EXPECT_FALSE(Directory::remove(cs(at("new"))));
    EXPECT_FALSE(Directory::exists(cs(at("new/f"))));
    ASSERT_EQ(0, unlink(at("new/f").c_str()));
    EXPECT_TRUE(Directory::remove(cs(at("new"))));
    EXPECT_FALSE(Directory::exists(cs(at("new"))));
    EXPECT_FALSE(Directory::remove(cs(at("new"))));
    EXPECT_FALSE(Directory::exists(cstring("")));
}

TEST_F(FilesTest, RemoveRecurseDeletesNestedTree)
{
    makeDir("t");
    makeDir("t/a");
    makeDir("t/a/b");
    makeDir("t/empty");
    writeAll(at("t/f1"), "1");
    writeAll(at("t/a/f2"), "2");
    writeAll(at("t/a/b/f3"), "3");
    // A trailing slash on the tree is accepted.
    EXPECT_TRUE(Directory::removeRecurse(cs(at("t/"))));
    EXPECT_FALSE(present(at("t")));

    writeAll(at("file"), "x");
    // A file, a missing path and an empty path give false without throwing, and nothing is
    // removed.
    EXPECT_FALSE(Directory::removeRecurse(cs(at("file"))));
    EXPECT_FALSE(Directory::removeRecurse(cs(at("missing"))));
    EXPECT_FALSE(Directory::removeRecurse(cstring("")));
    EXPECT_TRUE(present(at("file")));
}

TEST_F(FilesTest, RemoveRecurseNeverFollowsLinks)
{
    makeDir("outside");
    writeAll(at("outside/keep"), "keep");
    makeDir("tree");
    makeDir("tree/sub");
    // The tree holds links to a directory outside, to a file outside, and to nothing. "toplink"
    // sits outside the tree.
    ASSERT_EQ(0, symlink(at("outside").c_str(), at("tree/dirlink").c_str()));
    ASSERT_EQ(0, symlink(at("outside/keep").c_str(), at("tree/sub/filelink").c_str()));
    ASSERT_EQ(0, symlink(at("gone").c_str(), at("tree/dangling").c_str()));
    ASSERT_EQ(0, symlink(at("outside").c_str(), at("toplink").c_str()));

    // A link to a directory is not the directory.
    EXPECT_FALSE(Directory::removeRecurse(cs(at("toplink"))));
    // Refused even with a trailing slash, which makes the path name the link's target directory.
    EXPECT_FALSE(Directory::removeRecurse(cs(at("toplink/"))));
    EXPECT_EQ("keep", readAll(at("outside/keep")));

    // Links inside the tree are removed as entries, and their targets survive.
    EXPECT_TRUE(Directory::removeRecurse(cs(at("tree"))));
    EXPECT_FALSE(present(at("tree")));
    EXPECT_EQ("keep", readAll(at("outside/keep")));
    EXPECT_TRUE(present(at("toplink")));
}

TEST_F(FilesTest, RemoveRecurseReportsAFileThatCannotBeDeleted)
{
    makeDir("tree");
    makeDir("tree/locked");
    writeAll(at("tree/locked/f"), "x");
    bool blocked = false;
    if (geteuid() != 0) {
        // Without write permission on "locked", "f" cannot be unlinked.
        blocked = chmod(at("tree/locked").c_str(), 0500) == 0;
    } else {
        // Permission bits do not stop root; the immutable flag does.
        const int fd = open(at("tree/locked/f").c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            blocked = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) close(fd);
    }
    if (!blocked) GTEST_SKIP() << "cannot make a file undeletable here";

    // This failure is thrown as 812 rather than returned as false.
    EXPECT_EQ(812, errorCodeOf<FileException>([&] { Directory::removeRecurse(cs(at("tree"))); }));
    EXPECT_EQ("x", readAll(at("tree/locked/f")));

    // The immutable flag is cleared here because TearDown's chmod and rm cannot delete an
    // immutable file. In the non-root case, TearDown's chmod -R u+rwx restores "locked".
    if (geteuid() == 0) {
        const int fd = open(at("tree/locked/f").c_str(), O_RDONLY);
        int flags = 0;
        ASSERT_EQ(0, ioctl(fd, FS_IOC_GETFLAGS, &flags));
        flags &= ~FS_IMMUTABLE_FL;
        ASSERT_EQ(0, ioctl(fd, FS_IOC_SETFLAGS, &flags));
        close(fd);
    }
}

TEST_F(FilesTest, RenameReplacesTheTargetDirectory)
{
    makeDir("from");
    writeAll(at("from/new"), "new");
    makeDir("to");
    makeDir("to/deep");
    writeAll(at("to/deep/old"), "old");
    // The existing target directory and everything under it give way to the source tree.
    EXPECT_TRUE(Directory::rename(cs(at("from")), cs(at("to"))));
    EXPECT_FALSE(present(at("from")));
    EXPECT_EQ("new", readAll(at("to/new")));
    EXPECT_FALSE(present(at("to/deep")));
    EXPECT_EQ(std::set<std::string>{"to"}, namesIn(root)) << "the old tree is gone, not kept aside";

    // To a free name.
    EXPECT_TRUE(Directory::rename(cs(at("to/")), cs(at("fresh/"))));
    EXPECT_EQ("new", readAll(at("fresh/new")));
    EXPECT_EQ(std::set<std::string>{"fresh"}, namesIn(root));
}

TEST_F(FilesTest, RenameToAnotherFileSystemLeavesBothTreesAsTheyWere)
{
    // /dev/shm is a tmpfs, apart from the disk that holds /tmp.
    char pattern[] = "/dev/shm/vyr_files_XXXXXX";
    if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const std::string other = pattern;
    struct stat here {}, there {};
    ASSERT_EQ(0, stat(root.c_str(), &here));
    ASSERT_EQ(0, stat(other.c_str(), &there));
    if (here.st_dev == there.st_dev) {
        rmdir(other.c_str());
        GTEST_SKIP() << "no second file system";
    }
    ASSERT_EQ(0, mkdir((other + "/from").c_str(), 0755));
    writeAll(other + "/from/new", "new");
    makeDir("to");
    makeDir("to/deep");
    writeAll(at("to/old"), "old");
    writeAll(at("to/deep/old"), "deep");

    // The rename across file systems is refused, so neither tree may lose anything.
    const bool renamed = Directory::rename(cs(other + "/from"), cs(at("to")));
    // Read before the cleanup below deletes the other directory.
    const std::string newContent = readAll(other + "/from/new");
    const std::string cleanup = "rm -rf '" + other + "'";
    EXPECT_EQ(0, std::system(cleanup.c_str()));

    EXPECT_FALSE(renamed);
    EXPECT_EQ("new", newContent);
    EXPECT_EQ("old", readAll(at("to/old")));
    EXPECT_EQ("deep", readAll(at("to/deep/old")));
    EXPECT_EQ(std::set<std::string>{"to"}, namesIn(root));
}

TEST_F(FilesTest, RenameRemovesNothingWhenItCannotSucceed)
{
    makeDir("target");
    writeAll(at("target/keep"), "keep");
    makeDir("target/inner");
    writeAll(at("target/inner/keep"), "inner");
    ASSERT_EQ(0, symlink(at("target").c_str(), at("alias").c_str()));

    struct Case {
        const char* name;
        std::string from;
        std::string to;
    };
    // The rows cover the same directory under another spelling (a trailing slash, "inner/..", a
    // symbolic link), nesting in either direction, and empty arguments.
    const Case cases[] = {
        {"missing source", at("missing"), at("target")},
        {"source is the target", at("target"), at("target/")},
        {"same directory by another spelling", at("target/inner/.."), at("target")},
        {"source through a link", at("alias"), at("target")},
        {"target inside the source", at("target"), at("target/inner/new")},
        {"source inside the target", at("target/inner"), at("target")},
        {"empty source", "", at("target")},
        {"empty target", at("target"), ""},
    };
    for (const Case& c : cases) {
        // The target's content is checked after every row, so a row that removed the target first
        // would also fail all the rows after it.
        EXPECT_FALSE(Directory::rename(cs(c.from), cs(c.to))) << c.name;
        EXPECT_EQ("keep", readAll(at("target/keep"))) << c.name;
        EXPECT_EQ("inner", readAll(at("target/inner/keep"))) << c.name;
    }
}

TEST_F(FilesTest, RenameNeverReplacesWhatIsNotADirectory)
{
    // Only a directory target is removed first; a file or a link in the way
    // stays, and the rename is refused.
    writeAll(at("source"), "moving");
    writeAll(at("file"), "kept");
    ASSERT_EQ(0, symlink(at("file").c_str(), at("link").c_str()));
    makeDir("dir");
    // Both a file and a directory are tried as source, onto a file and onto a link to that file.
    for (const std::string& from : {at("source"), at("dir")}) {
        for (const std::string& to : {at("file"), at("link")}) {
            EXPECT_FALSE(Directory::rename(cs(from), cs(to))) << from << " -> " << to;
            EXPECT_EQ("kept", readAll(at("file"))) << from << " -> " << to;
        }
    }
    struct stat info {};
    ASSERT_EQ(0, lstat(at("link").c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ("moving", readAll(at("source")));
    EXPECT_TRUE(present(at("dir")));
}

TEST_F(FilesTest, CopyCopiesMatchingFilesOnly)
{
    makeDir("src");
    makeDir("src/sub");
    makeDir("dst");
    writeAll(at("src/a.txt"), "a");
    writeAll(at("src/b.txt"), "b");
    writeAll(at("src/c.bin"), "c");
    writeAll(at("src/sub/d.txt"), "d");
    writeAll(at("dst/b.txt"), "existing");

    // Only the top-level files matching *.txt are copied: "sub" and its "d.txt" are not. The
    // existing "dst/b.txt" keeps its content after this call.
    EXPECT_TRUE(Directory::copy(cs(at("src")), cs(at("dst")), cstring("*.txt"), true));
    EXPECT_EQ("a", readAll(at("dst/a.txt")));
    EXPECT_EQ("existing", readAll(at("dst/b.txt")));
    EXPECT_FALSE(present(at("dst/c.bin")));
    EXPECT_FALSE(present(at("dst/sub")));

    // The pattern "*" brings c.bin across as well.
    EXPECT_TRUE(Directory::copy(cs(at("src")), cs(at("dst")), cstring("*"), false));
    EXPECT_EQ("c", readAll(at("dst/c.bin")));

    EXPECT_FALSE(Directory::copy(cstring(""), cs(at("dst")), cstring("*"), false));
    EXPECT_FALSE(Directory::copy(cs(at("src")), cstring(""), cstring("*"), false));
    // An empty pattern makes copy return false, although in enumeration "" matches everything.
    EXPECT_FALSE(Directory::copy(cs(at("src")), cs(at("dst")), cstring(""), false));
    // A missing source directory throws 821, the same code as enumBegin, instead of returning
    // false.
    EXPECT_EQ(821, errorCodeOf<FileException>([&] { Directory::copy(cs(at("missing")), cs(at("dst")), cstring("*"), false); }));
}
