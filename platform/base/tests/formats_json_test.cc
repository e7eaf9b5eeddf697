/*
 * Checks the JSON tree: parsing with exact error positions, typed lookups, building and removing
 * nodes, writing, paths and files. Text becomes a tree through parse(), and write() or as_text()
 * turns it back into a string to compare. A root belongs to its NodePtr, while pointers returned
 * by lookups are borrowed from the tree and must not outlive it. A node that is successfully
 * inserted passes to its new parent; a refused one stays with the caller, and the build tests
 * depend on that difference.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "../../../tests/support/files_ports.h"
#include "kbase/handles.hpp"
#include "kbase/json.h"
#include "kbase/json.hpp"

namespace {

using NodePtr = k::JsonPtr;

// Passes null for line and column, which are optional. A failure is recorded without stopping the
// test, so callers check the returned pointer before using it.
NodePtr parse(const std::string& text) {
  char err[256] = "";
  NodePtr n(K_json_parse(text.data(), text.size(), err, sizeof err, nullptr, nullptr));
  EXPECT_TRUE(n) << err << " in " << text;
  return n;
}

// Builds the string from the reported length, and k::TextPtr releases the buffer. With flags at 0
// the output is compact, without blanks or line breaks.
std::string write(const K_json_node_t* n, unsigned flags = 0) {
  size_t len = 0;
  k::TextPtr text(K_json_write(n, flags, &len));
  return text ? std::string(text.get(), len) : std::string("<null>");
}

// Here "<null>" means that the node has no text form. A JSON null also ends up there, as its text
// is not the word "null".
std::string as_text(const K_json_node_t* n) {
  k::TextPtr text(K_json_node_as_text(n, nullptr));
  return text ? std::string(text.get()) : std::string("<null>");
}

TEST(JsonParse, KeepsMemberOrderAndTypes) {
  NodePtr root = parse(R"({"b": 1, "a": [true, null, "x"], "c": {"d": 2.50}})");
  ASSERT_TRUE(root);
  ASSERT_EQ(K_json_node_type(root.get()), K_JSON_OBJECT);
  ASSERT_EQ(K_json_node_size(root.get()), 3u);
  const char* key = nullptr;
  // The child call hands out the member's name through its last argument. The order b, a, c is
  // neither sorted nor reversed, so a container that sorts its keys would fail here.
  K_json_node_child(root.get(), 0, &key);
  EXPECT_STREQ(key, "b");
  K_json_node_child(root.get(), 1, &key);
  EXPECT_STREQ(key, "a");
  K_json_node_child(root.get(), 2, &key);
  EXPECT_STREQ(key, "c");

  // Borrowed from root, so it is not wrapped in a NodePtr, which would free it a second time.
  K_json_node_t* a = K_json_object_value(root.get(), "a");
  EXPECT_EQ(K_json_node_type(K_json_node_child(a, 0, nullptr)), K_JSON_BOOL);
  EXPECT_EQ(K_json_node_type(K_json_node_child(a, 1, nullptr)), K_JSON_NULL);
  EXPECT_STREQ(K_json_node_string(K_json_node_child(a, 2, nullptr), nullptr), "x");
  // The array has three elements, so index 3 is one past the end and gives null.
  EXPECT_EQ(K_json_node_child(a, 3, nullptr), nullptr);
  EXPECT_EQ(K_json_node_parent(a), root.get());

  // A number reads back as the client wrote it, trailing zero included.
  K_json_node_t* d = K_json_path(root.get(), "c/d");
  EXPECT_EQ(K_json_node_type(d), K_JSON_REAL);
  EXPECT_EQ(as_text(d), "2.50");
  // The writer renders a real from its value, so 2.50 comes out as 2.5 here although the node's
  // own text keeps the zero.
  EXPECT_EQ(write(root.get()), R"({"b":1,"a":[true,null,"x"],"c":{"d":2.5}})");
}

TEST(JsonParse, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  NodePtr root = parse(R"({"k": 1, "other": 2, "k": "last"})");
  ASSERT_TRUE(root);
  // The third member replaces the value of the first and adds no entry, so three members in the
  // text leave a size of 2.
  EXPECT_EQ(K_json_node_size(root.get()), 2u);
  EXPECT_STREQ(K_json_object_value_string(root.get(), "k"), "last");
  EXPECT_EQ(write(root.get()), R"({"k":"last","other":2})");
}

TEST(JsonParse, TypedLookupsRefuseOtherTypes) {
  NodePtr root = parse(R"({"s": "5", "i": 5, "t": true, "n": null})");
  ASSERT_TRUE(root);
  // Starts with values that differ from the expected ones, so a lookup that reports success
  // without storing anything is noticed.
  int64_t i = -1;
  bool b = false;
  EXPECT_TRUE(K_json_object_value_int(root.get(), "i", &i));
  EXPECT_EQ(i, 5);
  // The string "5" is not converted to a number, and below the number 5 is not handed out as a
  // string. A caller can therefore rely on the type in the document.
  EXPECT_FALSE(K_json_object_value_int(root.get(), "s", &i));
  EXPECT_FALSE(K_json_object_value_int(root.get(), "missing", &i));
  EXPECT_EQ(K_json_object_value_string(root.get(), "i"), nullptr);
  EXPECT_STREQ(K_json_object_value_string(root.get(), "s"), "5");
  EXPECT_TRUE(K_json_object_value_bool(root.get(), "t", &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(K_json_object_value_bool(root.get(), "n", &b));
  EXPECT_EQ(as_text(K_json_object_value(root.get(), "n")), "<null>");
  EXPECT_EQ(as_text(K_json_object_value(root.get(), "t")), "true");
  // Lookups on something that is not an object answer nothing.
  EXPECT_EQ(K_json_object_value(K_json_object_value(root.get(), "s"), "x"), nullptr);
}

// One number with its expected node type, its text form and its written form, since the last two
// can differ.
struct NumberCase {
  const char* text;
  int type;
  const char* as_text;
  const char* written;
};
// Reals are written from their value, so 1.5e2 becomes 150.0, where the ".0" keeps it a real when
// read again. The integers above the signed range must not pass through a double:
// 18446744073709551615 would round to 18446744073709551616. As an integer, -0 loses its sign.
constexpr NumberCase kNumbers[] = {
    {"0", K_JSON_INT, "0", "0"},
    {"-0", K_JSON_INT, "0", "0"},
    {"9223372036854775807", K_JSON_INT, "9223372036854775807", "9223372036854775807"},
    {"-9223372036854775808", K_JSON_INT, "-9223372036854775808", "-9223372036854775808"},
    // One past the signed range: no longer an integer, but its digits survive.
    {"9223372036854775808", K_JSON_REAL, "9223372036854775808", "9223372036854775808"},
    {"18446744073709551615", K_JSON_REAL, "18446744073709551615", "18446744073709551615"},
    {"1.5e2", K_JSON_REAL, "1.5e2", "150.0"},
    {"-0.50", K_JSON_REAL, "-0.50", "-0.5"},
};

TEST(JsonParse, NumbersKeepTheirDigits) {
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.text);
    NodePtr n = parse(c.text);
    ASSERT_TRUE(n);
    EXPECT_EQ(K_json_node_type(n.get()), c.type);
    EXPECT_EQ(as_text(n.get()), c.as_text);
    EXPECT_EQ(write(n.get()), c.written);
  }
}

TEST(JsonParse, StringEscapesAndEmbeddedNul) {
  NodePtr n = parse(R"(["caf\u00e9", "a\u0000b", "\ud83d\ude00", "q\"b\\s\/"])");
  ASSERT_TRUE(n);
  size_t len = 0;
  EXPECT_STREQ(K_json_node_string(K_json_node_child(n.get(), 0, nullptr), nullptr), "caf\xc3\xa9");
  // This string holds a NUL, so it is compared by length. A comparison as C strings would stop
  // after the "a".
  const char* s = K_json_node_string(K_json_node_child(n.get(), 1, nullptr), &len);
  EXPECT_EQ(std::string(s, len), std::string("a\0b", 3));
  EXPECT_STREQ(K_json_node_string(K_json_node_child(n.get(), 2, nullptr), nullptr),
               "\xf0\x9f\x98\x80");
  EXPECT_STREQ(K_json_node_string(K_json_node_child(n.get(), 3, nullptr), nullptr), "q\"b\\s/");
}

// Lines and columns count from 1. The text is a std::string and goes to the parser with its
// length.
struct BadCase {
  const char* name;
  std::string text;
  size_t line;
  size_t column;
};

TEST(JsonParse, BadTextFailsWithPosition) {
  // The position is where parsing could not go on, which may lie past the cause. Three blanks fail
  // at column 4, the end of the text. In "[tru]" it is the bracket at column 5, and for the lone
  // surrogate the closing quote at column 8. In the third-line case the 2 is at column 7, after
  // two blanks, "b" in quotes and another blank.
  const BadCase cases[] = {
      {"empty", "", 1, 1},
      {"only blanks", "   ", 1, 4},
      {"unclosed object", "{", 1, 2},
      {"missing colon on third line", "{\n  \"a\": 1,\n  \"b\" 2\n}", 3, 7},
      {"trailing comma", "[1,]", 1, 4},
      {"bad literal", "[tru]", 1, 5},
      {"two values", "1 2", 1, 3},
      {"control character in string", "\"a\nb\"", 1, 3},
      {"invalid UTF-8 in string", "\"\xff\"", 1, 2},
      {"single quotes", "{'a': 1}", 1, 2},
      {"number overflow", "[1e400]", 1, 6},
      {"lone surrogate", "\"\\ud800\"", 1, 8},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    char err[256] = "";
    size_t line = 0, column = 0;
    NodePtr n(K_json_parse(c.text.data(), c.text.size(), err, sizeof err, &line, &column));
    EXPECT_FALSE(n);
    EXPECT_NE(err[0], '\0');
    // Messages must not show the prefix that the underlying JSON library puts before its exception
    // texts.
    EXPECT_EQ(std::string(err).find("[json.exception"), std::string::npos) << err;
    EXPECT_EQ(line, c.line) << err;
    EXPECT_EQ(column, c.column) << err;
  }
}

TEST(JsonParse, NestingIsLimited) {
  // Exactly as many open arrays as the limit allows. The next text wraps the same arrays in an
  // object, which adds one level and makes the innermost bracket too deep.
  std::string ok = std::string(K_JSON_MAX_DEPTH, '[') + std::string(K_JSON_MAX_DEPTH, ']');
  EXPECT_TRUE(parse(ok));

  std::string deep =
      "{\"a\":" + std::string(K_JSON_MAX_DEPTH, '[') + std::string(K_JSON_MAX_DEPTH, ']') + "}";
  char err[128] = "";
  size_t line = 0, column = 0;
  NodePtr n(K_json_parse(deep.data(), deep.size(), err, sizeof err, &line, &column));
  EXPECT_FALSE(n);
  EXPECT_NE(std::string(err).find("nesting"), std::string::npos) << err;
  EXPECT_EQ(line, 1u);
  // {"a": takes 5 columns, so the first bracket is at column 6 and bracket number N at 6 + N - 1.
  EXPECT_EQ(column, 6u + K_JSON_MAX_DEPTH - 1);  // the bracket that goes one level too deep

  // Brackets inside strings are text, not nesting.
  std::string in_string = "[\"" + std::string(1000, '[') + "\\\"" + "\"]";
  // The string also contains an escaped quote. Taking it for the end of the string would make the
  // rest look like structure.
  NodePtr s = parse(in_string);
  ASSERT_TRUE(s);
  EXPECT_EQ(K_json_node_size(s.get()), 1u);

  // A stack-exhausting document is refused, not followed.
  std::string huge(1000000, '[');
  // Also passes no error buffer and no positions, so the refusal has to work without anywhere to
  // report it.
  EXPECT_FALSE(NodePtr(K_json_parse(huge.data(), huge.size(), nullptr, 0, nullptr, nullptr)));
}

TEST(JsonBuild, InsertReplacesInPlaceAndWritesInOrder) {
  NodePtr obj(K_json_node_create(K_JSON_OBJECT));
  ASSERT_TRUE(obj);
  EXPECT_TRUE(K_json_object_insert_string(obj.get(), "name", "halvani"));
  EXPECT_TRUE(K_json_object_insert_int(obj.get(), "count", -3));
  EXPECT_TRUE(K_json_object_insert_bool(obj.get(), "on", false));
  // A plain pointer is right here because the insert below hands the array to obj. Holding it in a
  // NodePtr as well would free it twice.
  K_json_node_t* items = K_json_node_create(K_JSON_ARRAY);
  ASSERT_TRUE(K_json_array_append(items, K_json_node_create_string("a")));
  ASSERT_TRUE(K_json_array_append(items, K_json_node_create_real(0.25)));
  ASSERT_TRUE(K_json_object_insert(obj.get(), "items", items));
  // Replaces an integer with a string, so the member changes its type yet remains second in the
  // output.
  EXPECT_TRUE(K_json_object_insert_string(obj.get(), "count", "three"));  // keeps its place
  EXPECT_EQ(write(obj.get()),
            R"({"name":"halvani","count":"three","on":false,"items":["a",0.25]})");
  EXPECT_EQ(write(obj.get(), K_JSON_WRITE_PRETTY),
            "{\n  \"name\": \"halvani\",\n  \"count\": \"three\",\n  \"on\": false,\n"
            "  \"items\": [\n    \"a\",\n    0.25\n  ]\n}");

  EXPECT_TRUE(K_json_object_remove(obj.get(), "on"));
  EXPECT_FALSE(K_json_object_remove(obj.get(), "on"));
  // Destroying a member takes it out of its parent first.
  K_json_node_destroy(K_json_object_value(obj.get(), "items"));
  // With "on" removed and "items" destroyed, the object must write cleanly without a dangling
  // entry for either.
  EXPECT_EQ(write(obj.get()), R"({"name":"halvani","count":"three"})");
}

TEST(JsonBuild, RefusedInsertLeavesTheNodeWithTheCaller) {
  NodePtr a(K_json_node_create(K_JSON_OBJECT));
  NodePtr b(K_json_node_create(K_JSON_OBJECT));
  NodePtr arr(K_json_node_create(K_JSON_ARRAY));
  NodePtr str(K_json_node_create_string("x"));
  ASSERT_TRUE(a && b && arr && str);

  K_json_node_t* inner = K_json_node_create(K_JSON_OBJECT);
  // From here on b owns inner, which is why inner is not held by a NodePtr.
  ASSERT_TRUE(K_json_object_insert(b.get(), "inner", inner));
  // A node that already has a parent, the object itself, an ancestor, or a non-container.
  EXPECT_FALSE(K_json_object_insert(a.get(), "x", inner));
  // Accepting this insert or the next two would make a loop in the tree, and writing or freeing it
  // would then not end.
  EXPECT_FALSE(K_json_object_insert(b.get(), "self", b.get()));
  EXPECT_FALSE(K_json_object_insert(inner, "up", b.get()));
  EXPECT_FALSE(K_json_array_append(inner, b.get()));
  EXPECT_FALSE(K_json_object_insert(str.get(), "x", arr.get()));
  EXPECT_FALSE(K_json_array_append(a.get(), arr.get()));
  EXPECT_FALSE(K_json_object_insert_string(a.get(), nullptr, "v"));
  EXPECT_FALSE(K_json_object_insert_string(a.get(), "k", nullptr));
  // Each stays freeable by its owner: the fixture frees them (ASan reports any double free).
  EXPECT_EQ(K_json_node_parent(inner), b.get());
  // The failed inserts must not have set a parent on b. It is still a root, so its NodePtr frees
  // it, and inner goes with it.
  EXPECT_EQ(K_json_node_parent(b.get()), nullptr);
}

TEST(JsonBuild, InsertCannotExceedNestingLimit) {
  // A chain of arrays exactly at the limit, then one more level on either side.
  NodePtr root(K_json_node_create(K_JSON_ARRAY));
  K_json_node_t* at = root.get();
  // Counting starts at 1 because root is already the first level, so the loop ends with exactly
  // K_JSON_MAX_DEPTH arrays and with "at" on the innermost.
  for (int n = 1; n < K_JSON_MAX_DEPTH; ++n) {
    K_json_node_t* next = K_json_node_create(K_JSON_ARRAY);
    ASSERT_TRUE(K_json_array_append(at, next)) << n;
    at = next;
  }
  EXPECT_TRUE(K_json_array_append(at, K_json_node_create_int(1)));  // scalars add no level
  NodePtr extra(K_json_node_create(K_JSON_ARRAY));
  // An empty array counts as a level although it holds nothing. After the refusal, extra is still
  // freed by its own pointer.
  EXPECT_FALSE(K_json_array_append(at, extra.get()));
  NodePtr holder(K_json_node_create(K_JSON_OBJECT));
  // Here the depth grows from the top: the holder itself fits, but with the full chain below it
  // the total is one over the limit. The check has to count the inserted subtree too.
  EXPECT_FALSE(K_json_object_insert(holder.get(), "deep", root.get()));
  // The whole chain still writes and frees.
  EXPECT_EQ(write(root.get()).size(), 2u * K_JSON_MAX_DEPTH + 1);
}

TEST(JsonBuild, LargeObjectLookupsStayRightAfterRemovals) {
  NodePtr obj(K_json_node_create(K_JSON_OBJECT));
  for (int n = 0; n < 200; ++n)
    ASSERT_TRUE(K_json_object_insert_int(obj.get(), ("k" + std::to_string(n)).c_str(), n));
  ASSERT_TRUE(K_json_object_remove(obj.get(), "k10"));
  // Replaces a member that stands behind the removed one, so it must still be found at its shifted
  // place. The count does not change: 200 less k10 and k0 gives the 198 below.
  ASSERT_TRUE(K_json_object_insert_int(obj.get(), "k150", -150));
  K_json_node_destroy(K_json_object_value(obj.get(), "k0"));
  EXPECT_EQ(K_json_node_size(obj.get()), 198u);
  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    int64_t v = 0;
    bool found = K_json_object_value_int(obj.get(), ("k" + std::to_string(n)).c_str(), &v);
    // Looks up all 200 names, so a removed key that still answers is caught as well as a wrong
    // value for one that remains.
    EXPECT_EQ(found, n != 10 && n != 0);
    if (found) {
      EXPECT_EQ(v, n == 150 ? -150 : n);
    }
  }
  const char* key = nullptr;
  K_json_node_child(obj.get(), 0, &key);
  // With k0 gone the members move up, and k1 is now at index 0.
  EXPECT_STREQ(key, "k1");
}

TEST(JsonWrite, EscapesAndReplacesBadUtf8) {
  NodePtr obj(K_json_node_create(K_JSON_OBJECT));
  K_json_object_insert_string(obj.get(), "q", "a\"b\\c\x01\n");
  K_json_object_insert_string(obj.get(), "latin1", "\xe9t\xe9");
  EXPECT_EQ(write(obj.get()),
            "{\"q\":\"a\\\"b\\\\c\\u0001\\n\",\"latin1\":\"\xef\xbf\xbdt\xef\xbf\xbd\"}");
}

struct AppendCase {
  std::string text;
  const char* json;  // nullptr: refused as not UTF-8
};
// The slash and the 7F byte go through without an escape, and valid sequences of two to four bytes
// are copied as they are. The third control character is a NUL, so that text is given with its
// length of 4.
const AppendCase kAppend[] = {
    {"plain", "\"plain\""},
    {"", "\"\""},
    {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
    {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {std::string("\x01\x1f\0x", 4), "\"\\u0001\\u001f\\u0000x\""},
    {"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x92\xb3", "\"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x92\xb3\""},
    {"\xe9t\xe9", nullptr},         // Latin-1
    {"\xc3", nullptr},              // cut short
    {"\xc0\xaf", nullptr},          // overlong
    {"\xed\xa0\x80", nullptr},      // surrogate
    {"\xf4\x90\x80\x80", nullptr},  // past U+10FFFF
    {"ok\x80", nullptr},            // stray continuation byte
};

TEST(JsonAppendString, WritesTheBytesOfTheTreeWriterOrRefusesBadUtf8) {
  for (const AppendCase& c : kAppend) {
    SCOPED_TRACE(c.text);
    // The leading bracket shows that the function appends and does not overwrite. On a refusal it
    // must be all that is left, with no opening quote or half-written text behind it.
    std::string out = "[";
    ASSERT_EQ(k::json_append_string(&out, c.text), c.json != nullptr);
    if (!c.json) {
      EXPECT_EQ(out, "[");
      continue;
    }
    EXPECT_EQ(out, std::string("[") + c.json);
    // Holds the direct writer to the bytes of the tree writer for valid text. Bad UTF-8 is left
    // out of this comparison, because the tree writer replaces it where this function refuses.
    NodePtr node(K_json_node_create_string_len(c.text.data(), c.text.size()));
    EXPECT_EQ(write(node.get()), c.json);
  }
}

TEST(JsonPath, FollowsMembersAndIndexes) {
  NodePtr root = parse(R"({"items": [{"name": "a"}, {"name": "b"}], "n": 1})");
  ASSERT_TRUE(root);
  EXPECT_STREQ(K_json_node_string(K_json_path(root.get(), "items/1/name"), nullptr), "b");
  // An empty path has no steps and so gives the starting node itself.
  EXPECT_EQ(K_json_path(root.get(), ""), root.get());
  // Covers an index past the end, steps into an array that are not an index, a step into a number,
  // an unknown member, and a doubled slash, whose empty step is not skipped.
  const char* misses[] = {"items/2/name", "items/x", "items/-1", "n/0", "missing", "items//name"};
  for (const char* p : misses) {
    SCOPED_TRACE(p);
    EXPECT_EQ(K_json_path(root.get(), p), nullptr);
  }
}

class JsonFile : public testing::Test {
 protected:
  // If the directory could not be made, the failed ASSERT keeps the test body from running with an
  // unusable path.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  support::TempDir tmp_{"kbase_json"};
  std::string dir_;
};

TEST_F(JsonFile, WriteThenReadGivesTheSameTree) {
  NodePtr obj = parse(R"({"status": "PASS", "when": 1700000000, "comments": "ok"})");
  ASSERT_TRUE(obj);
  char err[256] = "";
  ASSERT_TRUE(
      K_json_write_file(obj.get(), path("r.json").c_str(), K_JSON_WRITE_PRETTY, err, sizeof err))
      << err;
  NodePtr back(K_json_read_file(path("r.json").c_str(), err, sizeof err));
  ASSERT_TRUE(back) << err;
  // Compares the compact form of both trees, so the line breaks and indents of the pretty file do
  // not matter but member order and values do.
  EXPECT_EQ(write(back.get()), write(obj.get()));
}

TEST_F(JsonFile, MissingOrBrokenFileGivesNoTree) {
  char err[256] = "";
  EXPECT_FALSE(NodePtr(K_json_read_file(path("none.json").c_str(), err, sizeof err)));
  EXPECT_NE(std::string(err).find("none.json"), std::string::npos) << err;

  std::ofstream(path("bad.json")) << "{\n\"a\": }";
  EXPECT_FALSE(NodePtr(K_json_read_file(path("bad.json").c_str(), err, sizeof err)));
  EXPECT_NE(std::string(err).find("bad.json:2:"), std::string::npos) << err;

  NodePtr obj(K_json_node_create(K_JSON_OBJECT));
  // The directory "no/such" does not exist, and the write must fail rather than create it.
  EXPECT_FALSE(K_json_write_file(obj.get(), path("no/such/dir.json").c_str(), 0, err, sizeof err));
  EXPECT_NE(err[0], '\0');
}

}  // namespace
