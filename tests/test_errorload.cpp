/*
 * Checks ErrorInit, which reads error definitions from an XML file into the process-wide message
 * table, and ErrorExit, which empties that table. The fixture's load helper writes the text into a
 * temporary directory and then calls ErrorInit. Within each ErrorSection, the nth Error with
 * usable desc text gets base plus n. A load is refused while the table holds entries, and files
 * that cannot be loaded raise XMLException 1201. Entity and DTD handling is checked both while
 * loading and for later in-memory parses.
 */
#include "errorload.h"

#include "errdefs.h"
#include "error_code.h"
#include "output_capture.h"
#include "xml.h"
#include "xml_test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace VyrSystem;

namespace {

std::string message(short code)
{
    // Returns the bare table text, or "Unknown Error" for an absent code.
    return str(Exception::getErrorMessage(code));
}

class ErrorLoad : public ::testing::Test {
protected:
    // This is needed because a load is refused while the table is filled, so leftover entries
    // would make the next load fail.
    void SetUp() override { ErrorExit(); }
    void TearDown() override { ErrorExit(); }

    // Writes the definitions to a file and loads them.
    bool load(const std::string& definitions, const std::string& name = "errors.xml")
    {
        // Each name gets its own file, so a refused second load leaves its file in place for a
        // later ErrorInit.
        const std::string path = dir.file(name);
        writeFile(path, definitions);
        return ErrorInit(path.c_str());
    }

