// The key=value text form of dictionaries kept in the database.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/helpers.h"
#include "helpers_testing.h"
#include "kbase/handles.hpp"

namespace {

using h::testing::take;

using Dict = k::DictPtr;

// Writes the pairs in the dictionary's own order, as "[key|value]". A null dictionary gives
// "<null>" and an empty one "", so a refused text cannot pass for a text without pairs.
std::string pairs_of(const K_hash_dict_t* d) {
  if (!d) return "<null>";
  std::string out;
  size_t pos = 0;
  const char* k = nullptr;
  const char* v = nullptr;
  while (K_hash_dict_next(d, &pos, &k, &v)) out += "[" + std::string(k) + "|" + v + "]";
  return out;
}

TEST(DictText, ValuesWithSeparatorsQuotesAndBlanksComeBackUnchanged) {
  const char* values[] = {"plain", "", "a;b", "x=y==", "say \"hi\"", "back\\slash",
                          " padded ", "line\nbreak", "\"", "\\"};
  Dict d(K_hash_dict_create_request());
  int n = 0;
  // Numbered keys k0, k1 and so on keep the entries apart; a repeated key would overwrite the
  // earlier value and hide it from the comparison.
  for (const char* v : values) K_hash_dict_insert(d.get(), ("k" + std::to_string(n++)).c_str(), v);
  // Separators in a key need quoting just as they do in a value.
  K_hash_dict_insert(d.get(), "odd;key=", "v");
  std::string text = take(h_dict_serialize(d.get()));
  Dict back(h_dict_deserialize(text.c_str()));
  EXPECT_EQ(pairs_of(back.get()), pairs_of(d.get())) << text;
}

TEST(DictText, WritesBareWhereNoQuoteIsNeeded) {
  Dict d(K_hash_dict_create_request());
  K_hash_dict_insert(d.get(), "algo", "SHA256");
  K_hash_dict_insert(d.get(), "note", "a;b");
  K_hash_dict_insert(d.get(), "q", "say \"x\\y\"");
  // Only a quote and a backslash get a backslash in front: say "x\y" is written as "say \"x\\y\"",
  // while a;b needs the quotes alone.
  EXPECT_EQ(take(h_dict_serialize(d.get())), "algo=SHA256;note=\"a;b\";q=\"say \\\"x\\\\y\\\"\"");
  EXPECT_EQ(take(h_dict_serialize(nullptr)), "<null>");
}

struct ParseCase {
  const char* text;
  const char* pairs;  // "<null>" when the text is refused
};

// Blanks around keys and bare values are dropped and empty entries between semicolons skipped.
// Inside quotes a backslash takes the next character as it is, so \n reads as the letter n. A
// missing or empty key, an unclosed quote or text after the closing quote refuses the whole text,
// not just that pair.
constexpr ParseCase kParse[] = {
    {"", ""},
    {"a=1", "[a|1]"},
    {"a=1;b=2", "[a|1][b|2]"},
    {" a = 1 ; b=2 ;", "[a|1][b|2]"},
    {"a=1;;b=2", "[a|1][b|2]"},
    {"a=", "[a|]"},
    {"a=x=y", "[a|x=y]"},
    {"a=\"x;y\"", "[a|x;y]"},
    {"a=\"q\\\"q\"", "[a|q\"q]"},
    {"\"k=1\"=v", "[k=1|v]"},
    {"a=1;A=2", "[a|2]"},  // keys match without regard to case; the later value wins
    {"line_len=40;line_break=\"\\n\"", "[line_len|40][line_break|n]"},
    {"a", "<null>"},
    {"a;b=1", "<null>"},
    {"=1", "<null>"},
    {"a=\"open", "<null>"},
    {"a=\"x\"y", "<null>"},
    {"a=\"x\\", "<null>"},
};

TEST(DictText, ParsesPairsOrRefusesTheText) {
  for (const ParseCase& c : kParse) {
    SCOPED_TRACE(c.text);
    Dict d(h_dict_deserialize(c.text));
    EXPECT_EQ(pairs_of(d.get()), c.pairs);
  }
  // A null text is not refused: it gives an empty dictionary, which pairs_of shows as "" and not
  // as "<null>".
  Dict none(h_dict_deserialize(nullptr));
  EXPECT_EQ(pairs_of(none.get()), "");
}

}  // namespace
