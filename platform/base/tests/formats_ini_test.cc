/*
 * Checks that INI text can be parsed, looked up, edited, merged and saved without disturbing the
 * comments, order, spacing and spelling around a change. Text goes in through parse(), is edited
 * by a "section/key" path and comes back through write(), so an expectation can compare the whole
 * file and not just one value. The merge tests send three trees through K_ini_merge, and the file
 * tests add a fixture with a temporary directory. Trees are held in IniPtr, so a test that stops
 * at a failed ASSERT still releases them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../tests/support/files_ports.h"
#include "kbase/handles.hpp"
#include "kbase/ini.h"

namespace {

using IniPtr = k::IniPtr;

// A failed parse is recorded here with EXPECT, which does not stop the test, and null is returned.
// Callers therefore follow with ASSERT_TRUE before they use the tree. The length is passed along,
// so the text does not end at a NUL byte.
IniPtr parse(const std::string& text, const K_ini_options_t* o = nullptr) {
  char err[256] = "";
  IniPtr ini(K_ini_parse(text.data(), text.size(), o, err, sizeof err));
  EXPECT_TRUE(ini) << err;
  return ini;
}

// Copies the returned buffer by its length and frees it with std::free, since the caller owns it.
// A null result becomes "<null>", so a refused write shows up as a readable mismatch and not as a
// crash in std::string.
std::string write(const K_ini_t* ini, const char* eol = "\n") {
  size_t len = 0;
  char* text = K_ini_write(ini, eol, &len);
  std::string out = text ? std::string(text, len) : std::string("<null>");
  std::free(text);
  return out;
}

// Keeps a key that is missing apart from one with an empty value: the first gives "<absent>", the
// second "".
std::string get(const K_ini_t* ini, const char* path) {
  const char* v = K_ini_get(ini, path);
  return v ? std::string(v) : std::string("<absent>");
}

// The uneven layout is deliberate test data: spaces around one '=' and none around another, blanks
// after 8665, a quoted value, an indented key and a comment after the last key. Several tests
// search this text for exact pieces or spell out the edited result in full, so a change here has
// to be carried into them.
constexpr const char kHalvaniIni[] =
    "; Halvani configuration\n"
    "# edited by hand\n"
    "\n"
    "[payment_server]\n"
    "host = pay.example.test\n"
    "port=8665   \n"
    "; the next key is quoted\n"
    "ssl_cert_validate = \"full\"\n"
    "\n"
    "# listener\n"
    "[halvani]\n"
    "  port = 31419\n"
    "cardwait=30\n"
    "\n"
    "; trailing comment\n";

TEST(IniRoundTrip, CommentsAndOrderSurviveAChangedKey) {
  IniPtr ini = parse(kHalvaniIni);
  ASSERT_TRUE(ini);
  EXPECT_EQ(write(ini.get()), kHalvaniIni);  // untouched: byte for byte

  // The path is split into section and key at the '/'. The edit must touch the value alone, so the
  // expected text is the original with one replacement.
  ASSERT_TRUE(K_ini_set(ini.get(), "halvani/cardwait", "45"));
  std::string expected = kHalvaniIni;
  // The count is the length of the text being replaced: "cardwait=30" is 8 + 1 + 2 = 11
  // characters. A wrong count would eat into the line end that follows.
  expected.replace(expected.find("cardwait=30"), 11, "cardwait=45");
  EXPECT_EQ(write(ini.get()), expected);

  // The key keeps the spacing it was written with; a quoted one stays quoted.
  ASSERT_TRUE(K_ini_set(ini.get(), "payment_server/ssl_cert_validate", "validate"));
  ASSERT_TRUE(K_ini_set(ini.get(), "halvani/port", "31420"));
  // The search includes the quotes, so 6 characters go: four letters and two quotes. The next
  // replacement covers 14: two blanks of indent, "port", " = " and five digits.
  expected.replace(expected.find("\"full\""), 6, "\"validate\"");
  expected.replace(expected.find("  port = 31419"), 14, "  port = 31420");
  EXPECT_EQ(write(ini.get()), expected);
}

TEST(IniRoundTrip, CrLfFilesWriteBackWithTheChosenLineEnd) {
  std::string lf = kHalvaniIni;
  std::string crlf;
  // Turns each "\n" into "\r\n" and copies other characters as they are, so both texts differ in
  // their line ends alone.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  IniPtr ini = parse(crlf);
  ASSERT_TRUE(ini);
  EXPECT_EQ(get(ini.get(), "payment_server/port"), "8665");  // no CR in values
  EXPECT_EQ(write(ini.get(), "\r\n"), crlf);
  // The line end is picked at each write and not remembered from the input: the same tree gives
  // back either form, and a null line end means "\n". Other strings, such as a lone "\r" or an
  // empty one, make the write return null.
  EXPECT_EQ(write(ini.get(), "\n"), lf);
  EXPECT_EQ(write(ini.get(), nullptr), lf);
  EXPECT_EQ(K_ini_write(ini.get(), "\r", nullptr), nullptr);
  EXPECT_EQ(K_ini_write(ini.get(), "", nullptr), nullptr);
}

// The three bytes EF BB BF must not become part of the name, or a lookup of "key" would find
// nothing. They are still part of the file, so the write puts them back at the front.
TEST(IniRoundTrip, ByteOrderMarkIsKeptOutOfTheFirstKey) {
  IniPtr ini = parse("\xEF\xBB\xBFkey=v\n[s]\nk=1\n");
  ASSERT_TRUE(ini);
  EXPECT_EQ(get(ini.get(), "key"), "v");
  EXPECT_EQ(write(ini.get()), "\xEF\xBB\xBFkey=v\n[s]\nk=1\n");
}

TEST(IniLookup, NamesIgnoreCaseAndKeepTheirSpelling) {
  IniPtr ini = parse("top=1\n[Payment_Server]\nHost=h\nempty=\n");
  ASSERT_TRUE(ini);
  EXPECT_EQ(get(ini.get(), "payment_server/host"), "h");
  EXPECT_EQ(get(ini.get(), "PAYMENT_SERVER/HOST"), "h");
  EXPECT_EQ(get(ini.get(), "payment_server/empty"), "");
  EXPECT_EQ(get(ini.get(), "payment_server/missing"), "<absent>");
  // Keys above the first heading belong to a section with an empty name, so "top" and "/top" lead
  // to the same key.
  EXPECT_EQ(get(ini.get(), "top"), "1");
  EXPECT_EQ(get(ini.get(), "/top"), "1");
  EXPECT_EQ(get(ini.get(), "other/host"), "<absent>");
  EXPECT_TRUE(K_ini_has_section(ini.get(), "payment_SERVER"));
  EXPECT_FALSE(K_ini_has_section(ini.get(), "halvani"));
  // Setting through a differently cased path must find the existing key. If it did not, a second
  // HOST line would appear; here the old line keeps its spelling "Host" and gets the new value.
  ASSERT_TRUE(K_ini_set(ini.get(), "PAYMENT_SERVER/HOST", "new"));
  EXPECT_EQ(write(ini.get()), "top=1\n[Payment_Server]\nHost=new\nempty=\n");
}

// One key as it stands in the file, which may span two lines when quoted, and the value a lookup
// must return for it.
struct ValueCase {
  const char* line;
  const char* value;
};

TEST(IniValues, QuotesEscapesAndLiteralText) {
  // Unquoted values lose the blanks around them, quoted ones keep theirs. Inside quotes a doubled
  // quote stands for one: in k="""" the outer pair delimits and the inner two give a single quote
  // character. For k== the first '=' ends the key and the second is the value.
  const ValueCase cases[] = {
      {"k = plain value ", "plain value"},
      {"k=\"  padded  \"", "  padded  "},
      {"k=\"a\"\"b\"", "a\"b"},
      {"k=\"\"", ""},
      {"k=\"\"\"\"", "\""},
      {"k=a\"b\"", "a\"b\""},   // a quote inside an unquoted value is text
      {"k=a;b#c", "a;b#c"},     // no comments after unquoted values
      {"k=\"x\" ; note", "x"},  // but after a quoted one
      {"k=\"two\nlines\"", "two\nlines"},
      {"k=\"two\r\nlines\"", "two\r\nlines"},
      {"k==", "="},
      {"k\t=\tv\t", "v"},
      {"k=v\r\r", "v"},  // a stray CR before the line end
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The case is placed under a heading and given its line end here, so "k=v\r\r" reaches the
    // parser with two CRs before the LF, and both must go.
    IniPtr ini = parse(std::string("[s]\n") + c.line + "\n");
    ASSERT_TRUE(ini);
    EXPECT_EQ(get(ini.get(), "s/k"), c.value);
  }
}

TEST(IniValues, SetValuesReadBackUnchanged) {
  // Values that would change if written bare: outer blanks would be trimmed, a leading quote would
  // open a quoted value, and a line break would start a new line. The plain ones check that
  // ordinary text comes through as well.
  const char* values[] = {"",        "plain",      " lead",    "trail ", "\"starts quoted",
                          "a\"b\"c", "two\nlines", "cr\r\nlf", "a;b",    "#hash",
                          "="};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    IniPtr ini(K_ini_create(nullptr));
    ASSERT_TRUE(K_ini_set(ini.get(), "s/k", v));
    std::string text = write(ini.get());
    IniPtr back = parse(text);
    ASSERT_TRUE(back) << text;
    // The comparison is made after a second parse, so the test fixes what is read back and leaves
    // open which values the writer chooses to quote.
    EXPECT_EQ(get(back.get(), "s/k"), v) << text;
  }
}

TEST(IniValues, OtherQuotingOptions) {
  // The fields are the quote character, the escape character and the duplicate mode. A quote of 0
  // turns quoting off, so quote marks in the file are plain text and stay in the value.
  K_ini_options_t none = {0, 0, K_INI_DUP_LAST};
  IniPtr raw = parse("k=\"a\"\n", &none);
  ASSERT_TRUE(raw);
  EXPECT_EQ(get(raw.get(), "k"), "\"a\"");
  // With no quoting there is no way to write a line break or a leading blank so that it reads back
  // the same, so the set is refused. A value that merely contains quote marks is fine.
  EXPECT_FALSE(K_ini_set(raw.get(), "k", "two\nlines"));
  EXPECT_FALSE(K_ini_set(raw.get(), "k", " lead"));
  EXPECT_TRUE(K_ini_set(raw.get(), "k", "\"q\""));
  EXPECT_EQ(write(raw.get()), "k=\"q\"\n");

  K_ini_options_t backslash = {'"', '\\', K_INI_DUP_LAST};
  // Without the C++ escaping the file line is p="C:\\dir\x \"q\"". The doubled backslash gives
  // one, \" gives a quote, and the backslash before x is kept because x is not an escapable
  // character.
  IniPtr b = parse("p=\"C:\\\\dir\\x \\\"q\\\"\"\n", &backslash);
  ASSERT_TRUE(b);
  EXPECT_EQ(get(b.get(), "p"), "C:\\dir\\x \"q\"");
  // The new value is a blank, a, backslash, quote, b. On writing, the backslash and the quote each
  // get a backslash of their own, which makes three backslashes in a row before the quote.
  ASSERT_TRUE(K_ini_set(b.get(), "p", " a\\\"b"));
  EXPECT_EQ(write(b.get()), "p=\" a\\\\\\\"b\"\n");

  // Option sets that create must turn down with null: '=' or a line break as the quote character,
  // a duplicate mode outside the known ones, and an escape character with no quote character to go
  // with it.
  K_ini_options_t bad[] = {{'=', 0, K_INI_DUP_LAST},
                           {'"', '"', 7},
                           {0, '\\', K_INI_DUP_LAST},
                           {'\n', 0, K_INI_DUP_LAST}};
  for (const K_ini_options_t& o : bad) EXPECT_EQ(K_ini_create(&o), nullptr);
}

// The text is a std::string because one case holds a NUL byte, which a C string would cut off.
struct BadIni {
  std::string text;
  const char* error;
};

TEST(IniParse, BadLinesFailWithTheirNumber) {
  const BadIni cases[] = {
      {"[s]\nk=1\njunk\n", "line 3: expected key=value"},
      {"[s\n", "line 1: section heading without ']'"},
      {"[ ]\n", "line 1: empty section name"},
      {"[a/b]\n", "line 1: '/' in a section name"},
      {"[s] x\n", "line 1: text after the section heading"},
      {"\n =v\n", "line 2: key missing before '='"},
      {"k=\"open\nmore\n", "line 1: quoted value not closed"},
      {"k=\"two\nlines\" junk\n", "line 2: text after the closing quote"},
      {std::string("[s]\nk=a\0b\n", 10), "line 2: NUL byte"},
  };
  for (const BadIni& c : cases) {
    SCOPED_TRACE(c.error);
    char err[256] = "";
    IniPtr ini(K_ini_parse(c.text.data(), c.text.size(), nullptr, err, sizeof err));
    EXPECT_FALSE(ini);
    // Compares just the start of the message, so a case need not repeat the wording that follows.
    EXPECT_EQ(std::string(err).substr(0, std::string(c.error).size()), c.error) << err;
  }
  // Comments after a section heading are fine.
  EXPECT_TRUE(parse("[s] ; note\n[t]#note\n"));
}

TEST(IniParse, DuplicateKeysFollowTheMode) {
  const std::string text = "[s]\nk=first\nother=x\nK=last\n[t]\n[S]\nk2=v\n";
  K_ini_options_t first = {'"', '"', K_INI_DUP_FIRST};
  K_ini_options_t last = {'"', '"', K_INI_DUP_LAST};
  K_ini_options_t refuse = {'"', '"', K_INI_DUP_REFUSE};

  IniPtr f = parse(text, &first);
  ASSERT_TRUE(f);
  EXPECT_EQ(get(f.get(), "s/k"), "first");
  // Keeping the first value applies to repeated keys and does not drop a repeated section: k2 from
  // [S] still moves up into [s], ahead of [t].
  EXPECT_EQ(write(f.get()), "[s]\nk=first\nother=x\nk2=v\n[t]\n");

  // The last value at the first line's place; the repeated heading's keys join the first [s].
  IniPtr l = parse(text, &last);
  ASSERT_TRUE(l);
  EXPECT_EQ(get(l.get(), "s/k"), "last");
  EXPECT_EQ(get(l.get(), "s/k2"), "v");
  EXPECT_EQ(write(l.get()), "[s]\nk=last\nother=x\nk2=v\n[t]\n");

  char err[256] = "";
  EXPECT_FALSE(IniPtr(K_ini_parse(text.data(), text.size(), &refuse, err, sizeof err)));
  EXPECT_STREQ(err, "line 4: key 'K' given twice in section [s]");
  const std::string sections = "[s]\na=1\n[S]\nb=2\n";
  EXPECT_FALSE(IniPtr(K_ini_parse(sections.data(), sections.size(), &refuse, err, sizeof err)));
  EXPECT_STREQ(err, "line 3: section [S] given twice");
}

TEST(IniEdit, NewKeysAndSectionsGoWhereAReaderExpectsThem) {
  IniPtr ini = parse(kHalvaniIni);
  ASSERT_TRUE(ini);
  // A new key goes straight after the last key of its section, ahead of the blank line and comment
  // that lead to the next heading. A new section goes to the very end, after the trailing comment.
  // A key with no section goes below the opening comment and above the blank line, since after a
  // heading it would belong to that section.
  ASSERT_TRUE(K_ini_set(ini.get(), "payment_server/persist_conn", "yes"));
  ASSERT_TRUE(K_ini_set(ini.get(), "rcpt/enable", "1"));
  ASSERT_TRUE(K_ini_set(ini.get(), "rcpt/type", "html"));
  ASSERT_TRUE(K_ini_set(ini.get(), "toplevel", "t"));
  EXPECT_EQ(write(ini.get()),
            "; Halvani configuration\n"
            "# edited by hand\n"
            "toplevel=t\n"
            "\n"
            "[payment_server]\n"
            "host = pay.example.test\n"
            "port=8665   \n"
            "; the next key is quoted\n"
            "ssl_cert_validate = \"full\"\n"
            "persist_conn=yes\n"
            "\n"
            "# listener\n"
            "[halvani]\n"
            "  port = 31419\n"
            "cardwait=30\n"
            "\n"
            "; trailing comment\n"
            "[rcpt]\n"
            "enable=1\n"
            "type=html\n");
}

TEST(IniEdit, RemovingKeepsNeighboursAndTheirComments) {
  IniPtr ini = parse(kHalvaniIni);
  ASSERT_TRUE(ini);
  // The comment below the port line describes the next key, so it has to stay. The second removal
  // returns false because the key is already gone.
  EXPECT_TRUE(K_ini_remove(ini.get(), "payment_server/PORT"));
  EXPECT_FALSE(K_ini_remove(ini.get(), "payment_server/port"));
  EXPECT_TRUE(K_ini_remove_section(ini.get(), "HALVANI"));
  EXPECT_FALSE(K_ini_remove_section(ini.get(), "halvani"));
  EXPECT_FALSE(K_ini_remove_section(ini.get(), ""));
  // The heading's own comment goes with it; the blank line above it belongs to the section
  // before.
  EXPECT_EQ(write(ini.get()),
            "; Halvani configuration\n"
            "# edited by hand\n"
            "\n"
            "[payment_server]\n"
            "host = pay.example.test\n"
            "; the next key is quoted\n"
            "ssl_cert_validate = \"full\"\n"
            "\n");
}

TEST(IniEdit, RefusesNamesThatCannotBeWritten) {
  IniPtr ini(K_ini_create(nullptr));
  // Written out, these names would be read back as something else: a leading ';' or '#' makes a
  // comment, '[' a heading, '=' ends the key early, ']' closes the heading early, and outer blanks
  // would be trimmed.
  const char* paths[] = {"s/",   "s/ k",  "s/k ", "s/a=b", "s/;k", "s/#k",
                         "s/[k", "s/k\n", "s]/k", " s/k",  "s\n/k"};
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(K_ini_set(ini.get(), p, "v"));
  }
  EXPECT_FALSE(K_ini_set(ini.get(), "s/k", nullptr));
  // A refused set must leave no trace, not even an empty [s] heading.
  EXPECT_EQ(write(ini.get()), "");
  // A key may hold a '/' after the first.
  ASSERT_TRUE(K_ini_set(ini.get(), "s/a/b", "v"));
  // The path is split at its first '/', so "s/a/b" is key "a/b" in section "s". This is
  // unambiguous because a section name cannot hold a '/'.
  EXPECT_EQ(write(ini.get()), "[s]\na/b=v\n");
}

TEST(IniWalk, GivesEveryKeyInFileOrder) {
  IniPtr ini = parse("a=1\n; c\n[x]\nb=2\n[y]\n[z]\nc=3\nd=\n");
  ASSERT_TRUE(ini);
  std::ostringstream seen;
  // The position starts at 0 and is moved on by K_ini_next itself. The three pointers are filled
  // in before the loop body reads them.
  size_t pos = 0;
  const char *section, *key, *value;
  while (K_ini_next(ini.get(), &pos, &section, &key, &value))
    seen << section << "/" << key << "=" << value << ";";
  // Keys above the first heading come with an empty section name, hence "/a=1". Section y has no
  // keys and so does not show up.
  EXPECT_EQ(seen.str(), "/a=1;x/b=2;z/c=3;z/d=;");
  EXPECT_FALSE(K_ini_next(ini.get(), &pos, &section, &key, &value));  // stays at the end
}

// --- merging ------------------------------------------------------------------------------------

struct MergeCase {
  // Shown by SCOPED_TRACE when a case fails, so it states the rule that the case stands for.
  const char* name;
  const char* base;
  const char* ours;    // base with the changes to save
  const char* theirs;  // the file on disk now
  const char* merged;
};

// The merge takes what changed between base and ours and applies that to theirs. With base a=1,
// b=2, ours a=1, b=3 and an empty [h] on disk, b is our change and comes back as 3, while a is
// unchanged by us and stays removed.
constexpr MergeCase kMerges[] = {
    {"our change lands beside a comment and a key added on disk", "[h]\ncardwait=30\nport=1\n",
     "[h]\ncardwait=45\nport=1\n", "; tuned\n[h]\ncardwait=30\nport=1\nadded=x\n",
     "; tuned\n[h]\ncardwait=45\nport=1\nadded=x\n"},
    {"both changed a key: ours wins", "[h]\nk=1\n", "[h]\nk=2\n", "[h]\nk=3\n", "[h]\nk=2\n"},
    {"a key only the disk changed keeps the disk's value", "[h]\na=1\nb=1\n", "[h]\na=2\nb=1\n",
     "[h]\na=1\nb=9\n", "[h]\na=2\nb=9\n"},
    {"a change of letter case is a change", "[h]\nflag=Yes\n", "[h]\nflag=yes\n", "[h]\nflag=Yes\n",
     "[h]\nflag=yes\n"},
    {"a key we removed goes", "[h]\na=1\nb=2\n", "[h]\na=1\n", "[h]\na=1\nb=2\n", "[h]\na=1\n"},
    {"a key removed on disk stays removed unless we changed it", "[h]\na=1\nb=2\n",
     "[h]\na=1\nb=3\n", "[h]\n", "[h]\nb=3\n"},
    {"a section we added goes at the end", "[h]\na=1\n", "[h]\na=1\n[rcpt]\nenable=1\n[empty]\n",
     "[h]\na=1\n; end\n", "[h]\na=1\n; end\n[rcpt]\nenable=1\n[empty]\n"},
    {"a section we removed goes with its heading comment", "[h]\na=1\n; old\n[kelvara]\nhost=x\n",
     "[h]\na=1\n", "[h]\na=1\n; old\n[kelvara]\nhost=x\n", "[h]\na=1\n"},
    {"a section we removed stays for a key added to it on disk", "[h]\na=1\n[old]\nx=1\n",
     "[h]\na=1\n", "[h]\na=1\n[old]\nx=1\ny=2\n", "[h]\na=1\n[old]\ny=2\n"},
    {"nothing changed: the disk version as it is", "[h]\na=1\n", "[h]\na=1\n",
     "# new\n[h]\n  a = 1\n", "# new\n[h]\n  a = 1\n"},
};

TEST(IniMerge, AppliesOurChangesToTheFileOnDisk) {
  for (const MergeCase& c : kMerges) {
    SCOPED_TRACE(c.name);
    IniPtr base = parse(c.base), ours = parse(c.ours), theirs = parse(c.theirs);
    ASSERT_TRUE(base && ours && theirs);
    IniPtr merged(K_ini_merge(base.get(), ours.get(), theirs.get()));
    ASSERT_TRUE(merged);
    EXPECT_EQ(write(merged.get()), c.merged);
  }
  EXPECT_EQ(K_ini_merge(nullptr, nullptr, nullptr), nullptr);
}

TEST(IniMerge, WorksOnASetThenSavedCopyAsTheSettingsDo) {
  // Loaded settings, a copy as the base, one change, and meanwhile an edit on disk.
  IniPtr loaded = parse(kHalvaniIni);
  // The copy has to be taken before the set below. Taken afterwards, base and ours would be equal
  // and the merge would find nothing to apply.
  IniPtr base(K_ini_duplicate(loaded.get()));
  ASSERT_TRUE(K_ini_set(loaded.get(), "halvani/cardwait", "45"));
  EXPECT_EQ(get(base.get(), "halvani/cardwait"), "30");  // the copy is independent
  std::string disk = std::string(kHalvaniIni) + "[deny_list]\n; added by the admin\nmax_ping=5\n";
  IniPtr theirs = parse(disk);
  IniPtr merged(K_ini_merge(base.get(), loaded.get(), theirs.get()));
  ASSERT_TRUE(merged);
  // The result must be the disk text, added section and comment included, with our single value
  // put in.
  std::string expected = disk;
  expected.replace(expected.find("cardwait=30"), 11, "cardwait=45");
  EXPECT_EQ(write(merged.get()), expected);
}

// --- files --------------------------------------------------------------------------------------

class IniFile : public testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running. The path is only named here: the
  // file does not exist until a test writes it.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    path_ = dir_ + "/halvani.ini";
  }
  // Opened in binary mode so that CR characters reach the comparison unchanged. A file that cannot
  // be opened gives an empty string.
  std::string read() const {
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  support::TempDir tmp_{"kbase_ini"};
  std::string dir_, path_;
};

TEST_F(IniFile, SaveReplacesTheFileAndKeepsItsPermissions) {
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read below.
  std::ofstream(path_, std::ios::binary) << kHalvaniIni;
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  char err[256] = "";
  IniPtr ini(K_ini_read_file(path_.c_str(), nullptr, err, sizeof err));
  ASSERT_TRUE(ini) << err;
  ASSERT_TRUE(K_ini_set(ini.get(), "halvani/cardwait", "45"));
  ASSERT_TRUE(K_ini_write_file(ini.get(), path_.c_str(), "\r\n", err, sizeof err)) << err;
  std::string text = read();
  EXPECT_NE(text.find("cardwait=45\r\n"), std::string::npos);
  // The fixture text has blank lines, which must come out as "\r\n\r\n". Two LFs in a row would
  // mean that a blank line was written with a bare "\n".
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare with the 0600 set before
  // the save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IniFile, SaveThroughASymbolicLinkKeepsTheLink) {
  std::ofstream(path_) << "[s]\nk=1\n";
  std::string link = dir_ + "/link.ini";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  IniPtr ini(K_ini_read_file(link.c_str(), nullptr, nullptr, 0));
  ASSERT_TRUE(ini);
  ASSERT_TRUE(K_ini_set(ini.get(), "s/k", "2"));
  ASSERT_TRUE(K_ini_write_file(ini.get(), link.c_str(), "\n", nullptr, 0));
  struct stat st;
  // lstat looks at the link itself, where stat would follow it and report a regular file. read()
  // then goes to the target by its own path, showing that the new text arrived there.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read(), "[s]\nk=2\n");
}

TEST_F(IniFile, UnreadableOrBadFilesNameTheFile) {
  char err[256] = "";
  // Nothing has created the file yet at this point, so this is the missing-file case. The same
  // path then gets a file with a bad second line.
  EXPECT_FALSE(IniPtr(K_ini_read_file(path_.c_str(), nullptr, err, sizeof err)));
  EXPECT_NE(std::string(err).find("halvani.ini"), std::string::npos) << err;
  std::ofstream(path_) << "[s]\nbroken\n";
  EXPECT_FALSE(IniPtr(K_ini_read_file(path_.c_str(), nullptr, err, sizeof err)));
  EXPECT_EQ(std::string(err),
            path_ + ": line 2: expected key=value, a [section] heading or a comment");
  IniPtr ini(K_ini_create(nullptr));
  EXPECT_FALSE(K_ini_write_file(ini.get(), (dir_ + "/none/x.ini").c_str(), "\n", err, sizeof err));
  EXPECT_NE(err[0], '\0');
}

}  // namespace