    TempDir dir;
};

std::string section(const std::string& base, const std::string& errors)
{
    return "<ErrorSection>" + base + errors + "</ErrorSection>";
}

std::string error(const std::string& text)
{
    return "<Error><desc>" + text + "</desc></Error>";
}

TEST_F(ErrorLoad, NumbersErrorsWithATextFromTheBase)
{
    ASSERT_TRUE(load("<ErrDefs>" +
                     section("<base>1200</base>", error("first") + "<Error/>" + "<Error><other/></Error>" +
                                                      error("third")) +
                     "</ErrDefs>"));
    // The two Error elements without desc text take no number, so "third" follows "first"
    // directly. The base code itself holds nothing.
    EXPECT_EQ("first", message(1201));
    EXPECT_EQ("third", message(1202));
    EXPECT_EQ("Unknown Error", message(1203));
    EXPECT_EQ("Unknown Error", message(1200));
    EXPECT_EQ("XMLException: first [1201]", str(XMLException(1201).getErrorMessage()));
}

TEST_F(ErrorLoad, BaseMayComeAfterTheErrors)
{
    ASSERT_TRUE(load("<ErrDefs>" + section(error("a") + error("b"), "<base> 800</base>") + "</ErrDefs>"));
    EXPECT_EQ("a", message(801));
    EXPECT_EQ("b", message(802));
}

TEST_F(ErrorLoad, SectionsAreIndependentAndLaterOnesWin)
{
    ASSERT_TRUE(load("<ErrDefs>" + section("<base>100</base>", error("a1") + error("a2") + error("a3")) +
                     section("<base>101</base>", error("b1")) + "</ErrDefs>"));
    // The second section numbers from 101, so its 102 overwrites "a2", while "a3" at 103 remains.
    EXPECT_EQ("a1", message(101));
    EXPECT_EQ("b1", message(102));
    EXPECT_EQ("a3", message(103));
}

// Only the leading digits of the base text count: "abc" gives 0 and "12abc" gives 12. Codes wrap
// in a short, so 32767 numbers its first error -32768 and 65535 numbers it 0. A base that is empty
// or begins with a comment, or a missing base, makes the section load nothing, yet the load still
// returns true.
TEST_F(ErrorLoad, BaseTexts)
{
    struct Case {
        const char* base;
        bool skipped;
        short firstCode;
    } cases[] = {
        {"<base>900</base>", false, 901},
        {"<base>abc</base>", false, 1},
        {"<base>12abc</base>", false, 13},
        {"<base>-3</base>", false, -2},
        {"<base>32767</base>", false, -32768},
        {"<base>65535</base>", false, 0},
        {"<base/>", true, 0},
        {"<base><!--no text-->1</base>", true, 0},
        {"", true, 0},
    };
    for (const Case& c : cases) {
        // The previous case's entries would make this case's load be refused.
        ErrorExit();
        ASSERT_TRUE(load("<ErrDefs>" + section(c.base, error("text") + error("next")) + "</ErrDefs>")) << c.base;
        if (c.skipped) {
            EXPECT_TRUE(ErrorTableIsEmpty()) << c.base;
            continue;
        }
        EXPECT_EQ("text", message(c.firstCode)) << c.base;
        EXPECT_EQ("next", message(static_cast<short>(c.firstCode + 1))) << c.base;
    }
}

TEST_F(ErrorLoad, OnlyDirectTextOfDescCounts)
{
    ASSERT_TRUE(load("<ErrDefs>" +
                     section("<base>10</base>",
                             "<Error><desc><![CDATA[cdata]]></desc></Error>"
                             "<Error><desc><!--c-->late</desc></Error>"
                             "<Error><wrap><desc>nested</desc></wrap></Error>"
                             "<Error><desc>a &amp; b</desc></Error>") +
                     "</ErrDefs>"));
    // CDATA, text after a comment and a nested desc are not read, and those errors take no number,
    // so the entity-expanded "a & b" takes 11.
    EXPECT_EQ("a & b", message(11));
    EXPECT_EQ("Unknown Error", message(12));
}

TEST_F(ErrorLoad, ElementsOutsideTheirPlaceAreIgnored)
{
    ASSERT_TRUE(load("<ErrDefs>"
                     "<ErrorSection><base>20</base><group>" + error("nested error") + "</group>" + error("direct") +
                     "</ErrorSection>"
                     "<group>" + section("<base>30</base>", error("nested section")) + "</group>"
                     "</ErrDefs>"));
    // The Error inside group takes no number, and the section inside group is not read at all.
    EXPECT_EQ("direct", message(21));
    EXPECT_EQ("Unknown Error", message(22));
    EXPECT_EQ("Unknown Error", message(31));
}

TEST_F(ErrorLoad, OnlyErrorElementsTakeANumber)
{
    // Another element with a text of its own is not an error definition and
    // must not push the numbers of the errors after it.
    ASSERT_TRUE(load("<ErrDefs>" +
                     section("<base>100</base>",
                             error("first") + "<Note><desc>not an error</desc></Note>" + error("second")) +
                     "</ErrDefs>"));
    EXPECT_EQ("first", message(101));
    EXPECT_EQ("second", message(102));
    EXPECT_EQ("Unknown Error", message(103));
}

TEST_F(ErrorLoad, OtherRootElementLoadsNothing)
{
    EXPECT_TRUE(load("<Other>" + section("<base>1</base>", error("x")) + "</Other>"));
    EXPECT_TRUE(ErrorTableIsEmpty());
}

TEST_F(ErrorLoad, SecondLoadIsRefusedUntilExit)
{
    ASSERT_TRUE(load("<ErrDefs>" + section("<base>0</base>", error("one")) + "</ErrDefs>"));
    // The refused load returns false and keeps the loaded texts; after ErrorExit the same file is
    // accepted.
    EXPECT_FALSE(load("<ErrDefs>" + section("<base>0</base>", error("two")) + "</ErrDefs>", "second.xml"));
    EXPECT_EQ("one", message(1));
    EXPECT_TRUE(ErrorExit());
    EXPECT_EQ("Unknown Error", message(1));
    EXPECT_TRUE(ErrorInit(dir.file("second.xml").c_str()));
    EXPECT_EQ("two", message(1));
}

TEST_F(ErrorLoad, FileWithoutUsableErrorsLeavesTheTableOpen)
{
    EXPECT_TRUE(load("<ErrDefs>" + section("<base>5</base>", "<Error/>") + "</ErrDefs>"));
    // A file that yields no entries still succeeds, and because the table stays empty the next
    // load is accepted.
    EXPECT_TRUE(ErrorTableIsEmpty());
    EXPECT_TRUE(load("<ErrDefs>" + section("<base>5</base>", error("now")) + "</ErrDefs>", "again.xml"));
    EXPECT_EQ("now", message(6));
}

TEST_F(ErrorLoad, BadPathsAndBadFiles)
{
    EXPECT_FALSE(ErrorInit(""));
    // A missing file and malformed XML both throw XMLException 1201 and load nothing, while an
    // empty path only returns false.
    EXPECT_EQ(1201, errorCodeOf<XMLException>([] { ErrorInit("/nonexistent/errors.xml"); }));
    writeFile(dir.file("broken.xml"), "<ErrDefs><ErrorSection>");
    EXPECT_EQ(1201, errorCodeOf<XMLException>([&] { ErrorInit(dir.file("broken.xml").c_str()); }));
    EXPECT_TRUE(ErrorTableIsEmpty());
    ASSERT_TRUE(load("<ErrDefs>" + section("<base>0</base>", error("kept")) + "</ErrDefs>"));
    // With a table loaded, ErrorInit returns false for the broken file instead of throwing, and
    // the loaded text stays.
    EXPECT_FALSE(ErrorInit(dir.file("broken.xml").c_str()));
    EXPECT_EQ("kept", message(1));
}

// With no table loaded the exception reads "Unknown Error [1201]", so the
// file and the reason reach the host through one console line of their own.
TEST_F(ErrorLoad, AFileThatCannotBeLoadedIsNamedWithItsReason)
{
    writeFile(dir.file("broken.xml"), "<ErrDefs><ErrorSection>");
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {"/nonexistent/errors.xml", "No such file or directory"},
        {dir.path, "Is a directory"},
        {dir.file("broken.xml"), "Premature end of data in tag ErrorSection line 1"},
    };
    for (const auto& c : cases) {
        // A new capture for each case makes finish() return only that path's line, which must
        // match exactly, including the trailing space and CR LF.
        OutputCapture capture(stderr);
        EXPECT_EQ(1201, errorCodeOf<XMLException>([&] { ErrorInit(c.path.c_str()); })) << c.path;
        EXPECT_EQ("ErrorInit :: Cannot load error definitions from " + c.path + ": " + c.reason + " [1201] \r\n",
                  capture.finish());
    }
}

