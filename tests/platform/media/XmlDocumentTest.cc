/*
 * Exercises the XML reader through real files: each test writes its text into a scratch folder,
 * loads it as an XmlDocument and walks from the root element to descendants and attributes. A load
 * yields an optional that is empty on refusal, and a lookup that finds no root yields an element
 * that tests false, so both are asserted before use. Elements can be serialised again and can
 * outlive the document they came from.
 */
#include "platform/media/XmlDocument.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/media/MediaTestSupport.h"

namespace kp {
namespace {

// gtest builds a new fixture for each test, so the tests do not share a folder and may reuse file
// names.
class XmlDocumentTest : public testing::Test {
 protected:
  kestrova::test::ScratchFolder folder;
  std::string Write(const std::string& name, const std::string& text) {
    return kestrova::test::WriteFile(folder, name, text);
  }
};

TEST_F(XmlDocumentTest, ElementsByTagNameFindsEveryDepthInDocumentOrder) {
  const std::string path = Write("tree.xml",
                                 "<PRX><profile id='1'><group><profile id='2'/></group>"
                                 "</profile><other/><profile id='3'/></PRX>");
  const std::optional<XmlDocument> document = XmlDocument::Load(path);
  ASSERT_TRUE(document);
  const XmlElement root = document->RootElement("PRX");
  ASSERT_TRUE(root);
  std::vector<std::string> ids;
  for (const XmlElement& profile : root.ElementsByTagName("profile"))
    ids.push_back(profile.Attribute("id").value_or("?"));
  // Profile 2 sits inside profile 1, so document order puts it before profile 3, its parent's
  // sibling.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  // The element itself is not among its descendants.
  const XmlElement first = root.ElementsByTagName("profile").front();
  // Searching from profile 1 finds profile 2 alone; a count of 2 would mean the starting element
  // was included.
  EXPECT_EQ(first.ElementsByTagName("profile").size(), 1u);
  EXPECT_TRUE(root.ElementsByTagName("missing").empty());
}

TEST_F(XmlDocumentTest, RootElementIsTheDocumentsChildOfThatName) {
  // The comment comes before the root element, so the lookup has to pass over nodes that are not
  // elements.
  const std::string path = Write("root.xml", "<!-- c --><Other><PRX/></Other>");
  const std::optional<XmlDocument> document = XmlDocument::Load(path);
  ASSERT_TRUE(document);
  EXPECT_FALSE(document->RootElement("PRX"));  // only below the root: not the root
  EXPECT_TRUE(document->RootElement("Other"));
  EXPECT_FALSE(document->RootElement("other"));  // names are case-sensitive
}

TEST_F(XmlDocumentTest, AbsentAttributeDiffersFromEmptyOne) {
  const std::string path = Write("a.xml", "<PRX empty='' text='Audio&amp;1'/>");
  const std::optional<XmlDocument> document = XmlDocument::Load(path);
  ASSERT_TRUE(document);
  const XmlElement root = document->RootElement("PRX");
  EXPECT_EQ(root.Attribute("empty"), std::optional<std::string>(""));
  EXPECT_EQ(root.Attribute("text"), std::optional<std::string>("Audio&1"));
  // A missing attribute gives nullopt, not an empty string, so callers can tell "not given" from
  // "given as empty".
  EXPECT_EQ(root.Attribute("missing"), std::nullopt);
  EXPECT_EQ(root.Attribute("Text"), std::nullopt);
}

TEST_F(XmlDocumentTest, XmlSerialisesTheWholeElementAndParsesBackToTheSame) {
  const std::string path =
      Write("x.xml",
            "<PRX><profile name=\"A &lt;b&gt; &amp; &quot;c&quot;\">\n  <streamconfig "
            "inputname=\"Audio1\"><sound channels=\"2\"/></streamconfig>\n</profile></PRX>");
  const std::optional<XmlDocument> document = XmlDocument::Load(path);
  ASSERT_TRUE(document);
  const XmlElement profile = document->RootElement("PRX").ElementsByTagName("profile").at(0);
  const std::string text = profile.Xml();
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the element itself, with no XML declaration before it.
  EXPECT_EQ(text.rfind("<profile", 0), 0u) << text;
  EXPECT_NE(text.find("<sound channels=\"2\""), std::string::npos) << text;
  // Read back from its own text, the element has the same name and content.
  const std::optional<XmlDocument> again = XmlDocument::Load(Write("y.xml", text));
  ASSERT_TRUE(again);
  const XmlElement copy = again->RootElement("profile");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy.Attribute("name"), std::optional<std::string>("A <b> & \"c\""));
  EXPECT_EQ(copy.ElementsByTagName("streamconfig").at(0).Attribute("inputname"),
            std::optional<std::string>("Audio1"));
  // Serialising the copy must give the identical text, which shows that escapes and the white
  // space between elements survive a round trip.
  EXPECT_EQ(copy.Xml(), text);
}

TEST_F(XmlDocumentTest, FilesThatCannotBeReadAreRefused) {
  struct Case {
    const char* what;
    const char* text;  // null: no file
  } cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"unclosed", "<PRX><profile></PRX>"},
      {"two roots", "<PRX/><PRX/>"},
      {"not XML", "profile list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null text writes nothing and names a file that was never created.
    const std::string path = c.text != nullptr ? Write("bad.xml", c.text) : folder.File("none.xml");
    EXPECT_FALSE(XmlDocument::Load(path));
  }
  EXPECT_FALSE(XmlDocument::Load(folder.path()));  // a folder
  // A FIFO is neither waited on nor read.
  const std::string fifo = folder.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // loader that simply opened it would hang the test.
  EXPECT_FALSE(XmlDocument::Load(fifo));
}

TEST_F(XmlDocumentTest, ElementsKeepTheirDocumentAlive) {
  // Declared outside the inner scope so that it outlives the document. The reads after that scope
  // work only if the element itself holds on to the parsed tree.
  XmlElement kept;
  {
    const std::optional<XmlDocument> document =
        XmlDocument::Load(Write("k.xml", "<PRX><profile name='kept'/></PRX>"));
    ASSERT_TRUE(document);
    kept = document->RootElement("PRX").ElementsByTagName("profile").at(0);
  }
  EXPECT_EQ(kept.Attribute("name"), std::optional<std::string>("kept"));
  EXPECT_EQ(kept.Name(), "profile");
}

}  // namespace
}  // namespace kp
