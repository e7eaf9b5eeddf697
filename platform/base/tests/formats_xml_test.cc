/*
 * Checks the XML wrapper: parsing with its refusals, XPath queries, building documents from
 * nothing, and editing parsed ones. Most tests go through three helpers that parse text, run a
 * query and write a node back to a string, so an edit is judged by the exact text it leaves. Nodes
 * are plain pointers reached through a document, while documents and query results are held by
 * smart pointers; the document has to stay alive as long as its nodes are used. Tests of failing
 * input call the library directly, because the helpers treat failure as a test error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kbase/handles.hpp"
#include "kbase/xml.h"

namespace {

using DocPtr = k::XmlDocPtr;
using SetPtr = k::XmlNodesetPtr;

// EXPECT does not stop the test, so a null document can come back. Callers assert on the result
// before they take nodes from it.
DocPtr parse(const std::string& text) {
  char err[256] = "";
  DocPtr d(K_xml_parse(text.data(), text.size(), err, sizeof err));
  EXPECT_TRUE(d) << err;
  return d;
}

// The text comes back in malloc'd memory that the caller frees; freeing null is harmless. The
// <null> marker keeps a failed write apart from an empty result.
std::string write(const K_xml_node_t* n, unsigned flags = 0) {
  size_t len = 0;
  char* text = K_xml_write(n, flags, &len);
  std::string out = text ? std::string(text, len) : std::string("<null>");
  std::free(text);
  return out;
}

// Only a failed expression counts as an error here. One that matches nothing still gives a set,
// with a count of 0.
SetPtr query(const K_xml_node_t* ctx, const char* expr, unsigned flags = 0) {
  char err[256] = "";
  SetPtr s(K_xml_xpath(ctx, expr, flags, err, sizeof err));
  EXPECT_TRUE(s) << expr << ": " << err;
  return s;
}

// Holds the details the tests look for: a comment before the top element, indentation between
// elements, spaces inside amount, and named, decimal and hex references in note.
constexpr const char kRequest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- from the till -->\n"
    "<PaymentTrans>\n"
    "  <Trans identifier=\"A1\">\n"
    "    <action>txnrequest</action>\n"
    "    <amount> 12.00 </amount>\n"
    "    <note>fish &amp; chips &lt;2&gt; &#65;&#x42;</note>\n"
    "    <nested><x>1</x></nested>\n"
    "  </Trans>\n"
    "</PaymentTrans>\n";

TEST(XmlRead, WalksElementsTextAndAttributes) {
  DocPtr d = parse(kRequest);
  ASSERT_TRUE(d);
  K_xml_node_t* top = K_xml_doc_element(d.get());
  EXPECT_STREQ(K_xml_node_name(top), "PaymentTrans");
  // The comment before the top element is kept; the declaration is not.
  K_xml_node_t* first = K_xml_node_first_child(K_xml_doc_node(d.get()));
  // The line break after the comment leaves no node either, so the top element is its direct next
  // sibling.
  EXPECT_EQ(K_xml_node_type(first), K_XML_OTHER);
  EXPECT_EQ(K_xml_node_next_sibling(first), top);

  K_xml_node_t* trans = K_xml_node_child(top, "Trans");
  ASSERT_TRUE(trans);
  EXPECT_STREQ(K_xml_node_attr(trans, "identifier"), "A1");
  EXPECT_EQ(K_xml_node_attr(trans, "missing"), nullptr);
  EXPECT_EQ(K_xml_node_parent(trans), top);

  // Indentation between elements leaves no text nodes behind.
  K_xml_node_t* action = K_xml_node_first_child(trans);
  EXPECT_STREQ(K_xml_node_name(action), "action");
  EXPECT_STREQ(K_xml_node_text(action), "txnrequest");
  K_xml_node_t* amount = K_xml_node_next_sibling(action);
  // Only text made up entirely of whitespace between elements is dropped; spaces around real
  // content stay.
  EXPECT_STREQ(K_xml_node_text(amount), " 12.00 ");
  EXPECT_EQ(K_xml_node_type(K_xml_node_first_child(amount)), K_XML_TEXT);
  // The references are resolved while parsing: &#65; is decimal for A and &#x42; is hex for B.
  EXPECT_STREQ(K_xml_node_text(K_xml_node_child(trans, "note")), "fish & chips <2> AB");
  // Only an element's own text counts. The 1 belongs to the child x, so nested itself has none.
  EXPECT_STREQ(K_xml_node_text(K_xml_node_child(trans, "nested")), "");
  EXPECT_EQ(K_xml_node_child(trans, "ACTION"), nullptr);
}

struct BadDoc {
  const char* name;
  std::string text;
  const char* reason;  // a word the error must contain
};

TEST(XmlRead, RefusesMalformedAndUnsafeDocuments) {
  // Expanded, lol2 would be 10 times lol1, each 10 times lol: 100 copies, or 300 characters, from
  // a few short lines. The parser refuses the document for its type declaration, before any such
  // growth.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
      "]>\n<lolz>&lol2;</lolz>";
  std::string deep;
  // Each round wraps one more element around the text. Counting up to and including the limit
  // gives one level more than K_XML_MAX_DEPTH, the smallest depth that must fail.
  for (int n = 0; n <= K_XML_MAX_DEPTH; ++n) deep = "<e>" + deep + "</e>";
  const BadDoc cases[] = {
      {"billion laughs", laughs, "type declaration"},
      {"external entity", "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a>&x;</a>",
       "type declaration"},
      {"after a comment and a byte order mark",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- x --> <!DOCTYPE a []><a/>", "type declaration"},
      {"empty", "", "element"},
      {"comment only", "<!-- c -->", "element"},
      {"unclosed", "<a><b></b>", "offset"},
      {"mismatched", "<a></b>", "offset"},
      {"two top elements", "<a/><b/>", "more than one"},
      {"bad attribute", "<a b=1/>", "offset"},
      {"too deep", deep, "deeper"},
  };
  for (const BadDoc& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a message left by an earlier one cannot satisfy the search below.
    char err[256] = "";
    DocPtr d(K_xml_parse(c.text.data(), c.text.size(), err, sizeof err));
    EXPECT_FALSE(d);
    EXPECT_NE(std::string(err).find(c.reason), std::string::npos) << err;
  }
}

TEST(XmlRead, UndeclaredEntityStaysText) {
  DocPtr d = parse("<a>&lol9;</a>");
  ASSERT_TRUE(d);
  // The reference is kept as its literal characters. Writing then escapes the ampersand, so the
  // output parses back to the same text.
  EXPECT_STREQ(K_xml_node_text(K_xml_doc_element(d.get())), "&lol9;");
  EXPECT_EQ(write(K_xml_doc_node(d.get())), "<a>&amp;lol9;</a>");
  // Only a real declaration refuses a document, not the words in a comment.
  EXPECT_TRUE(parse("<!-- <!DOCTYPE x> --><a/>"));
}

// The counterpart of the too deep case: exactly K_XML_MAX_DEPTH levels must still parse, which
// pins the limit from both sides.
TEST(XmlRead, NestingAtTheLimitIsAccepted) {
  std::string text;
  for (int n = 0; n < K_XML_MAX_DEPTH; ++n) text = "<e>" + text + "</e>";
  EXPECT_TRUE(parse(text));
}

TEST(XmlQuery, PathsSelectNodesTextAndAttributes) {
  DocPtr d = parse(kRequest);
  ASSERT_TRUE(d);
  K_xml_node_t* doc = K_xml_doc_node(d.get());
  SetPtr trans = query(doc, "PaymentTrans/Trans");
  ASSERT_TRUE(trans);
  EXPECT_EQ(K_xml_nodeset_count(trans.get()), 1u);
  EXPECT_STREQ(K_xml_node_attr(K_xml_nodeset_node(trans.get(), 0), "identifier"), "A1");
  // The temporary set lives until the end of the full expression, long enough for the count to be
  // read.
  EXPECT_EQ(K_xml_nodeset_count(query(doc, "KelvaraTrans/Trans").get()), 0u);

  SetPtr ids = query(doc, "//@identifier");
  ASSERT_EQ(K_xml_nodeset_count(ids.get()), 1u);
  EXPECT_EQ(K_xml_nodeset_node(ids.get(), 0), nullptr);  // an attribute, not a node
  EXPECT_STREQ(K_xml_nodeset_value(ids.get(), 0), "A1");
  // An index past the last match gives null.
  EXPECT_EQ(K_xml_nodeset_value(ids.get(), 1), nullptr);

  EXPECT_STREQ(K_xml_xpath_value(doc, "//action/text()", 0), "txnrequest");
  EXPECT_STREQ(K_xml_xpath_value(doc, "//nested/x", 0), "1");
  // Matches come in document order.
  SetPtr all = query(doc, "//x | //action");
  ASSERT_EQ(K_xml_nodeset_count(all.get()), 2u);
  // The union names x first, but action stands earlier in the document, so it takes index 0.
  EXPECT_STREQ(K_xml_node_name(K_xml_nodeset_node(all.get(), 0)), "action");
}

TEST(XmlQuery, BadExpressionsFailWithText) {
  DocPtr d = parse("<a/>");
  ASSERT_TRUE(d);
  // Two of these are broken syntax. The other two are valid XPath but yield a number and a string,
  // and only expressions that select nodes are accepted.
  const char* bad[] = {"//[", "count(//a)", "a/b[", "'text'"};
  for (const char* expr : bad) {
    SCOPED_TRACE(expr);
    char err[256] = "";
    EXPECT_FALSE(SetPtr(K_xml_xpath(K_xml_doc_node(d.get()), expr, 0, err, sizeof err)));
    EXPECT_NE(err[0], '\0');
    // The ignore-case lookup must fail in the same way, and without an error buffer to write to.
    EXPECT_EQ(K_xml_xpath_node(K_xml_doc_node(d.get()), expr, K_XML_XPATH_NOCASE), nullptr);
  }
}

TEST(XmlQuery, NoCaseFindsOtherCaseAndEditsTheOriginal) {
  DocPtr d = parse(
      "<Cfg><Halvani><LoadId>old</LoadId></Halvani>"
      "<set ID=\"Message\">a</set><set id=\"message\">b</set></Cfg>");
  ASSERT_TRUE(d);
  K_xml_node_t* doc = K_xml_doc_node(d.get());
  EXPECT_EQ(K_xml_xpath_node(doc, "//halvani/loadid/text()", 0), nullptr);
  // The lower-case path found nothing without the flag. With it, the node returned must belong to
  // the original document: the edit below shows up in the written text, and the names there keep
  // their case.
  K_xml_node_t* text = K_xml_xpath_node(doc, "//halvani/loadid/text()", K_XML_XPATH_NOCASE);
  ASSERT_TRUE(text);
  ASSERT_TRUE(K_xml_node_set_text(text, "new"));
  EXPECT_EQ(write(doc),
            "<Cfg><Halvani><LoadId>new</LoadId></Halvani>"
            "<set ID=\"Message\">a</set><set id=\"message\">b</set></Cfg>");

  // Names ignore case; the values in string literals do not.
  SetPtr sets = query(doc, "//SET[@id='Message']", K_XML_XPATH_NOCASE);
  // SET matches both elements and @id matches both ID and id, but the literal 'Message' equals
  // only the first value, so one match is left.
  ASSERT_EQ(K_xml_nodeset_count(sets.get()), 1u);
  EXPECT_STREQ(K_xml_node_text(K_xml_nodeset_node(sets.get(), 0)), "a");
  SetPtr attrs = query(doc, "//set/@Id", K_XML_XPATH_NOCASE);
  ASSERT_EQ(K_xml_nodeset_count(attrs.get()), 2u);
  EXPECT_STREQ(K_xml_nodeset_value(attrs.get(), 1), "message");

  // A context inside the document stays the context.
  K_xml_node_t* halvani = K_xml_node_child(K_xml_doc_element(d.get()), "Halvani");
  // The set elements are children of Cfg, not of Halvani. A lookup that slipped back to the top
  // element would find two here.
  EXPECT_EQ(K_xml_nodeset_count(query(halvani, "set", K_XML_XPATH_NOCASE).get()), 0u);
  EXPECT_EQ(K_xml_nodeset_count(query(halvani, "LOADID", K_XML_XPATH_NOCASE).get()), 1u);
}

TEST(XmlBuild, WritesWithAndWithoutLayout) {
  DocPtr d(K_xml_doc_create());
  K_xml_node_t* var = K_xml_node_add_element(K_xml_doc_node(d.get()), "variable");
  K_xml_node_t* set = K_xml_node_add_element(var, "set");
  ASSERT_TRUE(K_xml_node_set_attr(set, "id", "Message"));
  ASSERT_TRUE(K_xml_node_set_text(set, "Hello"));
  K_xml_node_t* doc = K_xml_doc_node(d.get());
  EXPECT_EQ(write(doc), "<variable><set id=\"Message\">Hello</set></variable>");
  EXPECT_EQ(write(doc, K_XML_WRITE_DECLARATION),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<variable><set id=\"Message\">Hello</set></variable>");
  // With indentation, an element that holds only text stays on one line, so no whitespace is added
  // to its content.
  EXPECT_EQ(write(doc, K_XML_WRITE_DECLARATION | K_XML_WRITE_INDENT),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<variable>\n"
            "  <set id=\"Message\">Hello</set>\n</variable>\n");
  // Writing an element gives just that subtree, without its parent.
  EXPECT_EQ(write(set), "<set id=\"Message\">Hello</set>");
}

TEST(XmlBuild, EscapesTextAndAttributes) {
  DocPtr d(K_xml_doc_create());
  K_xml_node_t* e = K_xml_node_add_element(K_xml_doc_node(d.get()), "e");
  ASSERT_TRUE(K_xml_node_set_attr(e, "v", "a\"b<c&d"));
  ASSERT_TRUE(K_xml_node_add_text(e, "1 < 2 & 3 > 2"));
  std::string text = write(K_xml_doc_node(d.get()));
  // In text the greater-than sign is escaped as well, and in the attribute the double quote, which
  // would otherwise end the value.
  EXPECT_EQ(text, "<e v=\"a&quot;b&lt;c&amp;d\">1 &lt; 2 &amp; 3 &gt; 2</e>");
  // What was written reads back as it was built.
  DocPtr back = parse(text);
  ASSERT_TRUE(back);
  EXPECT_STREQ(K_xml_node_attr(K_xml_doc_element(back.get()), "v"), "a\"b<c&d");
  EXPECT_STREQ(K_xml_node_text(K_xml_doc_element(back.get())), "1 < 2 & 3 > 2");
}

TEST(XmlBuild, RefusesNamesThatWouldBreakTheDocument) {
  DocPtr d(K_xml_doc_create());
  K_xml_node_t* root = K_xml_node_add_element(K_xml_doc_node(d.get()), "root");
  ASSERT_TRUE(root);
  // Each name is tried both as an element and as an attribute. A digit or hyphen is refused as the
  // first character only: ns:el-1 below has both further in and is accepted.
  const char* bad[] = {"", "1a", "a b", "a<b", "a>", "a/b", "a=b", "-a", "a\"", "a&"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(K_xml_node_add_element(root, name), nullptr);
    EXPECT_FALSE(K_xml_node_set_attr(root, name, "v"));
  }
  EXPECT_TRUE(K_xml_node_add_element(root, "Table_No."));
  EXPECT_TRUE(K_xml_node_add_element(root, "ns:el-1"));
  // Text goes only under elements; attributes only on elements.
  EXPECT_EQ(K_xml_node_add_text(K_xml_doc_node(d.get()), "x"), nullptr);
  EXPECT_FALSE(K_xml_node_set_attr(K_xml_doc_node(d.get()), "a", "v"));
  EXPECT_EQ(K_xml_node_add_element(nullptr, "a"), nullptr);
}

TEST(XmlEdit, RemovesMatchedAttributesNodesAndChildren) {
  DocPtr d = parse(
      "<EMVTables comment=\"x\"><AIDList><AID comment=\"y\" id=\"1\"/><AID id=\"2\"/>"
      "</AIDList><Tags><Tag/></Tags><Tags/></EMVTables>");
  ASSERT_TRUE(d);
  K_xml_node_t* doc = K_xml_doc_node(d.get());
  SetPtr commented = query(doc, "//*[@comment]");
  ASSERT_EQ(K_xml_nodeset_count(commented.get()), 2u);
  // Stripping an attribute leaves the matched elements in place, so the set stays usable while its
  // members are edited.
  for (size_t n = 0; n < K_xml_nodeset_count(commented.get()); ++n)
    EXPECT_TRUE(K_xml_node_remove_attr(K_xml_nodeset_node(commented.get(), n), "comment"));
  // The loop already took this attribute off the top element, so a second removal reports false.
  EXPECT_FALSE(K_xml_node_remove_attr(K_xml_doc_element(d.get()), "comment"));

  // Removes what is inside but keeps the element, which is why <AIDList/> is still in the final
  // text.
  K_xml_node_remove_children(K_xml_xpath_node(doc, "//EMVTables/AIDList", 0));
  SetPtr tags = query(doc, "//EMVTables/Tags");
  ASSERT_EQ(K_xml_nodeset_count(tags.get()), 2u);
  // Index 1 is the second, empty Tags in document order; the first, with its Tag child, must
  // survive.
  EXPECT_TRUE(K_xml_node_remove(K_xml_nodeset_node(tags.get(), 1)));
  EXPECT_FALSE(K_xml_node_remove(doc));  // the document node has no parent
  EXPECT_EQ(write(doc), "<EMVTables><AIDList/><Tags><Tag/></Tags></EMVTables>");
}

}  // namespace