TEST_F(ErrorLoad, EntitiesFromLocalFilesAreExpanded)
{
    // The relative entity name text.ent is found next to the definitions file.
    writeFile(dir.file("text.ent"), "from entity");
    ASSERT_TRUE(load("<!DOCTYPE ErrDefs [<!ENTITY t SYSTEM 'text.ent'>]><ErrDefs>" +
                     section("<base>0</base>", error("&t;")) + "</ErrDefs>"));
    EXPECT_EQ("from entity", message(1));
}

// Loading switches on entity substitution and DTD loading for every later
// parse; text parsed from memory must still never reach files or the network.
TEST_F(ErrorLoad, LaterStringParsesReadNoFileAndNoNetwork)
{
    LoopbackListener listener;
    ASSERT_TRUE(load("<ErrDefs>" + section("<base>0</base>", error("x")) + "</ErrDefs>"));
    writeFile(dir.file("secret.txt"), "SECRET");
    // These cover local files by URL and by path, then an external DTD and an entity at the
    // listener. Each parse must either keep SECRET out of its result or fail with XMLException
    // 1202.
    const std::string texts[] = {
        "<!DOCTYPE r [<!ENTITY e SYSTEM 'file://" + dir.file("secret.txt") + "'>]><r>&e;</r>",
        "<!DOCTYPE r [<!ENTITY e SYSTEM '" + dir.file("secret.txt") + "'>]><r>&e;</r>",
        "<!DOCTYPE r SYSTEM '" + listener.url("x.dtd") + "'><r/>",
        "<!DOCTYPE r [<!ENTITY e SYSTEM '" + listener.url("e") + "'>]><r>&e;</r>",
    };
    for (const std::string& text : texts) {
        try {
            boost::shared_ptr<XMLDoc> doc = XMLDoc::newFromString(text.c_str());
            EXPECT_EQ(std::string::npos, str(doc->toString()).find("SECRET")) << text;
        } catch (const XMLException& e) {
            EXPECT_EQ(1202, e.getErrorCode()) << text;
        }
        EXPECT_FALSE(listener.connectionPending()) << text;
    }
}

TEST_F(ErrorLoad, DtdAtAnHttpAddressIsNeverFetched)
{
    LoopbackListener listener;
    // A DTD at the listener's address does not stop the load, and nothing connects to it.
    EXPECT_TRUE(load("<!DOCTYPE ErrDefs SYSTEM '" + listener.url("defs.dtd") + "'><ErrDefs>" +
                     section("<base>0</base>", error("x")) + "</ErrDefs>"));
    EXPECT_FALSE(listener.connectionPending());
    EXPECT_EQ("x", message(1));
}

} // namespace
