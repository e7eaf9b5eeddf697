// kdevctl's command lines: the operations and arguments they give.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kdevctl/ops.h"

namespace {

using Strings = std::vector<std::string>;

// Puts a program name in front, because parse_command_line takes argc and argv as main does. The
// line comes by value so its strings can be handed over as writable char*. They are gone on
// return, so nothing the callers check in out may point into them.
k::Status parse(Strings line, kdevctl::Options* out) {
  line.insert(line.begin(), "kdevctl");
  std::vector<char*> argv;
  // The pointers are taken after the insert above, which moves the strings; adding to line later
  // would leave them dangling. No null entry closes argv, so argc is its only bound.
  for (std::string& a : line) argv.push_back(a.data());
  return kdevctl::parse_command_line(static_cast<int>(argv.size()), argv.data(), out);
}

// A word as typed, the name of the spec it must select, and its arguments after splitting,
// unescaping and filling in defaults.
struct OpCase {
  const char* word;
  const char* name;
  Strings args;
};
// Omitted optional arguments still appear: payment:1234 gives four, the last three being 0, 0 and
// empty. The expected text for \x40A is written as two literals, since C++ would otherwise read
// the A as a third hex digit.
const OpCase kWords[] = {
    {"info", "info", {}},
    {"print:HELLO\\n", "print", {"HELLO\n"}},
    {"print:\\x1B\\x40A\\\\B", "print", {"\x1B\x40" "A\\B"}},
    {"print:", "print", {""}},
    {"print", "print", {""}},
    // The free-text last argument takes the rest, commas included.
    {"display:one, two,three", "display", {"one, two,three"}},
    {"pole:HI", "pole", {"HI"}},
    {"confirm:Pay now?", "confirm", {"Pay now?", ""}},
    {"confirm:Pay now?,Total 1,00, tip 0,10", "confirm", {"Pay now?", "Total 1,00, tip 0,10"}},
    // Escapes are read after the split: \x2C is a comma inside the first argument.
    {"confirm:A\\x2CB,C", "confirm", {"A,B", "C"}},
    {"confirm:,long", "confirm", {"", "long"}},
    {"payment:1234", "payment", {"1234", "0", "0", ""}},
    {"payment:1234,2,1,5000", "payment", {"1234", "2", "1", "5000"}},
    {"continue:1234,debit", "continue", {"1234", "debit"}},
    {"pin:dukpt,", "pin", {"dukpt", ""}},
    {"load", "load", {""}},
    {"load:full", "load", {"full"}},
    {"language:fr", "language", {"fr"}},
};

TEST(KdevctlArgs, WordsGiveTheirOperationAndArguments) {
  for (const OpCase& c : kWords) {
    SCOPED_TRACE(c.word);
    kdevctl::Op op;
    // An assertion that ends the test, because op.spec is dereferenced next.
    ASSERT_TRUE(kdevctl::parse_op(c.word, &op).ok());
    EXPECT_STREQ(op.spec->name, c.name);
    // The word keeps its typed form: print:HELLO\n still holds the backslash here, while its
    // argument holds a real newline.
    EXPECT_EQ(op.word, c.word);
    EXPECT_EQ(op.args, c.args);
  }
}

// Here op.word is cut to the name, unlike the words above. The two commas give three arguments, so
// the empty middle one keeps its place.
TEST(KdevctlArgs, KeyLoadWordIsPrintedWithoutItsKeys) {
  kdevctl::Op op;
  ASSERT_TRUE(kdevctl::parse_op("mskeys:0123456789ABCDEF,,FEDCBA9876543210", &op).ok());
  EXPECT_STREQ(op.spec->name, "mskeys");
  EXPECT_EQ(op.word, "mskeys");
  EXPECT_EQ(op.args, (std::vector<std::string>{"0123456789ABCDEF", "", "FEDCBA9876543210"}));
}

TEST(KdevctlArgs, BadWordsAreRefusedWithTheReason) {
  struct Bad {
    const char* word;
    const char* error;
  };
  // Five values are too many for payment because its last argument is not free text and does not
  // absorb the extra comma. The messages start with the operation's name, not the whole word.
  const Bad kBad[] = {
      {"nosuch", "unknown operation nosuch"},
      {"info:x", "info takes no argument"},
      {"payment", "payment needs 1 argument(s)"},
      {"payment:12a", "payment: '12a' is not a number"},
      {"payment:1,2,3,4,5", "payment takes 4 argument(s)"},
      {"complete", "complete needs 1 argument(s)"},
      {"language:fr,de", "language takes 1 argument(s)"},
      {"print:A\\", "print: a '\\' ends the argument"},
      {"print:\\x4", "print: \\x needs two hex digits"},
      {"print:\\xG0", "print: \\x needs two hex digits"},
      {"print:\\q", "print: unknown escape \\q"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.word);
    kdevctl::Op op;
    k::Status s = kdevctl::parse_op(b.word, &op);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), b.error);
  }
}

TEST(KdevctlArgs, CommandLineGivesOptionsAndOperationsInOrder) {
  kdevctl::Options o;
  ASSERT_TRUE(parse({"--type", "epson_esc", "--conn", "IP", "--location", "127.0.0.1:9100",
                     "--log-all", "/tmp/all.log", "--load", "emv.ini", "--timeout", "500",
                     "--tls-insecure", "info", "print:HELLO\\n", "pole:A,B"},
                    &o)
                  .ok());
  EXPECT_EQ(o.type, "epson_esc");
  EXPECT_EQ(o.conn, "IP");
  EXPECT_EQ(o.location, "127.0.0.1:9100");
  EXPECT_EQ(o.log_all_file, "/tmp/all.log");
  EXPECT_EQ(o.load_file, "emv.ini");
  EXPECT_EQ(o.timeout_ms, 500);
  EXPECT_TRUE(o.tls_insecure);
  // Stops the test before the indexing below if an operation is missing.
  ASSERT_EQ(o.ops.size(), 3u);
  EXPECT_EQ(o.ops[0].word, "info");
  EXPECT_EQ(o.ops[1].args, Strings{"HELLO\n"});
  // The only argument of pole is also its last, so the comma stays inside it and no second
  // argument appears.
  EXPECT_EQ(o.ops[2].args, Strings{"A,B"});
}

TEST(KdevctlArgs, CommandLineRefusals) {
  struct Bad {
    Strings line;
    const char* error;
  };
  // Zero and non-numeric timeouts share one message. For bogus:1 the message names only the part
  // before the colon.
  const Bad kBad[] = {
      {{"--type", "nosuch", "--conn", "IP"}, "unknown device type"},
      {{"--type", "xpi", "--conn", "CARRIER_PIGEON"}, "unknown connection type"},
      {{"--type", "xpi", "--conn", "IP", "--timeout", "0"},
       "the timeout must be a positive number"},
      {{"--type", "xpi", "--conn", "IP", "--timeout", "abc"},
       "the timeout must be a positive number"},
      {{"--type", "xpi", "--conn", "IP", "info", "bogus:1"}, "unknown operation bogus"},
      {{"--type", "xpi", "--conn", "IP", "--log", "a", "--log-all", "b"},
       "--log and --log-all exclude each other"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.error);
    kdevctl::Options o;
    k::Status s = parse(b.line, &o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), b.error);
  }
}

}  // namespace
