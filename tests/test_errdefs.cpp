/*
 * Checks the process-wide table that maps error codes to texts, and the exception classes that
 * build messages from it as "Name: text [code]", with "Unknown Error" for any code the table
 * lacks. A fixture empties the table around every test, and the tests load it directly through
 * ErrorTableSet and ErrorTableFillIfEmpty. One test has readers format messages while a writer
 * sets and clears one entry.
 */
#include "errdefs.h"
#include "memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace VyrSystem;

namespace {

// Every test starts and ends with an empty process-wide table.
class ErrorTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ErrorTableClear(); }
  // Clearing on the way out as well keeps entries set here from reaching other suites in the same
  // process.
  void TearDown() override { ErrorTableClear(); }
};

std::string text(const cstring& s) { return std::string(s.c_str(), s.length()); }

template <typename E>
std::function<Exception()> make(short code) {
  // The factory returns the exception by value as the base, which slices it, so the checks rely on
  // name and code being stored in the base where they survive the copy.
  return [code] { return E(code); };
}

}  // namespace

// With the table empty every message falls back, e.g. UtilException(902) gives "UtilException:
// Unknown Error [902]". ICMPException reports the base name, and BinaryXMLException reports the
// shorter name listed.
TEST_F(ErrorTableTest, EveryClassCarriesItsTypeName) {
  struct Case {
    std::function<Exception()> build;
    const char* name;
  };
  const std::vector<Case> cases = {
      {make<Exception>(-1), "Exception"},
      {make<MemoryException>(102), "MemoryException"},
      {make<ThreadException>(501), "ThreadException"},
      {make<FileException>(806), "FileException"},
      {make<UtilException>(902), "UtilException"},
      {make<StringException>(1502), "StringException"},
      {make<BinaryXMLException>(1001), "BinXMLException"},
      {make<XMLException>(1201), "XMLException"},
      {make<SocketException>(623), "SocketException"},
      {make<EncryptionException>(1101), "EncryptionException"},
      {make<MessagingException>(701), "MessagingException"},
      {[] { return ICMPException(2); }, "Exception"},
      {make<StorageLayerException>(7), "StorageLayerException"},
      {make<DatabaseException>(8), "DatabaseException"},
      {make<ServiceCheckException>(9), "ServiceCheckException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exception e = c.build();
    EXPECT_EQ(c.name, text(e.name));
    EXPECT_EQ(std::string(c.name) + ": Unknown Error [" + std::to_string(e.getErrorCode()) + "]",
              text(e.getErrorMessage()));
  }
}

// An entry set to an empty text behaves as missing, so 1502 still reads "Unknown Error". Neither
// the neighbouring code 805 nor -32768 is loaded. ICMPException(65535) is expected to end up as
// code -1 and take that entry.
TEST_F(ErrorTableTest, MessageFormats) {
  ErrorTableSet(806, "File is not open");
  ErrorTableSet(-1, "Generic failure");
  ErrorTableSet(1502, "");
  struct Case {
    std::function<Exception()> build;
    const char* message;
    const char* tableText;
  };
  const std::vector<Case> cases = {
      {make<FileException>(806), "FileException: File is not open [806]", "File is not open"},
      {make<Exception>(-1), "Exception: Generic failure [-1]", "Generic failure"},
      {make<StringException>(1502), "StringException: Unknown Error [1502]", "Unknown Error"},
      {make<SocketException>(-32768), "SocketException: Unknown Error [-32768]", "Unknown Error"},
      {make<FileException>(805), "FileException: Unknown Error [805]", "Unknown Error"},
      {[] { return ICMPException(65535); }, "Exception: Generic failure [-1]", "Generic failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Exception e = c.build();
    EXPECT_EQ(c.message, text(e.getErrorMessage()));
    // The static lookup returns the bare table text, without class name or code, and falls back in
    // the same way.
    EXPECT_EQ(c.tableText, text(Exception::getErrorMessage(e.getErrorCode())));
  }
}

TEST_F(ErrorTableTest, CopiesKeepEveryField) {
  const FileException original(812, "while removing /tmp/x", 0xFFFFFFFFul);
  FileException copy(original);
  EXPECT_EQ("FileException", text(copy.name));
  EXPECT_EQ(812, copy.code);
  EXPECT_EQ("while removing /tmp/x", text(copy.detail));
  EXPECT_EQ(0xFFFFFFFFu, copy.value);

  const SocketException plain(614);
  EXPECT_TRUE(plain.detail.empty());
  EXPECT_EQ(0u, plain.value);
  SocketException assigned(1, "old detail", 5);
  // Assignment replaces detail and value with the source's empty and zero ones rather than keeping
  // the old ones.
  assigned = plain;
  EXPECT_EQ(614, assigned.code);
  EXPECT_TRUE(assigned.detail.empty());
  EXPECT_EQ(0u, assigned.value);
}

TEST_F(ErrorTableTest, ThrownByValueAndCaughtThroughTheBase) {
  try {
    throw BinaryXMLException(1003);
  } catch (const Exception& e) {
    EXPECT_EQ(1003, e.getErrorCode());
    EXPECT_NE(nullptr, dynamic_cast<const BinaryXMLException*>(&e));
  }
}

TEST_F(ErrorTableTest, LookupsNeverAddEntries) {
  for (short code : {-1, 0, 2, 806, 1502}) {
    Exception::getErrorMessage(code);
    FileException(code).getErrorMessage();
  }
  // Neither lookup of absent codes inserted anything, and FillIfEmpty succeeding afterwards
  // confirms that the table is still empty.
  EXPECT_TRUE(ErrorTableIsEmpty());
  std::map<short, cstring> loaded = {{801, "Bad creation mode"}, {802, "Bad access mode"}};
  EXPECT_TRUE(ErrorTableFillIfEmpty(loaded));
  EXPECT_EQ("Bad access mode", text(Exception::getErrorMessage(802)));
}

TEST_F(ErrorTableTest, FillIfEmptyRefusesAFilledTable) {
  ErrorTableSet(901, "No performance counter");
  // A table holding any entry refuses the whole map, so 901 keeps its text and 902 is not added,
  // while ErrorTableSet still overwrites.
  EXPECT_FALSE(ErrorTableFillIfEmpty({{901, "replaced"}, {902, "added"}}));
  EXPECT_EQ("No performance counter", text(Exception::getErrorMessage(901)));
  EXPECT_EQ("Unknown Error", text(Exception::getErrorMessage(902)));
  ErrorTableSet(901, "Replaced by set");
  EXPECT_EQ("Replaced by set", text(Exception::getErrorMessage(901)));
  ErrorTableClear();
  EXPECT_TRUE(ErrorTableIsEmpty());
  EXPECT_EQ("Unknown Error", text(Exception::getErrorMessage(901)));
}

TEST_F(ErrorTableTest, ClearingRacesNoMessageBeingFormatted) {
  // Readers format messages while a writer fills and clears the table; every
  // message must be whole, and ThreadSanitizer checks the locking.
  const std::string loaded = "FileException: Deleting failed [812]";
  const std::string unloaded = "FileException: Unknown Error [812]";
  std::atomic<bool> writerDone{false};
  std::atomic<int> badMessages{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      const FileException e(812);
      int rounds = 0;
      // Readers run until the writer is done and each has formatted at least 100 messages, so
      // every reader checks some even if the writer's rounds finish first.
      while (!writerDone.load() || rounds < 100) {
        const std::string message = text(e.getErrorMessage());
        if (message != loaded && message != unloaded) {
          ++badMessages;
        }
        ++rounds;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ErrorTableSet(812, "Deleting failed");
    ErrorTableClear();
  }
  writerDone = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(0, badMessages.load());
}
