// The simulator's XML reader, which checks the files a host uploads: what it reads, and the
// malformed texts it refuses.

#include <gtest/gtest.h>

#include <string>

#include "ingenico_rba/xml_reader.h"

namespace {

using rbasim::XmlDocument;

// Runs read_xml() on one document that uses the syntax the reader knows and compares the resulting
// tree, then on a list of malformed texts, each of which must be refused with a reason. Every text
// gets a fresh XmlDocument and error string, so no case leans on another.
TEST(RbaSimXml, ReadsDeclarationAttributesInOrderTextsAndEntities) {
  XmlDocument doc;
  std::string error;
  ASSERT_TRUE(rbasim::read_xml(
      "<?xml version=\"1.0\" standalone='yes'?>\n<!-- c -->\n<t ver=\"1.0\">\n"
      "  <node tag=\"0x1\" format=\"ascii\">&quot;A&amp;B&lt;&#x43;&#68;&gt;&apos;</node>\n"
      "  <node tag=\"0x2\"/><node tag=\"0x3\"><![CDATA[<x>]]></node>\n</t>\n",
      &doc, &error))
      << error;
  EXPECT_EQ(doc.declaration,
            (std::vector<std::pair<std::string, std::string>>{{"version", "1.0"},
                                                               {"standalone", "yes"}}));
  EXPECT_EQ(doc.root.name, "t");
  // The line breaks and indents between the nodes are blank runs, which the reader drops.
  EXPECT_EQ(doc.root.text, "");
  ASSERT_EQ(doc.root.children.size(), 3u);
  EXPECT_EQ(doc.root.children[0].attrs,
            (std::vector<std::pair<std::string, std::string>>{{"tag", "0x1"}, {"format", "ascii"}}));
  // &#x43; is hexadecimal for C and &#68; decimal for D.
  EXPECT_EQ(doc.root.children[0].text, "\"A&B<CD>'");
  EXPECT_TRUE(doc.root.children[1].children.empty());
  EXPECT_EQ(doc.root.children[2].text, "<x>");
}

TEST(RbaSimXml, RefusesTextThatIsNotWellFormed) {
  // Each text breaks one rule, such as a missing blank between attributes, a reference to NUL or a
  // second root; the DOCTYPE is refused before its entity is ever used.
  const char* const bad[] = {
      "",
      "<a>",
      "<a></b>",
      "<a x=\"1\" x=\"2\"/>",
      "<a x=1/>",
      "<a x=\"1\"y=\"2\"/>",
      "<a>&unknown;</a>",
      "<a>&#0;</a>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<a/><b/>",
      "<a x=\"<\"/>",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    XmlDocument doc;
    std::string error;
    EXPECT_FALSE(rbasim::read_xml(text, &doc, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
