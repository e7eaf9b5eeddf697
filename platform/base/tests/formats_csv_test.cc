/*
 * Checks the kbase CSV table in both directions: text is parsed into a table whose cells are read
 * back, and tables built cell by cell are written out as text or turned into JSON. Small helpers
 * stand between the tests and the C calls, turning null results and malloc'd text into strings
 * that can be compared. Columns and rows count from zero, and calls that take both numbers want
 * the column first. The round-trip tests feed written text to the parser again, so they rely on
 * writer and reader agreeing about quoting, blank lines and the byte order mark.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kbase/csv.h"
#include "kbase/handles.hpp"
#include "kbase/json.h"

namespace {

using CsvPtr = k::CsvPtr;

// A failed parse is recorded with EXPECT because gtest's ASSERT macros need a function returning
// void. The null table is still returned, so a caller has to check it before reading cells.
CsvPtr parse(const std::string& text, unsigned flags = K_CSV_HEADER, char delim = ',',
             char quote = '"') {
  char err[256] = "";
  CsvPtr t(K_csv_parse(text.data(), text.size(), delim, quote, flags, err, sizeof err));
  EXPECT_TRUE(t) << err;
  return t;
}

std::string cell(const K_csv_t* t, const char* name, size_t row) {
  const char* v = K_csv_get_cell(t, name, row);
  return v ? std::string(v) : std::string("<none>");
}

std::string write(const K_csv_t* t, const char* eol = "\n") {
  size_t len = 0;
  // The returned text belongs to the caller. It is copied by its length and then freed; on a
  // refused write std::free gets null, which does nothing.
  char* text = K_csv_write(t, eol, &len);
  std::string out = text ? std::string(text, len) : std::string("<null>");
  std::free(text);
  return out;
}

TEST(CsvParse, ReadsQuotedFieldsByNameAndNumber) {
  // Five lines of text make three data rows: the first line gives the names, and the line end
  // inside the last quoted field belongs to the cell.
  CsvPtr t = parse(
      "id,cardtype,display_name,is_contactless\r\n"
      "A0000000031010,VISA,\"Visa, Credit\",\r\n"
      "A0000000041010,MC,\"Say \"\"hi\"\"\",yes\r\n"
      "A000000025,AMEX,\"two\r\nlines\",\r\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(K_csv_get_numrows(t.get()), 3u);
  EXPECT_EQ(K_csv_get_numcols(t.get()), 4u);
  EXPECT_STREQ(K_csv_get_header(t.get(), 2), "display_name");
  // Index 4 is one past the last of the four columns. The by-number lookups below go one past the
  // end in each direction in the same way.
  EXPECT_EQ(K_csv_get_header(t.get(), 4), nullptr);
  EXPECT_EQ(cell(t.get(), "display_name", 0), "Visa, Credit");
  EXPECT_EQ(cell(t.get(), "display_name", 1), "Say \"hi\"");
  EXPECT_EQ(cell(t.get(), "display_name", 2), "two\r\nlines");
  EXPECT_EQ(cell(t.get(), "is_contactless", 0), "");
  EXPECT_EQ(cell(t.get(), "is_contactless", 1), "yes");
  EXPECT_STREQ(K_csv_get_cellbynum(t.get(), 1, 2), "AMEX");
  EXPECT_EQ(K_csv_get_cellbynum(t.get(), 4, 0), nullptr);
  EXPECT_EQ(K_csv_get_cellbynum(t.get(), 0, 3), nullptr);
  EXPECT_EQ(cell(t.get(), "missing", 0), "<none>");
}

TEST(CsvParse, ColumnNamesMatchExactlyFirstThenLoosely) {
  // "name" equals the second header exactly and takes it although the first would match loosely.
  // "NAME" equals none, so case and outer blanks are ignored and the first column wins.
  CsvPtr t = parse(" Name ,name,AMOUNT\nloose,exact,5\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(cell(t.get(), "name", 0), "exact");
  EXPECT_EQ(cell(t.get(), "NAME", 0), "loose");
  EXPECT_EQ(cell(t.get(), " amount ", 0), "5");
  EXPECT_EQ(K_csv_find_column(t.get(), "other"), -1);
}

// `rows` leaves out the names row. A null `last_cell` marks a text without data rows.
struct ShapeCase {
  const char* name;
  const char* text;
  size_t rows;
  size_t cols;
  const char* last_cell;  // the last data row's last cell
};

TEST(CsvParse, RowShapes) {
  // A short row is filled up with empty cells, not null ones. An unquoted blank line is skipped,
  // whereas a line holding just a pair of quotes counts as a row with one empty cell.
  const ShapeCase cases[] = {
      {"LF and no final line end", "a,b\n1,2\n3,4", 2, 2, "4"},
      {"short row padded", "a,b,c\n1\n", 1, 3, ""},
      {"empty fields", "a,b,c\n,,\n", 1, 3, ""},
      {"blank lines skipped", "a,b\n\n1,2\r\n\r\n\n3,4\n\n", 2, 2, "4"},
      {"quoted empty line is a row", "only\n\"\"\nx\n", 2, 1, "x"},
      {"quote inside a field is text", "a,b\nx\"y,\"z\"\n", 1, 2, "z"},
      {"lone CR is text", "a,b\n1,2\r3\n", 1, 2, "2\r3"},
      {"byte order mark dropped", "\xEF\xBB\xBFid,v\n1,2\n", 1, 2, "2"},
      {"header only", "a,b\n", 0, 2, nullptr},
      {"nothing", "", 0, 0, nullptr},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CsvPtr t = parse(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(K_csv_get_numrows(t.get()), c.rows);
    EXPECT_EQ(K_csv_get_numcols(t.get()), c.cols);
    // With no data rows, c.rows - 1 would wrap around to the largest size_t, so the lookup is
    // skipped.
    if (c.last_cell) {
      const char* v = K_csv_get_cellbynum(t.get(), c.cols - 1, c.rows - 1);
      ASSERT_TRUE(v);
      EXPECT_STREQ(v, c.last_cell);
    }
  }
  // The first header cell is "id", not the byte-order mark with it.
  CsvPtr bom = parse("\xEF\xBB\xBFid,v\n1,2\n");
  EXPECT_EQ(cell(bom.get(), "id", 0), "1");
}

// `text` is a std::string because one case holds a NUL byte, where a plain C string would end.
struct BadCsv {
  std::string text;
  const char* error;
};

TEST(CsvParse, BadTextFailsWithItsLine) {
  const BadCsv cases[] = {
      {"a,b\n1,2,3\n", "line 2: row has 3 fields, the first row 2"},
      {"a,b\n\"x\ny\",1\n1,2,3\n", "line 4: row has 3 fields"},
      {"a,b\n1,\"open\n", "line 2: quoted field not closed"},
      {"a,b\n\"x\"y,1\n", "line 2: text after the closing quote"},
      {"a,b\n\"x\"\r2\n", "line 2: text after the closing quote"},
      {std::string("a,b\n1,\0\n", 8), "line 2: NUL byte"},
  };
  for (const BadCsv& c : cases) {
    SCOPED_TRACE(c.error);
    char err[256] = "";
    CsvPtr t(K_csv_parse(c.text.data(), c.text.size(), ',', '"', K_CSV_HEADER, err, sizeof err));
    EXPECT_FALSE(t);
    EXPECT_EQ(std::string(err).substr(0, std::string(c.error).size()), c.error) << err;
  }
  // Refused dialects: delimiter equal to the quote, a line end character in either role, and a NUL
  // delimiter. A NUL quote is allowed and means no quoting.
  const char dialects[][2] = {{',', ','}, {'\n', '"'}, {',', '\r'}, {'\0', '"'}};
  for (const auto& d : dialects) {
    EXPECT_FALSE(CsvPtr(K_csv_parse("a", 1, d[0], d[1], 0, nullptr, 0)));
    EXPECT_FALSE(CsvPtr(K_csv_create(d[0], d[1])));
  }
}

TEST(CsvParse, WithoutNamesRowAndOtherDialects) {
  // Flags of 0 make the first line data. Lookup by name then finds nothing, even for "1", which is
  // the text of the first cell.
  CsvPtr t = parse("1;'a;b'\n2;'it''s'\n", 0, ';', '\'');
  ASSERT_TRUE(t);
  EXPECT_EQ(K_csv_get_numrows(t.get()), 2u);
  EXPECT_EQ(K_csv_get_header(t.get(), 0), nullptr);
  EXPECT_EQ(K_csv_get_cell(t.get(), "1", 0), nullptr);
  EXPECT_STREQ(K_csv_get_cellbynum(t.get(), 1, 0), "a;b");
  EXPECT_STREQ(K_csv_get_cellbynum(t.get(), 1, 1), "it's");

  CsvPtr raw = parse("a,b\n\"x\",y\n", K_CSV_HEADER, ',', 0);
  ASSERT_TRUE(raw);
  EXPECT_EQ(cell(raw.get(), "a", 0), "\"x\"");
}

TEST(CsvWrite, QuotesOnlyWhatNeedsIt) {
  CsvPtr t(K_csv_create(',', '"'));
  ASSERT_TRUE(t);
  // Adding returns the new index, starting at 0, or -1 when refused.
  ASSERT_EQ(K_csv_add_column(t.get(), "binrange"), 0);
  ASSERT_EQ(K_csv_add_column(t.get(), "card_name"), 1);
  ASSERT_EQ(K_csv_add_row(t.get()), 0);
  ASSERT_EQ(K_csv_add_row(t.get()), 1);
  EXPECT_TRUE(K_csv_set_cell(t.get(), 0, 0, "4:13-19:VISA"));
  EXPECT_TRUE(K_csv_set_cell_by_name(t.get(), "card_name", 0, "Visa, \"classic\""));
  EXPECT_TRUE(K_csv_set_cell(t.get(), 0, 1, "51-55:16:MC"));
  EXPECT_TRUE(K_csv_set_cell(t.get(), 1, 1, "two\nlines"));
  // Column 2 and row 2 are one past the end; setting a cell does not grow the table.
  EXPECT_FALSE(K_csv_set_cell(t.get(), 2, 0, "x"));
  EXPECT_FALSE(K_csv_set_cell(t.get(), 0, 2, "x"));
  EXPECT_FALSE(K_csv_set_cell_by_name(t.get(), "nope", 0, "x"));
  EXPECT_EQ(write(t.get(), "\r\n"),
            "binrange,card_name\r\n4:13-19:VISA,\"Visa, \"\"classic\"\"\"\r\n"
            "51-55:16:MC,\"two\nlines\"\r\n");
  EXPECT_EQ(write(t.get(), nullptr), write(t.get(), "\r\n"));
  // A lone CR is refused as a line end, in step with the parser, which reads it as cell text.
  EXPECT_EQ(K_csv_write(t.get(), "\r", nullptr), nullptr);

  // A column added late gives existing rows an empty cell.
  EXPECT_EQ(K_csv_add_column(t.get(), "extra"), 2);
  EXPECT_EQ(write(t.get()),
            "binrange,card_name,extra\n4:13-19:VISA,\"Visa, \"\"classic\"\"\",\n"
            "51-55:16:MC,\"two\nlines\",\n");
}

TEST(CsvWrite, WrittenTablesReadBackUnchanged) {
  // Each value would come back changed if quoting, line ends or outer blanks were handled loosely.
  const char* values[] = {"", "plain", "a,b", "\"", "\"\"", "x\r\ny", "\n", " lead", "trail "};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    // One column, where an empty cell must not turn into a blank line, and two columns.
    for (int cols = 1; cols <= 2; ++cols) {
      CsvPtr t(K_csv_create(',', '"'));
      for (int c = 0; c < cols; ++c) K_csv_add_column(t.get(), c ? "b" : "a");
      K_csv_add_row(t.get());
      ASSERT_TRUE(K_csv_set_cell(t.get(), 0, 0, v));
      std::string text = write(t.get());
      CsvPtr back = parse(text);
      ASSERT_TRUE(back) << text;
      ASSERT_EQ(K_csv_get_numrows(back.get()), 1u) << text;
      EXPECT_EQ(cell(back.get(), "a", 0), v) << text;
    }
  }
}

TEST(CsvWrite, LeadingByteOrderMarkInACellSurvives) {
  // The mark is inside quotes, so this parse keeps it. Written bare as the first bytes of the
  // output, it would be dropped on the next read.
  CsvPtr t = parse("\"\xEF\xBB\xBFx\",y\n", 0);
  ASSERT_TRUE(t);
  std::string text = write(t.get());
  CsvPtr back = parse(text, 0);
  ASSERT_TRUE(back) << text;
  EXPECT_STREQ(K_csv_get_cellbynum(back.get(), 0, 0), "\xEF\xBB\xBFx");
}

TEST(CsvWrite, WithoutQuoteCharacterRefusesWhatCannotBeWritten) {
  // Without a quote character a delimiter or line end in a cell could not be told from structure,
  // so it is refused when set. A double quote is then plain text.
  CsvPtr t(K_csv_create('|', 0));
  ASSERT_EQ(K_csv_add_column(t.get(), "a"), 0);
  EXPECT_EQ(K_csv_add_column(t.get(), "b|c"), -1);
  K_csv_add_row(t.get());
  EXPECT_FALSE(K_csv_set_cell(t.get(), 0, 0, "x|y"));
  EXPECT_FALSE(K_csv_set_cell(t.get(), 0, 0, "x\ny"));
  EXPECT_TRUE(K_csv_set_cell(t.get(), 0, 0, "x\"y"));
  EXPECT_EQ(write(t.get()), "a\nx\"y\n");
}

TEST(CsvJson, RowsBecomeObjectsOrArrays) {
  // Two columns are called "id"; the object keeps the first one's value, so "x" and "y" do not
  // appear.
  CsvPtr t = parse("id,name,id\n1,a,x\n2,\"b,c\",y\n");
  ASSERT_TRUE(t);
  K_json_node_t* j = K_csv_to_json(t.get());
  ASSERT_TRUE(j);
  char* text = K_json_write(j, 0, nullptr);
  EXPECT_STREQ(text, R"([{"id":"1","name":"a"},{"id":"2","name":"b,c"}])");
  std::free(text);
  K_json_node_destroy(j);

  // With no names to serve as keys, each row becomes an array.
  CsvPtr bare = parse("1,2\n3,4\n", 0);
  j = K_csv_to_json(bare.get());
  text = K_json_write(j, 0, nullptr);
  EXPECT_STREQ(text, R"([["1","2"],["3","4"]])");
  std::free(text);
  K_json_node_destroy(j);
}

}  // namespace
