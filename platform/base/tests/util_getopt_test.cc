/*
 * Runs argument lists through the option parser and compares the callbacks it makes with the
 * expected ones. The callbacks append to a Log that they receive as their void* argument, so one
 * comparison covers names, values and order. Cli registers the same five options afresh for each
 * of its tests, and the tables clear the log between rows because the rows share one parser.
 * Failing rows compare the log too, since callbacks made before the failure are not undone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kbase/getopt.h"

namespace {

using Log = std::vector<std::string>;

// The name is the long one even when the short form was used: "-c" logs "config=". An empty value
// shows as a bare "config=".
bool on_string(const char* name, const char* value, void* arg) {
  static_cast<Log*>(arg)->push_back(std::string(name) + "=" + value);
  return true;
}
bool on_boolean(const char* name, void* arg) {
  static_cast<Log*>(arg)->push_back(name);
  return true;
}
// Refuses before it logs, so a rejected value leaves no entry. Digits and commas pass, as in
// "8123,8124"; an empty value does not.
bool on_port(const char* name, const char* value, void* arg) {
  std::string v = value;
  if (v.empty() || v.find_first_not_of("0123456789,") != std::string::npos) return false;
  return on_string(name, value, arg);
}
// Logs before it judges, unlike on_port, so "stray" appears in the log although it is refused.
bool on_nonopt(const char* value, void* arg) {
  std::string v = value;
  static_cast<Log*>(arg)->push_back("arg:" + v);
  return v != "stray";
}

// A parser with the shapes that matter: values with and without short names, flags, and a
// callback that refuses some values.
class Cli : public testing::Test {
 protected:
  void SetUp() override {
    g_ = K_getopt_create(on_nonopt, &log_);
    ASSERT_NE(g_, nullptr);
    ASSERT_TRUE(K_getopt_addstring(g_, "port", 'p', "Port override", on_port, &log_));
    ASSERT_TRUE(K_getopt_addstring(g_, "config", 'c', "Configuration file", on_string, &log_));
    ASSERT_TRUE(K_getopt_addboolean(g_, "silent-startup", 's', "Stay quiet", on_boolean, &log_));
    // A short name of 0 means that the option has a long form only.
    ASSERT_TRUE(K_getopt_addstring(g_, "idlemessage", 0, "Idle message", on_string, &log_));
    ASSERT_TRUE(K_getopt_addboolean(g_, "verbose", 'v', "", on_boolean, &log_));
  }
  void TearDown() override { K_getopt_destroy(g_); }

  bool parse(std::vector<std::string> args) {
    // Must come before the pointers are taken: the insertion moves the strings, and pointers into
    // them would no longer hold.
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The list ends in null as it does for main; the count passed below comes from args and leaves
    // the null out.
    argv.push_back(nullptr);
    return K_getopt_parse(g_, int(args.size()), argv.data(), err_, sizeof err_);
  }

  K_getopt_t* g_ = nullptr;
  Log log_;
  char err_[128] = "";
};

TEST_F(Cli, AcceptsEveryOptionForm) {
  struct Case {
    std::vector<std::string> args;
    Log calls;
  };
  // In "-svc/x" the flags s and v are taken one by one, then c takes the rest, "/x", as its value.
  // A long option splits at its first "=", so "--config=a=b" has the value "a=b". "--" is not
  // reported itself and turns all that follows into plain arguments, while a lone "-" is a plain
  // argument.
  const Case kCases[] = {
      {{"--config=/x.ini"}, {"config=/x.ini"}},
      {{"--config", "/x.ini"}, {"config=/x.ini"}},
      {{"-c", "/x.ini"}, {"config=/x.ini"}},
      {{"-c/x.ini"}, {"config=/x.ini"}},
      {{"--config="}, {"config="}},
      {{"--config=a=b"}, {"config=a=b"}},
      {{"-sv"}, {"silent-startup", "verbose"}},
      {{"-svc/x"}, {"silent-startup", "verbose", "config=/x"}},
      {{"-c", "-s"}, {"config=-s"}},  // a value may look like an option
      {{"--idlemessage", "Welcome"}, {"idlemessage=Welcome"}},
      {{"-p", "8123,8124", "--silent-startup"}, {"port=8123,8124", "silent-startup"}},
      {{"-c", "a", "--config", "b"}, {"config=a", "config=b"}},
      {{"one", "-s", "two"}, {"arg:one", "silent-startup", "arg:two"}},
      {{"--", "-s", "--config"}, {"arg:-s", "arg:--config"}},
      {{"-"}, {"arg:-"}},
      {{""}, {"arg:"}},
      {{}, {}},
  };
  for (const Case& c : kCases) {
    std::string trace;
    for (const std::string& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    log_.clear();
    EXPECT_TRUE(parse(c.args)) << err_;
    EXPECT_STREQ(err_, "");
    EXPECT_EQ(log_, c.calls);
  }
}

TEST_F(Cli, FailsWithTheReasonAndStopsThere) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
    Log calls;  // made before the failure
  };
  // The message names the option in the form that was used, "--port" or "-p". In a group only the
  // failing letter is named: "-sx" runs s, fails on x and never reaches "-v".
  const Case kCases[] = {
      {{"--bogus"}, "unknown option '--bogus'", {}},
      {{"--bogus=secret"}, "unknown option '--bogus'", {}},  // the value stays out
      {{"--conf", "x"}, "unknown option '--conf'", {}},      // no abbreviations
      {{"-x"}, "unknown option '-x'", {}},
      {{"-sx", "-v"}, "unknown option '-x'", {"silent-startup"}},
      {{"--config"}, "option '--config' requires a value", {}},
      {{"-s", "-c"}, "option '-c' requires a value", {"silent-startup"}},
      {{"--silent-startup=1"}, "option '--silent-startup' takes no value", {}},
      {{"--port", "abc"}, "invalid argument for option '--port'", {}},
      {{"-pabc"}, "invalid argument for option '-p'", {}},
      {{"stray", "-s"}, "unexpected argument 'stray'", {"arg:stray"}},
  };
  for (const Case& c : kCases) {
    std::string trace;
    for (const std::string& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    log_.clear();
    EXPECT_FALSE(parse(c.args));
    EXPECT_STREQ(err_, c.error);
    EXPECT_EQ(log_, c.calls);
  }
}

TEST_F(Cli, ProgramPathIsNotParsed) {
  // The first entry would log "silent-startup" if it were parsed. The call also shows that a null
  // error buffer of size 0 is accepted.
  char prog[] = "-s", opt[] = "-v";
  char* argv[] = {prog, opt, nullptr};
  EXPECT_TRUE(K_getopt_parse(g_, 2, argv, nullptr, 0));
  EXPECT_EQ(log_, Log{"verbose"});
}

TEST_F(Cli, ErrorTextIsTruncatedToTheBuffer) {
  char arg0[] = "prog", arg1[] = "--bogus";
  char* argv[] = {arg0, arg1, nullptr};
  // Room for seven characters and the terminator, so "unknown option '--bogus'" is cut after
  // "unknown".
  char small[8];
  EXPECT_FALSE(K_getopt_parse(g_, 2, argv, small, sizeof small));
  EXPECT_STREQ(small, "unknown");
  EXPECT_FALSE(K_getopt_parse(g_, 2, argv, nullptr, 0));
}

TEST_F(Cli, HelpListsOptionsInRegistrationOrder) {
  char* help = K_getopt_help(g_);
  ASSERT_NE(help, nullptr);
  // The descriptions line up behind the longest name: 6 characters for the short form, 19 for
  // "--idlemessage=VALUE" and 2 spaces make 27. An option without help text gets no padding, and
  // the last line has no newline.
  EXPECT_STREQ(help,
               "  -p, --port=VALUE         Port override\n"
               "  -c, --config=VALUE       Configuration file\n"
               "  -s, --silent-startup     Stay quiet\n"
               "      --idlemessage=VALUE  Idle message\n"
               "  -v, --verbose");
  std::free(help);
}

TEST_F(Cli, RefusesClashingOrMalformedRegistrations) {
  struct Case {
    const char* name;
    char short_name;
  };
  // The first two rows clash with a long and a short name from SetUp. The others are malformed: an
  // empty or null name, a leading dash, an "=" that would be taken for the start of a value, and a
  // dash or space as the short name.
  constexpr Case kCases[] = {
      {"config", 0}, {"other", 'c'}, {"", 'z'},    {"-dash", 0},
      {"a=b", 0},    {"bad", '-'},   {"bad", ' '}, {nullptr, 'z'},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_FALSE(K_getopt_addstring(g_, c.name, c.short_name, "h", on_string, &log_));
    EXPECT_FALSE(K_getopt_addboolean(g_, c.name, c.short_name, "h", on_boolean, &log_));
  }
  EXPECT_FALSE(K_getopt_addstring(g_, "fresh", 0, "h", nullptr, nullptr));
  EXPECT_FALSE(K_getopt_addboolean(g_, "fresh", 0, "h", nullptr, nullptr));
  EXPECT_FALSE(K_getopt_addstring(nullptr, "fresh", 0, "h", on_string, nullptr));
  // Succeeds under the name refused just above, so the failed attempts left nothing registered. A
  // null help text is allowed, a null callback is not.
  EXPECT_TRUE(K_getopt_addboolean(g_, "fresh", 'f', nullptr, on_boolean, &log_));
}

TEST(GetoptNoNonOptions, WithoutCallbackBareWordsFail) {
  K_getopt_t* g = K_getopt_create(nullptr, nullptr);
  ASSERT_NE(g, nullptr);
  char arg0[] = "prog", arg1[] = "word";
  char* argv[] = {arg0, arg1, nullptr};
  char err[64];
  EXPECT_FALSE(K_getopt_parse(g, 2, argv, err, sizeof err));
  EXPECT_STREQ(err, "unexpected argument 'word'");
  // The count decides, not the terminating null: with 1 the parser stops before "word".
  EXPECT_TRUE(K_getopt_parse(g, 1, argv, err, sizeof err));
  EXPECT_FALSE(K_getopt_parse(nullptr, 1, argv, err, sizeof err));
  K_getopt_destroy(g);
  K_getopt_destroy(nullptr);
}

}  // namespace
