/*
 * Tests a SQL connection pool through its C interface: result codes, connection strings, start and
 * read-only opening, statements, transactions, tracing and random ids. Tests on SqlPool take a
 * sqlite file in a temporary directory through create, start and first use by hand, while suites
 * derived from DriverTest run the same bodies for each driver in sqldrivers::all(), and
 * SqlPostgresql covers what is particular to that driver. A typical body opens a pool, makes a
 * table, runs statements with bound values and compares column0, the first column as text, with a
 * list. PoolPtr owns each pool, so whatever a pool still uses, such as a trace log, has to outlive
 * it or be detached first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kbase/handles.hpp"
#include "kbase/sql.h"
#include "sql_testing.h"

namespace {

using sqldrivers::Driver;
using sqltest::column0;
using sqltest::DriverTest;
using sqltest::exec;
using sqltest::open_pool;
using sqltest::PoolPtr;
using sqltest::TempDir;

using TablePtr = k::SqlTablePtr;

struct CodeCase {
  int code;
  const char* name;
  const char* text;
};

// The codes stand here as plain numbers, so a constant that is renumbered fails the test instead
// of moving along with it. Both 0 and 700 read as success, and a code without an entry, such as -1
// or 999, gets the UNKNOWN texts.
TEST(SqlResult, CodesReadAsTheTableGivesThem) {
  const CodeCase cases[] = {
      {700, "SUCCESS", "Success"},
      {0, "SUCCESS", "Success"},
      {701, "SUCCESS_NOCHANGE", "Success without change"},
      {702, "FAILURE", "Generic failure"},
      {410, "DUPLICATE", "Duplicate key"},
      {409, "BUSY", "Database busy or locked"},
      {505, "CORRUPT", "Database corrupt"},
      {-1, "UNKNOWN", "Unknown SQL result"},
      {999, "UNKNOWN", "Unknown SQL result"},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(K_sql_result_name(c.code), c.name);
    EXPECT_STREQ(K_sql_result_to_str(c.code), c.text);
  }
  for (int code : {0, 700, 701}) EXPECT_TRUE(K_sql_result_is_success(code)) << code;
  // 404 and 1 are not in the table above; like the listed failures they must not pass for success,
  // so a test for "not negative" or "not zero" would be wrong.
  for (int code : {702, 410, 409, 404, 1}) EXPECT_FALSE(K_sql_result_is_success(code)) << code;
}

// Gives each test a sqlite path in its own temporary directory and one slot for a pool. The file
// does not exist until a pool opens it, which several tests check. pool_ is declared after dir_,
// so the pool is destroyed before the directory object.
class SqlPool : public testing::Test {
 protected:
  std::string db() const { return dir_.file("test.db"); }
  std::string conn(const std::string& extra = "") const { return "path=" + db() + extra; }

  // Creates a pool without starting it; returns the code and leaves the pool in pool_.
  int create(const char* type, const std::string& conn_str, size_t conns = 2,
             bool read_only = false) {
    // Starts as an address that is no pool, so a failing create that left the pointer alone would
    // show up as a non-null pool_ in the caller's check.
    K_sql_connpool_t* p = reinterpret_cast<K_sql_connpool_t*>(this);  // must be nulled
    // Emptied so that a message found after the call comes from this call and not from an earlier
    // row of a table.
    err_[0] = '\0';
    // The two null arguments are the user name and the password, which travel beside the
    // connection string and are not part of it.
    int rc = K_sql_connpool_create(&p, type, conn_str.c_str(), nullptr, nullptr, conns, 0,
                                   read_only, err_, sizeof err_);
    // Ends the pool of an earlier call. After a failed create p is null, so pool_ becomes empty
    // and nothing of the last success remains.
    pool_.reset(p);
    return rc;
  }

  TempDir dir_;
  PoolPtr pool_;
  char err_[256];
};

// One call of create() and the code it should give; the read-only flag keeps its default.
struct ConnCase {
  const char* type;
  std::string conn_str;
  size_t conns;
  int code;
};

// The accepted rows show the leniency of the parser: driver names, keys and yes/no values ignore
// case, blanks around keys and values are dropped, and empty parts between semicolons are skipped.
// The refused rows show its limits: path is required, may not be empty or given twice, and unknown
// keys or values are errors. "mysql" is an unknown driver, but "postgresql" is a known one that
// has no path key, hence the different codes.
TEST_F(SqlPool, CreateChecksTypeConnectionStringAndSize) {
  const std::string p = "path=" + db();
  const ConnCase cases[] = {
      {"sqlite", p, 2, K_SQL_SUCCESS},
      {"SQLite", p + ";integrity_check=yes", 2, K_SQL_SUCCESS},
      {"sqlite", " path = " + db() + " ; Integrity_Check = NO ;; ", 1, K_SQL_SUCCESS},
      {"sqlite", p + ";busy_timeout=0", 1, K_SQL_SUCCESS},
      {"sqlite", "", 2, K_SQL_BADCONNSTR},
      {"sqlite", "path=", 2, K_SQL_BADCONNSTR},
      {"sqlite", "integrity_check=yes", 2, K_SQL_BADCONNSTR},
      {"sqlite", db(), 2, K_SQL_BADCONNSTR},
      {"sqlite", "=x;" + p, 2, K_SQL_BADCONNSTR},
      {"sqlite", p + ";path=/elsewhere", 2, K_SQL_BADCONNSTR},
      {"sqlite", p + ";integrity_check=maybe", 2, K_SQL_BADCONNSTR},
      {"sqlite", p + ";colour=red", 2, K_SQL_BADCONNSTR},
      {"sqlite", p + ";busy_timeout=-5", 2, K_SQL_BADCONNSTR},
      {"sqlite", p + ";busy_timeout=10ms", 2, K_SQL_BADCONNSTR},
      {"mysql", p, 2, K_SQL_BADDRIVER},
      {"postgresql", p, 2, K_SQL_BADCONNSTR},
      {"", p, 2, K_SQL_BADDRIVER},
      {"sqlite", p, 0, K_SQL_INVALID_USE},
  };
  for (const ConnCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " / " + c.conn_str);
    EXPECT_EQ(create(c.type, c.conn_str, c.conns), c.code) << err_;
    // A pool comes back exactly when the code is success, so callers may rely on either sign.
    EXPECT_EQ(pool_ != nullptr, c.code == K_SQL_SUCCESS);
    // Every refusal has to explain itself, the wrong driver and the pool size of 0 included.
    if (c.code != K_SQL_SUCCESS) {
      EXPECT_NE(err_[0], '\0');
    }
  }
  // Checking a connection string opens nothing.
  EXPECT_FALSE(std::filesystem::exists(db()));
}

struct PgConnCase {
  const char* conn_str;
  int code;
};

// Checked at create, before any server is asked.
TEST_F(SqlPool, PostgresqlConnectionStringTakesItsKeysAndNoPassword) {
  // Hosts and ports are lists that go together: two hosts take two ports, but three hosts with two
  // ports, or two ports with no host list, are refused. Ports 0 and 65536 lie just outside the
  // range 1 to 65535. In "schema=s1;DROP" the semicolon ends the value, which leaves DROP as a
  // part without a key. Credentials are not keys at all, as create takes them as arguments.
  const PgConnCase cases[] = {
      {"host=/run/pg;port=5432;dbname=h;schema=s1", K_SQL_SUCCESS},
      {"host=db1.example,db2.example;port=5432,5433;dbname=h;sslmode=verify-ca;"
       "sslrootcert=/etc/ca.pem;connect_timeout=5;application_name=halvani",
       K_SQL_SUCCESS},
      {"Host=127.0.0.1,127.0.0.2;Port=6000", K_SQL_SUCCESS},
      {"", K_SQL_SUCCESS},
      {"host=a,b,c;port=1,2", K_SQL_BADCONNSTR},
      {"port=1,2", K_SQL_BADCONNSTR},
      {"host=a,,b", K_SQL_BADCONNSTR},
      {"port=0", K_SQL_BADCONNSTR},
      {"port=65536", K_SQL_BADCONNSTR},
      {"port=54x", K_SQL_BADCONNSTR},
      {"schema=s1;DROP", K_SQL_BADCONNSTR},
      {"schema=\"s1\"", K_SQL_BADCONNSTR},
      {"sslmode=maybe", K_SQL_BADCONNSTR},
      {"connect_timeout=-1", K_SQL_BADCONNSTR},
      {"password=secret", K_SQL_BADCONNSTR},
      {"user=halvani", K_SQL_BADCONNSTR},
      {"path=/tmp/x.db", K_SQL_BADCONNSTR},
  };
  for (const PgConnCase& c : cases) {
    SCOPED_TRACE(c.conn_str);
    EXPECT_EQ(create("postgresql", c.conn_str), c.code) << err_;
    if (c.code != K_SQL_SUCCESS) {
      EXPECT_NE(err_[0], '\0');
      // A refused password may not be echoed in the message, which may well end up in a log.
      EXPECT_EQ(std::strstr(err_, "secret"), nullptr) << err_;
    }
  }
  // Besides the code, the message has to point to the setting where the password belongs. The
  // driver name in mixed case is accepted here too, since the complaint is about the string.
  ASSERT_EQ(create("PostgreSQL", "password=secret"), K_SQL_BADCONNSTR);
  EXPECT_NE(std::strstr(err_, "use db.password"), nullptr) << err_;
}

// Follows a database through its first creation, with the integrity check on an empty file, and
// through a second opening of the same file.
TEST_F(SqlPool, StartCreatesTheFileAndChecksIt) {
  PoolPtr pool = open_pool(conn(";integrity_check=yes"));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(std::filesystem::exists(db()));
  EXPECT_EQ(exec(pool.get(), "CREATE TABLE t (a INT)"), K_SQL_SUCCESS);
  // The pool is expected to switch sqlite to its write-ahead log, in which readers do not block
  // the writer.
  EXPECT_EQ(column0(pool.get(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The first pool closes before the next one opens, so the INSERT below works only if the table
  // was really stored.
  pool.reset();
  // Reopened, the data is there.
  pool = open_pool(conn(";integrity_check=yes"));
  ASSERT_TRUE(pool);
  EXPECT_EQ(exec(pool.get(), "INSERT INTO t VALUES (1)"), K_SQL_SUCCESS);
}

// Create succeeds although the path cannot work, because it only parses; start is the first step
// to touch the file. The message has to contain the path, or an operator could not tell what to
// correct.
TEST_F(SqlPool, StartFailsWhenTheDirectoryIsMissing) {
  ASSERT_EQ(create("sqlite", "path=" + dir_.file("no/such/dir/x.db")), K_SQL_SUCCESS);
  EXPECT_EQ(K_sql_connpool_start(pool_.get(), err_, sizeof err_), K_SQL_CONNFAIL);
  EXPECT_NE(std::strstr(err_, "no/such/dir/x.db"), nullptr) << err_;
}

// A writable pool makes a missing file, a read-only one has to fail and leave the disk as it was.
// Once a writable pool has made the file, a read-only pool opens it even with the integrity check
// on.
TEST_F(SqlPool, ReadOnlyPoolNeedsAnExistingFile) {
  ASSERT_EQ(create("sqlite", conn(), 2, true), K_SQL_SUCCESS);
  EXPECT_EQ(K_sql_connpool_start(pool_.get(), err_, sizeof err_), K_SQL_CONNFAIL) << err_;
  EXPECT_FALSE(std::filesystem::exists(db()));

  // This pool stays open until the test ends, so the read-only pool below opens a database that is
  // in use.
  PoolPtr rw = open_pool(conn());
  ASSERT_TRUE(rw);
  ASSERT_EQ(exec(rw.get(), "CREATE TABLE t (a INT)"), K_SQL_SUCCESS);
  ASSERT_EQ(exec(rw.get(), "INSERT INTO t VALUES (1)"), K_SQL_SUCCESS);

  PoolPtr ro = open_pool(conn(";integrity_check=yes"), 2, true);
  ASSERT_TRUE(ro);
  EXPECT_EQ(column0(ro.get(), "SELECT a FROM t"), std::vector<std::string>{"1"});
}

class SqlReadOnly : public DriverTest {};

// Each kind of write has to give the same K_SQL_READONLY on every driver, whether it runs as a
// single statement or inside a transaction. The data is prepared through a second, writable pool
// on the same database, which also serves to look at the result.
TEST_P(SqlReadOnly, ReadOnlyPoolReadsAndRefusesEveryWrite) {
  PoolPtr rw = open_pool(db_);
  ASSERT_TRUE(rw);
  ASSERT_EQ(exec(rw.get(), "CREATE TABLE t (a INT)"), K_SQL_SUCCESS);
  ASSERT_EQ(exec(rw.get(), "INSERT INTO t VALUES (1)"), K_SQL_SUCCESS);

  PoolPtr ro = open_pool(db_, 2, true);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(K_sql_connpool_is_read_only(ro.get()));
  EXPECT_EQ(column0(ro.get(), "SELECT a FROM t"), std::vector<std::string>{"1"});
  const char* writes[] = {"INSERT INTO t VALUES (2)", "UPDATE t SET a = 3", "DELETE FROM t",
                          "CREATE TABLE u (b INT)"};
  for (const char* sql : writes) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(exec(ro.get(), sql), K_SQL_READONLY);
  }
  // Captures nothing, so it converts to the plain function pointer the C interface takes. It hands
  // the code of the statement on unchanged, and that code is expected from the transaction as
  // well.
  auto insert_job = [](K_sql_trans_t* t, void*, char* errbuf, size_t errlen) -> int {
    return K_sql_exec(t, "INSERT INTO t VALUES (4)", nullptr, 0, nullptr, errbuf, errlen);
  };
  char err[256];
  EXPECT_EQ(K_sql_trans_process(ro.get(), insert_job, nullptr, 5, err, sizeof err), K_SQL_READONLY);
  // Read through the writable pool: the row still being "1" shows that neither the UPDATE, the
  // DELETE nor the two INSERTs left a trace.
  EXPECT_EQ(column0(rw.get(), "SELECT a FROM t"), std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(All, SqlReadOnly, testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

// Writes a database with a table big enough for a page of its own, then closes it.
void write_database(const std::string& conn_str) {
  // The pool closes when this function returns, and sqlite then folds its write-ahead log into the
  // main file. With a log left over, damage done to the main file could be hidden behind newer
  // pages in the log.
  PoolPtr pool = open_pool(conn_str);
  ASSERT_TRUE(pool);
  ASSERT_EQ(exec(pool.get(), "CREATE TABLE t (a INT, b TEXT)"), K_SQL_SUCCESS);
  // 50 rows of 100 bytes make 5000 bytes of text, more than one page of 4096 bytes can hold. The
  // temporary string lives until the whole assertion has been evaluated, so the pointer given to
  // K_sql_text is valid while the statement runs.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(exec(pool.get(), "INSERT INTO t VALUES (?, ?)",
                   {K_sql_int64(i), K_sql_text(std::string(100, 'x').c_str())}),
              K_SQL_SUCCESS);
}

// Replaces n bytes from `offset` on and leaves the rest of the file alone. It returns void because
// the ASSERT macros leave a function without a value; callers wrap it in ASSERT_NO_FATAL_FAILURE,
// as such a failure ends only this function and not the test.
void overwrite(const std::string& file, long offset, size_t n) {
  // Opening for input as well as output keeps the contents; output alone would cut the file to
  // nothing. This mode does not create a missing file, which the next line would report.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  f.seekp(offset);
  std::string garbage(n, '\xa5');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// With pages of 4096 bytes, offset 4096 and length 4096 cover bytes 4096 to 8191, which is page 2
// exactly. No pool is open while the file is changed.
TEST_F(SqlPool, IntegrityCheckRefusesADamagedTable) {
  ASSERT_NO_FATAL_FAILURE(write_database(conn()));
  // Page 2 is the table's root page: the header (page 1) stays sound.
  ASSERT_NO_FATAL_FAILURE(overwrite(db(), 4096, 4096));

  // Create does not look at the file, so the damage can only be reported by start.
  ASSERT_EQ(create("sqlite", conn(";integrity_check=yes")), K_SQL_SUCCESS);
  EXPECT_EQ(K_sql_connpool_start(pool_.get(), err_, sizeof err_), K_SQL_CORRUPT);
  EXPECT_NE(std::strstr(err_, "integrity check failed"), nullptr) << err_;
  // Without the check the damaged file opens: the check is what found it.
  ASSERT_EQ(create("sqlite", conn(";integrity_check=no")), K_SQL_SUCCESS);
  EXPECT_EQ(K_sql_connpool_start(pool_.get(), err_, sizeof err_), K_SQL_SUCCESS) << err_;
}

// A file that exists but is not a database gives K_SQL_CORRUPT, unlike a missing one, which gives
// K_SQL_CONNFAIL. The connection string asks for no integrity check, so this has to be noticed
// without one.
TEST_F(SqlPool, AFileOfGarbageIsNoDatabase) {
  {
    // The block ends the stream before a pool reads the file; without it the bytes could still sit
    // in the buffer.
    std::ofstream f(db(), std::ios::binary);
    f << std::string(8192, 'G');
  }
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    ASSERT_EQ(create("sqlite", conn(), 1, read_only), K_SQL_SUCCESS);
    EXPECT_EQ(K_sql_connpool_start(pool_.get(), err_, sizeof err_), K_SQL_CORRUPT);
  }
}

// Start is optional: a pool that was only created opens its connection when the first statement
// asks for one. Start brings a failure to light early, at a moment of the caller's choosing.
TEST_F(SqlPool, PoolFirstUseOpensWithoutStart) {
  ASSERT_EQ(create("sqlite", conn()), K_SQL_SUCCESS);
  EXPECT_EQ(exec(pool_.get(), "CREATE TABLE t (a INT)"), K_SQL_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(db()));
}

// Runs each test on a fresh table t for each driver. The primary key, the nullable columns and the
// blob let the tests provoke duplicates, constraint errors, NULLs and binary values without tables
// of their own.
class SqlStatements : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // A skip in the base class ends only the base SetUp, so it has to be asked for here; otherwise
    // a pool would be opened for a driver that cannot run.
    if (IsSkipped()) return;
    pool_ = open_pool(db_);
    ASSERT_TRUE(pool_);
    // The drivers name their binary column type differently, so that one word comes from db_.
    ASSERT_EQ(exec(pool_.get(),
                   std::string("CREATE TABLE t (id INT PRIMARY KEY NOT NULL, name TEXT, n BIGINT,"
                               " b ") +
                       db_.blob_type() + ")"),
              K_SQL_SUCCESS);
  }
  // Inserts one row and returns the code rather than asserting it, because some tests expect a
  // failure. Columns left out are bound as NULL, which goes through the same statement text as any
  // other value.
  int insert(int64_t id, K_sql_value_t name, K_sql_value_t n = K_sql_null(),
             K_sql_value_t b = K_sql_null()) {
    return exec(pool_.get(), "INSERT INTO t (id, name, n, b) VALUES (?, ?, ?, ?)",
                {K_sql_int64(id), name, n, b});
  }

  PoolPtr pool_;
  char err_[256] = "";
};

// Clients send bytes that are not UTF-8 (Latin-1 from the tester), and cached commands are long.
TEST_P(SqlStatements, BoundTextIsStoredVerbatimWhateverItHolds) {
  std::string long_text(70000, 'x');
  // Puts a byte from 0x80 to 0xff in every seventh place: i = 7 gives 0x87, and i = 133 gives 0x85
  // since 133 % 128 is 5. The byte is never 0, which the PostgreSQL driver would refuse.
  for (size_t i = 0; i < long_text.size(); i += 7) long_text[i] = char(0x80 + i % 128);
  // A mixture of SQL quoting, LIKE wildcards, parameter marks of both styles, the empty string,
  // valid UTF-8 and a lone Latin-1 byte. The texts have to differ from one another, as each is
  // later looked up by its value and must find one row.
  const std::string texts[] = {
      "it's",        "\"quoted\"", "'); DROP TABLE t; --", "50% off", "a_b",
      "back\\slash", "",           "\xc3\xa9t\xc3\xa9",     "caf\xe9", "?", "$1",
      long_text,
  };
  int64_t id = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // Passed with an explicit length, so neither side has to look for an end of the text.
    ASSERT_EQ(insert(++id, K_sql_text_len(text.data(), text.size())), K_SQL_SUCCESS);
    EXPECT_EQ(column0(pool_.get(), "SELECT name FROM t WHERE id = ?", {K_sql_int64(id)}),
              std::vector<std::string>{text});
    // The same bytes as a search value: a text changed in the same way on storing and on reading
    // would pass the check above but could not hide here if comparing treated it differently.
    EXPECT_EQ(column0(pool_.get(), "SELECT id FROM t WHERE name = ?",
                      {K_sql_text_len(text.data(), text.size())}),
              std::vector<std::string>{std::to_string(id)});
  }
  // One row for each text: the one that spells DROP TABLE was stored as data, and nothing was
  // added or lost.
  EXPECT_EQ(column0(pool_.get(), "SELECT count(*) FROM t"),
            std::vector<std::string>{std::to_string(id)});
  // A NUL: sqlite keeps it; libpq takes values as C strings, so that driver refuses it rather
  // than store a shortened text.
  const std::string nul("nul\0inside", 10);
  // The length of 10 counts three letters, the NUL and six more letters. Without it the
  // std::string itself would end at the NUL and neither branch would test anything.
  if (sqlite()) {
    ASSERT_EQ(insert(++id, K_sql_text_len(nul.data(), nul.size())), K_SQL_SUCCESS);
    EXPECT_EQ(column0(pool_.get(), "SELECT name FROM t WHERE id = ?", {K_sql_int64(id)}),
              std::vector<std::string>{nul});
  } else {
    EXPECT_EQ(insert(++id, K_sql_text_len(nul.data(), nul.size())), K_SQL_INVALID_USE);
  }
}

// Byte order puts A (0x41) and B (0x42) before _ (0x5f), then a (0x61), b (0x62) and the lone byte
// 0xe9. A language-aware collation would put a and A side by side, so the drivers would disagree
// on the order of the same rows.
TEST_P(SqlStatements, TextSortsByItsBytes) {
  // Made with the table builder instead of plain SQL, so the order checked below is that of a text
  // column as the builder declares it.
  TablePtr t(K_sql_table_create("names"));
  K_sql_table_add_column(t.get(), "name", K_SQL_COL_TEXT, 32, 0);
  ASSERT_EQ(K_sql_table_exec_pool(t.get(), pool_.get(), err_, sizeof err_), K_SQL_SUCCESS) << err_;
  for (const char* n : {"a", "B", "\xe9", "_", "A", "b"})
    ASSERT_EQ(exec(pool_.get(), "INSERT INTO names VALUES (?)", {K_sql_text(n)}), K_SQL_SUCCESS);
  EXPECT_EQ(column0(pool_.get(), "SELECT name FROM names ORDER BY name"),
            (std::vector<std::string>{"A", "B", "_", "a", "b", "\xe9"}));
}

// User input used as a prefix must match itself only. The names are near misses of one another: an
// unescaped "50%_" followed by "%" would also find "500 off" and "50%xoff".
TEST_P(SqlStatements, LikeEscapingMatchesPercentAndUnderscoreLiterally) {
  const char* names[] = {"50%_off", "500 off", "50%xoff", "a\\b", "axb"};
  int64_t id = 0;
  for (const char* n : names) ASSERT_EQ(insert(++id, K_sql_text(n)), K_SQL_SUCCESS);
  struct LikeCase {
    const char* value;
    std::vector<std::string> matches;
  };
  // The third row needs the escape character itself to be escaped, or "a\" would swallow the
  // wildcard that follows it. In the last row an unescaped "_" would stand for any character and
  // match every name.
  const LikeCase cases[] = {
      {"50%_", {"50%_off"}},
      {"50%", {"50%_off", "50%xoff"}},
      {"a\\", {"a\\b"}},
      {"_", {}},
  };
  for (const LikeCase& c : cases) {
    SCOPED_TRACE(c.value);
    char* escaped = K_sql_like_escape(c.value);
    ASSERT_NE(escaped, nullptr);
    // The closing wildcard is added after escaping, so it keeps its meaning and makes this a
    // prefix search.
    std::string pattern = std::string(escaped) + "%";
    // The escaped text belongs to the caller and comes from the C allocator, so it is released
    // with free and not with delete.
    std::free(escaped);
    EXPECT_EQ(column0(pool_.get(), "SELECT name FROM t WHERE name LIKE ? ESCAPE '\\' ORDER BY id",
                      {K_sql_text(pattern.c_str())}),
              c.matches);
  }
  EXPECT_EQ(K_sql_like_escape(nullptr), nullptr);
}

// Reads each kind of value back through one statement, row by row, by index and by name. It also
// fixes what a getter does without a row, with NULL and with a column that is not there.
TEST_P(SqlStatements, ValuesRoundTripByIndexAndName) {
  // Zero bytes at both ends show that the length is used and not a terminator.
  const uint8_t blob[] = {0, 1, 0xff, 0};
  const int64_t big = std::numeric_limits<int64_t>::min();
  ASSERT_EQ(insert(1, K_sql_text("x"), K_sql_int64(big), K_sql_blob(blob, sizeof blob)),
            K_SQL_SUCCESS);
  // A null pointer with length 0 means an empty blob, as opposed to K_sql_null(); the second row
  // has both to compare.
  ASSERT_EQ(insert(2, K_sql_null(), K_sql_null(), K_sql_blob(nullptr, 0)), K_SQL_SUCCESS);

  K_sql_stmt_t* st = nullptr;
  ASSERT_EQ(K_sql_stmt_create_pool(pool_.get(), "SELECT id, name AS Label, n, b FROM t ORDER BY id",
                                   &st, err_, sizeof err_),
            K_SQL_SUCCESS)
      << err_;
  EXPECT_EQ(K_sql_stmt_column_count(st), 4u);
  // Names are looked up without regard to case. PostgreSQL folds an unquoted alias to "label"
  // while sqlite keeps "Label", so an exact match would make callers depend on the driver.
  EXPECT_EQ(K_sql_stmt_column_index(st, "label"), 1);
  EXPECT_EQ(K_sql_stmt_column_index(st, "missing"), -1);

  // Before the first fetch there is no row to read.
  int64_t v = 7;
  // v was preset to 7, so reading 0 afterwards proves that a failed read stores 0 and does not
  // leave the old value.
  EXPECT_FALSE(K_sql_stmt_get_int64(st, 0, &v));
  EXPECT_EQ(v, 0);

  ASSERT_EQ(K_sql_stmt_fetch(st, err_, sizeof err_), K_SQL_SUCCESS);
  EXPECT_TRUE(K_sql_stmt_get_int64_by_name(st, "N", &v));
  EXPECT_EQ(v, big);
  size_t len = 0;
  EXPECT_STREQ(K_sql_stmt_get_text_by_name(st, "LABEL", &len), "x");
  const void* b = K_sql_stmt_get_blob(st, 3, &len);
  // Asserted and not just expected, because the comparison below reads that many bytes.
  ASSERT_EQ(len, sizeof blob);
  EXPECT_EQ(std::memcmp(b, blob, sizeof blob), 0);
  // An index past the four columns gives null, the same answer as an unknown name.
  EXPECT_EQ(K_sql_stmt_get_text(st, 9, &len), nullptr);
  EXPECT_EQ(K_sql_stmt_get_text_by_name(st, "missing", &len), nullptr);

  ASSERT_EQ(K_sql_stmt_fetch(st, err_, sizeof err_), K_SQL_SUCCESS);
  EXPECT_TRUE(K_sql_stmt_is_null(st, 1));
  EXPECT_EQ(K_sql_stmt_get_text(st, 1, &len), nullptr);
  // NULL is not read as a number: the call returns false, which sets it apart from a stored 0.
  EXPECT_FALSE(K_sql_stmt_get_int64(st, 2, &v));
  // An empty blob is a value, not NULL.
  EXPECT_FALSE(K_sql_stmt_is_null(st, 3));
  EXPECT_NE(K_sql_stmt_get_blob(st, 3, &len), nullptr);
  EXPECT_EQ(len, 0u);

  EXPECT_EQ(K_sql_stmt_fetch(st, err_, sizeof err_), K_SQL_NOROWS);
  // A finished run stays finished; a reset runs it again.
  EXPECT_EQ(K_sql_stmt_fetch(st, err_, sizeof err_), K_SQL_NOROWS);
  K_sql_stmt_reset(st);
  EXPECT_EQ(K_sql_stmt_fetch(st, err_, sizeof err_), K_SQL_SUCCESS);
  EXPECT_TRUE(K_sql_stmt_get_int64(st, 0, &v));
  EXPECT_EQ(v, 1);
  K_sql_stmt_destroy(st);
}

// A text is read as an integer only if all of it is a decimal number within int64. Leading blanks,
// trailing letters, fractions and the empty string are refused, and so is 9223372036854775808, one
// more than the largest value.
TEST_P(SqlStatements, IntegersReadFromTextOnlyWhenExact) {
  struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
  };
  const IntCase cases[] = {
      {"123", true, 123}, {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"12a", false, 0},  {"", false, 0},
      {" 1", false, 0},   {"9223372036854775808", false, 0},
      {"1.5", false, 0},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    K_sql_stmt_t* st = nullptr;
    ASSERT_EQ(K_sql_stmt_create_pool(pool_.get(), "SELECT ?", &st, err_, sizeof err_),
              K_SQL_SUCCESS);
    ASSERT_EQ(K_sql_stmt_bind_text(st, 0, c.text, std::strlen(c.text)), K_SQL_SUCCESS);
    ASSERT_EQ(K_sql_stmt_fetch(st, err_, sizeof err_), K_SQL_SUCCESS);
    // Preset to -1, so the expected 0 in the refused rows must have been written by the getter.
    int64_t v = -1;
    EXPECT_EQ(K_sql_stmt_get_int64(st, 0, &v), c.ok);
    EXPECT_EQ(v, c.value);
    K_sql_stmt_destroy(st);
  }
}

// Separates a write that matched no row, which gives K_SQL_SUCCESS_NOCHANGE, from statements that
// do not change rows by nature: an empty SELECT and a CREATE TABLE give plain success with a count
// of 0.
TEST_P(SqlStatements, ExecuteTellsWhetherRowsChanged) {
  ASSERT_EQ(insert(1, K_sql_text("a")), K_SQL_SUCCESS);
  ASSERT_EQ(insert(2, K_sql_text("b")), K_SQL_SUCCESS);
  struct ChangeCase {
    const char* sql;
    int code;
    uint64_t changes;
  };
  // The order matters: the rows with a count of 2 need both inserted rows still present, so the
  // DELETE of everything comes last.
  const ChangeCase cases[] = {
      {"UPDATE t SET name = 'c' WHERE id = 1", K_SQL_SUCCESS, 1},
      {"UPDATE t SET name = 'c' WHERE id = 99", K_SQL_SUCCESS_NOCHANGE, 0},
      {"DELETE FROM t WHERE id = 99", K_SQL_SUCCESS_NOCHANGE, 0},
      {"INSERT INTO t (id) SELECT 5 WHERE 1 = 0", K_SQL_SUCCESS_NOCHANGE, 0},
      {"SELECT * FROM t WHERE id = 99", K_SQL_SUCCESS, 0},
      {"CREATE TABLE u (a INT)", K_SQL_SUCCESS, 0},
      {"UPDATE t SET n = 1", K_SQL_SUCCESS, 2},
      {"DELETE FROM t", K_SQL_SUCCESS, 2},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.sql);
    // A value no row expects, so a count that was not written is noticed.
    uint64_t changes = 99;
    EXPECT_EQ(K_sql_connpool_exec(pool_.get(), c.sql, nullptr, 0, &changes, err_, sizeof err_),
              c.code)
        << err_;
    EXPECT_EQ(changes, c.changes);
  }
}

// Tells wrong SQL from wrong use and from wrong data. Unparsable, empty or doubled statements and
// missing tables are K_SQL_BADQUERY; a number of values that differs from the number of marks, or
// a null text with length 3, is K_SQL_INVALID_USE; a NULL for the key column is K_SQL_CONSTRAINT.
TEST_P(SqlStatements, BadStatementsAndBindingsFailClearly) {
  struct BadCase {
    const char* sql;
    std::vector<K_sql_value_t> args;
    int code;
  };
  const BadCase cases[] = {
      {"SELEC 1", {}, K_SQL_BADQUERY},
      {"", {}, K_SQL_BADQUERY},
      {"SELECT * FROM missing", {}, K_SQL_BADQUERY},
      {"DELETE FROM t; DROP TABLE t", {}, K_SQL_BADQUERY},
      {"SELECT ?", {}, K_SQL_INVALID_USE},
      {"SELECT 1", {K_sql_int64(1)}, K_SQL_INVALID_USE},
      {"INSERT INTO t (id) VALUES (?)", {K_sql_null()}, K_SQL_CONSTRAINT},
      {"INSERT INTO t (id) VALUES (?)", {K_sql_text_len(nullptr, 3)}, K_SQL_INVALID_USE},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.sql);
    err_[0] = '\0';
    uint64_t changes = 0;
    EXPECT_EQ(K_sql_connpool_exec(pool_.get(), c.sql, c.args.data(), c.args.size(), &changes, err_,
                                  sizeof err_),
              c.code);
    EXPECT_NE(err_[0], '\0');
  }
  // The table survived the second statement that was refused.
  EXPECT_EQ(column0(pool_.get(), "SELECT count(*) FROM t"), std::vector<std::string>{"0"});

  K_sql_stmt_t* st = nullptr;
  ASSERT_EQ(K_sql_stmt_create_pool(pool_.get(), "SELECT ?, ?", &st, err_, sizeof err_),
            K_SQL_SUCCESS);
  EXPECT_EQ(K_sql_stmt_param_count(st), 2u);
  // Parameters count from 0, so a statement with two marks takes 0 and 1, and 2 is the first index
  // out of range.
  EXPECT_EQ(K_sql_stmt_bind_int64(st, 2, 1), K_SQL_INVALID_USE);
  K_sql_stmt_destroy(st);
  // st still holds the pointer just destroyed, so the null found afterwards shows that a failed
  // create clears its output.
  EXPECT_EQ(K_sql_stmt_create_pool(nullptr, "SELECT 1", &st, err_, sizeof err_), K_SQL_INVALID_USE);
  EXPECT_EQ(st, nullptr);
}

// A repeated key is kept apart from other constraint errors, so a caller can react to "already
// there". The first row has to stay as it was.
TEST_P(SqlStatements, DuplicateKeyHasItsOwnCode) {
  ASSERT_EQ(insert(1, K_sql_text("a")), K_SQL_SUCCESS);
  EXPECT_EQ(insert(1, K_sql_text("b")), K_SQL_DUPLICATE);
  EXPECT_EQ(column0(pool_.get(), "SELECT name FROM t"), std::vector<std::string>{"a"});
}

// Only the mark between the two || and the one after "id =" count. The rest sit in a string, a
// block comment, a line comment and a string with a doubled quote, which does not end it. The
// newline after "-- ?" ends the line comment; without it the WHERE clause would be part of it. The
// result is "?" + "-" + "x".
TEST_P(SqlStatements, MarksInQuotesAndCommentsAreNoParameters) {
  const char* sql =
      "SELECT '?' || ? || \"name\" /* ? */ FROM t -- ?\n WHERE id = ? AND name <> 'it''s ?'";
  ASSERT_EQ(insert(1, K_sql_text("x")), K_SQL_SUCCESS);
  K_sql_stmt_t* st = nullptr;
  ASSERT_EQ(K_sql_stmt_create_pool(pool_.get(), sql, &st, err_, sizeof err_), K_SQL_SUCCESS)
      << err_;
  EXPECT_EQ(K_sql_stmt_param_count(st), 2u);
  K_sql_stmt_destroy(st);
  EXPECT_EQ(column0(pool_.get(), sql, {K_sql_text("-"), K_sql_int64(1)}),
            std::vector<std::string>{"?-x"});
}

// A job reads a query's rows while it runs other statements on the same connection.
TEST_P(SqlStatements, RowsOfAStatementOutlastOthersRunMeanwhile) {
  for (int64_t id : {1, 2, 3}) ASSERT_EQ(insert(id, K_sql_text("r")), K_SQL_SUCCESS);
  // Collects the ids that the outer query yields. run is static because the transaction takes a
  // plain function, and it gets the object back through `arg`.
  struct Job {
    std::vector<int64_t> seen;
    static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
      auto* self = static_cast<Job*>(arg);
      K_sql_stmt_t* st = nullptr;
      int rc = K_sql_stmt_create(t, "SELECT id FROM t ORDER BY id", &st, errbuf, errlen);
      if (rc != K_SQL_SUCCESS) return rc;
      while ((rc = K_sql_stmt_fetch(st, errbuf, errlen)) == K_SQL_SUCCESS) {
        int64_t id = 0;
        K_sql_stmt_get_int64(st, 0, &id);
        self->seen.push_back(id);
        K_sql_value_t v[] = {K_sql_int64(id), K_sql_int64(id)};
        // One statement that works and one that fails, between two rows.
        K_sql_exec(t, "UPDATE t SET n = ? WHERE id = ?", v, 2, nullptr, errbuf, errlen);
        // Fails, as the id is already in the table. PostgreSQL normally refuses everything in a
        // transaction after an error, so the next UPDATE and the commit work only if the driver
        // confines the failure to this one statement.
        K_sql_exec(t, "INSERT INTO t (id) VALUES (?)", v, 1, nullptr, errbuf, errlen);
      }
      K_sql_stmt_destroy(st);
      // Running out of rows is the normal end of the loop, so it becomes success and the
      // transaction commits; other codes are passed on.
      return rc == K_SQL_NOROWS ? K_SQL_SUCCESS : rc;
    }
  } job;
  EXPECT_EQ(K_sql_trans_process(pool_.get(), Job::run, &job, 1, err_, sizeof err_), K_SQL_SUCCESS)
      << err_;
  EXPECT_EQ(job.seen, (std::vector<int64_t>{1, 2, 3}));
  // Each n equals its id, so all three UPDATEs were kept in spite of the failed INSERT that
  // followed each.
  EXPECT_EQ(column0(pool_.get(), "SELECT n FROM t ORDER BY id"),
            (std::vector<std::string>{"1", "2", "3"}));
}

// Leaves the third row unread on purpose: a reset has to drop the rest of a running query, not
// just restart a finished one.
TEST_P(SqlStatements, AStatementResetMidwayStartsAgainAtItsFirstRow) {
  for (int64_t id : {1, 2, 3}) ASSERT_EQ(insert(id, K_sql_text("r")), K_SQL_SUCCESS);
  K_sql_stmt_t* st = nullptr;
  ASSERT_EQ(K_sql_stmt_create_pool(pool_.get(), "SELECT id FROM t ORDER BY id", &st, err_,
                                   sizeof err_),
            K_SQL_SUCCESS);
  int64_t id = 0;
  for (int64_t want : {1, 2}) {
    ASSERT_EQ(K_sql_stmt_fetch(st, err_, sizeof err_), K_SQL_SUCCESS);
    EXPECT_TRUE(K_sql_stmt_get_int64(st, 0, &id));
    EXPECT_EQ(id, want);
  }
  K_sql_stmt_reset(st);
  ASSERT_EQ(K_sql_stmt_fetch(st, err_, sizeof err_), K_SQL_SUCCESS);
  EXPECT_TRUE(K_sql_stmt_get_int64(st, 0, &id));
  EXPECT_EQ(id, 1);
  K_sql_stmt_destroy(st);
  // The connection is free for the next statement.
  EXPECT_EQ(exec(pool_.get(), "DELETE FROM t"), K_SQL_SUCCESS);
}

// A migration adds a column under a statement a connection keeps prepared.
TEST_P(SqlStatements, AKeptStatementSeesAColumnAddedLater) {
  // A pool of one connection makes every statement below use the same connection, and so the same
  // store of prepared statements.
  PoolPtr one = sqltest::open_pool(db_, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(exec(one.get(), "CREATE TABLE grow (a INT)"), K_SQL_SUCCESS);
  ASSERT_EQ(exec(one.get(), "INSERT INTO grow VALUES (1)"), K_SQL_SUCCESS);
  // Prepares the text while the table has one column; the same text is used again after the
  // change.
  EXPECT_EQ(column0(one.get(), "SELECT * FROM grow"), std::vector<std::string>{"1"});
  ASSERT_EQ(exec(one.get(), "ALTER TABLE grow ADD COLUMN b INT"), K_SQL_SUCCESS);
  ASSERT_EQ(exec(one.get(), "UPDATE grow SET b = 2"), K_SQL_SUCCESS);
  K_sql_stmt_t* st = nullptr;
  ASSERT_EQ(K_sql_stmt_create_pool(one.get(), "SELECT * FROM grow", &st, err_, sizeof err_),
            K_SQL_SUCCESS);
  ASSERT_EQ(K_sql_stmt_fetch(st, err_, sizeof err_), K_SQL_SUCCESS) << err_;
  // Looked at after the fetch, since sqlite recompiles a prepared statement for a changed schema
  // when it is stepped.
  EXPECT_EQ(K_sql_stmt_column_count(st), 2u);
  int64_t b = 0;
  EXPECT_TRUE(K_sql_stmt_get_int64_by_name(st, "b", &b));
  EXPECT_EQ(b, 2);
  K_sql_stmt_destroy(st);
}

// A connection keeps what it prepared: a statement of the same text must not inherit the
// bindings or the position of one left midway, nor share them with one still open.
TEST_P(SqlStatements, AStatementOfAKeptTextStartsUnboundAndApart) {
  for (int64_t id : {1, 2})
    ASSERT_EQ(insert(id, K_sql_text(id == 1 ? "one" : "two")), K_SQL_SUCCESS);
  // Opens the same text three times within one transaction, hence on one connection, and notes
  // what each statement yields.
  struct Job {
    std::vector<std::string> seen;
    // Turns each outcome into a string, so run can carry on after a surprise and the final
    // comparison shows at which step it happened.
    std::string next(K_sql_stmt_t* st, char* errbuf, size_t errlen) {
      const int rc = K_sql_stmt_fetch(st, errbuf, errlen);
      if (rc == K_SQL_NOROWS) return "<none>";
      if (rc != K_SQL_SUCCESS) return "<error>";
      size_t len = 0;
      const char* t = K_sql_stmt_get_text(st, 0, &len);
      return t ? std::string(t, len) : "<null>";
    }
    static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
      auto* self = static_cast<Job*>(arg);
      // The second mark works as a switch: bound to 1 it lets every row through, bound to 0 it
      // leaves the choice to the id. Statement a, bound to 1 and 1, therefore matches both rows
      // and is left with "two" unread.
      constexpr char kSql[] = "SELECT name FROM t WHERE id = ? OR ? = 1 ORDER BY id";
      K_sql_stmt_t* a = nullptr;
      K_sql_stmt_t* b = nullptr;
      K_sql_stmt_t* c = nullptr;
      // Left after its first row, both marks bound.
      if (int rc = K_sql_stmt_create(t, kSql, &a, errbuf, errlen); rc != K_SQL_SUCCESS) return rc;
      K_sql_stmt_bind_int64(a, 0, 1);
      K_sql_stmt_bind_int64(a, 1, 1);
      self->seen.push_back(self->next(a, errbuf, errlen));
      K_sql_stmt_destroy(a);
      // Unbound: NULL matches nothing.
      if (int rc = K_sql_stmt_create(t, kSql, &b, errbuf, errlen); rc != K_SQL_SUCCESS) return rc;
      self->seen.push_back(self->next(b, errbuf, errlen));
      // The same text while b is still open, bound apart from it.
      K_sql_stmt_bind_int64(b, 0, 2);
      // b had already run to its end; binding new values lets it run again without a separate
      // reset. With 2 and 0 it should yield "two".
      K_sql_stmt_bind_int64(b, 1, 0);
      if (int rc = K_sql_stmt_create(t, kSql, &c, errbuf, errlen); rc != K_SQL_SUCCESS) return rc;
      K_sql_stmt_bind_int64(c, 0, 1);
      K_sql_stmt_bind_int64(c, 1, 0);
      // b is fetched only after c was created and bound to id 1. If they shared bindings, b would
      // give "one" here.
      self->seen.push_back(self->next(b, errbuf, errlen));
      self->seen.push_back(self->next(c, errbuf, errlen));
      K_sql_stmt_destroy(b);
      K_sql_stmt_destroy(c);
      return K_SQL_SUCCESS;
    }
  } job;
  // The second round can meet statements the first left prepared, and has to give the same four
  // results.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    job.seen.clear();
    ASSERT_EQ(K_sql_trans_process(pool_.get(), Job::run, &job, 1, err_, sizeof err_), K_SQL_SUCCESS)
        << err_;
    EXPECT_EQ(job.seen, (std::vector<std::string>{"one", "<none>", "two", "one"}));
  }
}

// Another connection replaces the table a kept statement reads, then drops it.
TEST_P(SqlStatements, AKeptStatementFollowsATableReplacedByAnotherConnection) {
  // A separate pool, so the one under test does not learn of the changes from its own statements.
  PoolPtr other = sqltest::open_pool(db_, 1);
  ASSERT_TRUE(other);
  ASSERT_EQ(exec(pool_.get(), "CREATE TABLE swap (a TEXT)"), K_SQL_SUCCESS);
  ASSERT_EQ(exec(pool_.get(), "INSERT INTO swap VALUES ('old')"), K_SQL_SUCCESS);
  // The second pass gives the pool the chance to run the statement it kept from the first.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(column0(pool_.get(), "SELECT * FROM swap"), std::vector<std::string>{"old"});
  ASSERT_EQ(exec(other.get(), "DROP TABLE swap"), K_SQL_SUCCESS);
  // The new table has the integer in front, so the first column of SELECT * changes from a text to
  // 7. A statement still working from the old columns would not give "7".
  ASSERT_EQ(exec(other.get(), "CREATE TABLE swap (z INT, a TEXT)"), K_SQL_SUCCESS);
  ASSERT_EQ(exec(other.get(), "INSERT INTO swap VALUES (7, 'new')"), K_SQL_SUCCESS);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(column0(pool_.get(), "SELECT * FROM swap"), std::vector<std::string>{"7"});
  ASSERT_EQ(exec(other.get(), "DROP TABLE swap"), K_SQL_SUCCESS);
  // A driver may notice the missing table when preparing or only when fetching, so the code of
  // whichever step fails first counts. st stays null if create failed.
  for (int i = 0; i < 2; ++i) {
    K_sql_stmt_t* st = nullptr;
    int rc = K_sql_stmt_create_pool(pool_.get(), "SELECT * FROM swap", &st, err_, sizeof err_);
    if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_fetch(st, err_, sizeof err_);
    K_sql_stmt_destroy(st);
    EXPECT_EQ(rc, K_SQL_BADQUERY) << err_;
    EXPECT_NE(std::string(err_).find("swap"), std::string::npos) << err_;
  }
}

INSTANTIATE_TEST_SUITE_P(All, SqlStatements, testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

// What only the postgresql driver does: texts that quote no values, a link lost and made anew,
// TLS left to the server on loopback.
class SqlPostgresql : public testing::Test {
 protected:
  void SetUp() override {
    SQL_DRIVER_SKIP_WITHOUT_CLUSTER(db_);
    // With one connection, the process id read in a test belongs to the very link that its next
    // statement uses.
    pool_ = sqltest::open_pool(db_, 1);
    ASSERT_TRUE(pool_);
  }
  // Like exec, but keeps the message in err_ for the test, emptied first so that an old one cannot
  // be mistaken for the new.
  int exec_err(const std::string& sql, std::vector<K_sql_value_t> args = {}) {
    err_[0] = '\0';
    return K_sql_connpool_exec(pool_.get(), sql.c_str(), args.data(), args.size(), nullptr, err_,
                               sizeof err_);
  }

  // Declared before pool_, so the pool is destroyed while the database object still exists.
  sqldrivers::TestDb db_{Driver::kPostgresql};
  PoolPtr pool_;
  char err_[512] = "";
};

// Bound values such as card numbers must not reach a log through an error text. PostgreSQL quotes
// the offending value in its messages for malformed and out-of-range input, so those two cases
// give only the SQLSTATE. Names of constraints and columns may be shown.
TEST_F(SqlPostgresql, ErrorTextsQuoteNoValues) {
  const char* pan = "4111111111111111";
  ASSERT_EQ(exec(pool_.get(), "CREATE TABLE card (pan TEXT PRIMARY KEY, n SMALLINT)"),
            K_SQL_SUCCESS);
  ASSERT_EQ(exec_err("INSERT INTO card VALUES (?, 1)", {K_sql_text(pan)}), K_SQL_SUCCESS);
  struct ErrCase {
    const char* sql;
    std::vector<K_sql_value_t> args;
    int code;
    const char* text;
  };
  // 22P02 is text that does not read as a number, 22003 a number out of range: 99999 exceeds
  // 32767, the limit of SMALLINT. The whole text is compared, so an appended detail line with the
  // duplicate key would fail too.
  const ErrCase cases[] = {
      {"INSERT INTO card VALUES (?, 1)", {K_sql_text(pan)}, K_SQL_DUPLICATE,
       "Duplicate key: duplicate key value violates unique constraint \"card_pkey\""},
      {"INSERT INTO card VALUES ('x', ?)", {K_sql_text("x4111111111111111")}, K_SQL_CONSTRAINT,
       "Constraint violation: SQLSTATE 22P02"},
      {"INSERT INTO card VALUES ('y', ?)", {K_sql_int64(99999)}, K_SQL_CONSTRAINT,
       "Constraint violation: SQLSTATE 22003"},
      {"SELECT nope FROM card", {}, K_SQL_BADQUERY,
       "Bad query: column \"nope\" does not exist"},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(exec_err(c.sql, c.args), c.code);
    EXPECT_STREQ(err_, c.text);
  }
}

TEST_F(SqlPostgresql, ALostLinkFailsItsStatementAndTheNextUseConnectsAgain) {
  sqltest::TraceLog log;
  // Attached after the pool has connected, so a connect event in the log can only come from the
  // new link.
  K_sql_connpool_set_trace(pool_.get(), sqltest::TraceLog::cb, &log);
  const std::vector<std::string> pid = column0(pool_.get(), "SELECT pg_backend_pid()");
  ASSERT_EQ(pid.size(), 1u);
  ASSERT_TRUE(db_.admin_exec("SELECT pg_terminate_backend(" + pid[0] + ")"));
  // The first statement after the loss reports it and is not silently repeated, because the pool
  // cannot know in general whether a statement sent over a dying link took effect.
  EXPECT_EQ(exec_err("SELECT 1"), K_SQL_CONNFAIL);
  EXPECT_NE(err_[0], '\0');
  EXPECT_EQ(exec_err("SELECT 1"), K_SQL_SUCCESS) << err_;
  const std::vector<K_sql_trace_type_t> types = log.types();
  EXPECT_NE(std::find(types.begin(), types.end(), K_SQL_TRACE_DISCONNECTED), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), K_SQL_TRACE_CONNECTED), types.end());
  // A different backend process id proves a new link.
  EXPECT_NE(column0(pool_.get(), "SELECT pg_backend_pid()"), pid);
  K_sql_connpool_set_trace(pool_.get(), nullptr, nullptr);  // `log` ends before the pool
}

// The test cluster offers no TLS: on loopback addresses the default lets the server decide, and
// a connection string that requires TLS is refused by the connection, not by the parser.
TEST_F(SqlPostgresql, LoopbackHostsNeedNoTlsUnlessTheStringAsksForIt) {
  std::string port;
  // A loop instead of an index, so an empty result leaves port empty for the assertion below and
  // reads nothing out of bounds.
  for (const std::string& p : column0(pool_.get(), "SHOW port")) port = p;
  ASSERT_FALSE(port.empty());
  // Two hosts share the single port given. The string names TCP addresses itself, so the test does
  // not depend on how db_ connects.
  const std::string tcp = "host=127.0.0.2,127.0.0.1;port=" + port + ";dbname=halvani";
  PoolPtr plain = sqltest::open_pool(tcp, 1, false, 0, "postgresql", db_.username(),
                                     db_.password());
  ASSERT_TRUE(plain);
  EXPECT_EQ(column0(plain.get(), "SELECT 1"), std::vector<std::string>{"1"});

  K_sql_connpool_t* p = nullptr;
  ASSERT_EQ(K_sql_connpool_create(&p, "postgresql", (tcp + ";sslmode=require").c_str(),
                                  db_.username(), db_.password(), 1, 0, false, err_, sizeof err_),
            K_SQL_SUCCESS);
  // Takes ownership right after the successful create; p is still used below, but only as a plain
  // view of the same pool.
  PoolPtr tls(p);
  EXPECT_EQ(K_sql_connpool_start(p, err_, sizeof err_), K_SQL_CONNFAIL);
  EXPECT_EQ(std::strstr(err_, db_.password()), nullptr);
}

// 64 draws out of 65536 values collide rarely: 64 * 63 / 2 / 65536 is about 0.03 expected pairs.
// Asking for more than 32 different values therefore leaves ample room for chance but fails if the
// low bits hardly vary.
TEST(SqlIds, TimeRandomIdsDifferInTheirLowBits) {
  // Ids of one second share their high bits, so the low 16 bits must carry the difference.
  std::vector<uint32_t> low;
  for (int i = 0; i < 64; ++i) low.push_back(K_sql_timerand_id32() & 0xffff);
  // std::unique drops only neighbouring duplicates, so the values have to be sorted for the count
  // to be right.
  std::sort(low.begin(), low.end());
  EXPECT_GT(std::unique(low.begin(), low.end()) - low.begin(), 32);
  // Not negative, so the id keeps its value and order in a signed 64-bit column.
  for (int i = 0; i < 64; ++i) EXPECT_GE(K_sql_timerand_id64(), 0);
}

// ---- Tracing ----

class SqlTrace : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (IsSkipped()) return;
    // Built step by step and not with open_pool, because the trace callback has to be in place
    // between create and start to catch the connecting.
    K_sql_connpool_t* p = nullptr;
    ASSERT_EQ(K_sql_connpool_create(&p, db_.type(), db_.conn().c_str(), db_.username(),
                                    db_.password(), 2, 0, false, err_, sizeof err_),
              K_SQL_SUCCESS);
    pool_.reset(p);
    K_sql_connpool_set_trace(p, sqltest::TraceLog::cb, &log_);
    ASSERT_EQ(K_sql_connpool_start(p, err_, sizeof err_), K_SQL_SUCCESS);
    ASSERT_EQ(exec(p, "CREATE TABLE card (pan TEXT)"), K_SQL_SUCCESS);
    // Drops the events of connecting and of CREATE TABLE, so a test sees only what it causes
    // itself.
    log_.clear();
  }

  sqltest::TraceLog log_;  // outlives the pool, which traces its closing
  PoolPtr pool_;
  char err_[256] = "";
};

TEST_P(SqlTrace, ConnectingIsTraced) {
  pool_.reset();  // closing traces the disconnect
  std::vector<K_sql_trace_type_t> types = log_.types();
  // The pool may hold two connections but closes just one: the second was not needed so far and
  // had not been opened.
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0], K_SQL_TRACE_DISCONNECTED);

  log_.clear();
  K_sql_connpool_t* p = nullptr;
  ASSERT_EQ(K_sql_connpool_create(&p, db_.type(), db_.conn().c_str(), db_.username(),
                                  db_.password(), 1, 0, false, err_, sizeof err_),
            K_SQL_SUCCESS);
  pool_.reset(p);
  K_sql_connpool_set_trace(p, sqltest::TraceLog::cb, &log_);
  ASSERT_EQ(K_sql_connpool_start(p, err_, sizeof err_), K_SQL_SUCCESS);
  EXPECT_EQ(log_.types(), std::vector<K_sql_trace_type_t>{K_SQL_TRACE_CONNECTED});
}

// Runs one statement that succeeds with the card number bound and one that fails with it, so both
// the query text and the error text are put to the test.
struct CardJob {
  const char* pan;
  static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
    K_sql_value_t v = K_sql_text(static_cast<CardJob*>(arg)->pan);
    int rc = K_sql_exec(t, "INSERT INTO card (pan) VALUES (?)", &v, 1, nullptr, errbuf, errlen);
    if (rc != K_SQL_SUCCESS) return rc;
    // The same value again, into a table that does not exist.
    return K_sql_exec(t, "INSERT INTO nowhere (pan) VALUES (?)", &v, 1, nullptr, errbuf, errlen);
  }
};

TEST_P(SqlTrace, TransactionStepsAreTracedWithoutBoundValues) {
  CardJob job{"4111111111111111"};
  char err[256];
  EXPECT_EQ(K_sql_trans_process(pool_.get(), CardJob::run, &job, 1, err, sizeof err),
            K_SQL_BADQUERY);
  // One query event for two statements, and a rollback in place of a commit because the job
  // returned an error.
  const std::vector<K_sql_trace_type_t> want = {
      K_SQL_TRACE_BEGIN_START,    K_SQL_TRACE_BEGIN_FINISH,    K_SQL_TRACE_QUERY,
      K_SQL_TRACE_ROLLBACK_START, K_SQL_TRACE_ROLLBACK_FINISH,
  };
  EXPECT_EQ(log_.types(), want);
  for (const auto& e : log_.events) {
    EXPECT_EQ(e.query.find(job.pan), std::string::npos);
    EXPECT_EQ(e.error.find(job.pan), std::string::npos);
  }
  // Guards the access to events[2] below, as the comparison of types above does not stop the test
  // when it fails.
  ASSERT_EQ(log_.events.size(), want.size());
  // The text is traced with its mark, not with the value filled in.
  EXPECT_EQ(log_.events[2].query, "INSERT INTO card (pan) VALUES (?)");
  EXPECT_EQ(log_.events[2].result, K_SQL_SUCCESS);

  // The failed prepare never ran, so it has no query event; a failing run has one with its error.
  log_.clear();
  K_sql_value_t v = K_sql_int64(1);
  ASSERT_EQ(exec(pool_.get(), "CREATE TABLE k (a INT PRIMARY KEY)"), K_SQL_SUCCESS);
  ASSERT_EQ(
      K_sql_connpool_exec(pool_.get(), "INSERT INTO k VALUES (?)", &v, 1, nullptr, err, sizeof err),
      K_SQL_SUCCESS);
  // Forgets the CREATE and the first INSERT. The duplicate that follows must be the only event,
  // which also shows that a single statement traces no begin or rollback.
  log_.clear();
  ASSERT_EQ(
      K_sql_connpool_exec(pool_.get(), "INSERT INTO k VALUES (?)", &v, 1, nullptr, err, sizeof err),
      K_SQL_DUPLICATE);
  ASSERT_EQ(log_.types(), std::vector<K_sql_trace_type_t>{K_SQL_TRACE_QUERY});
  EXPECT_EQ(log_.events[0].result, K_SQL_DUPLICATE);
  EXPECT_FALSE(log_.events[0].error.empty());
}

// Asks for stall reports from inside a transaction, since a connection counts only while it is in
// use. It keeps the events of the two moments apart for the test to compare after the transaction.
struct StallProbe {
  K_sql_connpool_t* pool;
  sqltest::TraceLog* log;
  std::vector<sqltest::TraceLog::Event> idle, mid_query;
  // Preset to a count the test does not expect, so the 0 it checks must have come from the call.
  size_t reported_off = 99;

  static int run(K_sql_trans_t* t, void* arg, char* errbuf, size_t errlen) {
    auto* self = static_cast<StallProbe*>(arg);
    // A transaction with nothing running: idle and open.
    K_sql_connpool_trace_stalls(self->pool, 0, 0, 0);
    self->idle = self->take();
    // A limit of 0 reports any duration at once; -1 switches that kind of report off, so nothing
    // may be reported here although the transaction is still idle and open.
    self->reported_off = K_sql_connpool_trace_stalls(self->pool, -1, -1, -1);
    // Between the rows of a query: the query runs and the transaction is open.
    K_sql_stmt_t* st = nullptr;
    // Two rows, so that after one fetch the query still has something to deliver and counts as
    // running.
    int rc = K_sql_stmt_create(t, "SELECT 1 UNION ALL SELECT 2", &st, errbuf, errlen);
    if (rc != K_SQL_SUCCESS) return rc;
    rc = K_sql_stmt_fetch(st, errbuf, errlen);
    K_sql_connpool_trace_stalls(self->pool, 0, 0, 0);
    self->mid_query = self->take();
    K_sql_stmt_destroy(st);
    return rc;
  }
  // Returns the stall events and empties the log, so the next call sees only what came after. The
  // comparison relies on the stall types having the highest values in the enum; begin and query
  // events fall below and are dropped.
  std::vector<sqltest::TraceLog::Event> take() {
    std::vector<sqltest::TraceLog::Event> out;
    for (auto& e : log->events)
      if (e.type >= K_SQL_TRACE_QUERY_STALL) out.push_back(e);
    log->clear();
    return out;
  }
};

TEST_P(SqlTrace, StallsAreReportedForConnectionsInUse) {
  // Even a limit of 0 finds nothing: the pool has an open connection, but no one is using it.
  EXPECT_EQ(K_sql_connpool_trace_stalls(pool_.get(), 0, 0, 0), 0u);  // nothing in use
  StallProbe probe{pool_.get(), &log_, {}, {}};
  char err[256];
  ASSERT_EQ(K_sql_trans_process(pool_.get(), StallProbe::run, &probe, 1, err, sizeof err),
            K_SQL_SUCCESS)
      << err;
  ASSERT_EQ(probe.idle.size(), 2u);
  // Idle comes before open for the same connection. No statement has run in the transaction yet,
  // so the open stall has no query to show.
  EXPECT_EQ(probe.idle[0].type, K_SQL_TRACE_TRANS_IDLE_STALL);
  EXPECT_EQ(probe.idle[1].type, K_SQL_TRACE_TRANS_OPEN_STALL);
  EXPECT_FALSE(probe.idle[1].has_query);
  EXPECT_EQ(probe.reported_off, 0u);

  ASSERT_EQ(probe.mid_query.size(), 2u);
  // While rows are still being read the idle report gives way to a query report, and the open
  // stall now carries the text of the running query.
  EXPECT_EQ(probe.mid_query[0].type, K_SQL_TRACE_QUERY_STALL);
  EXPECT_EQ(probe.mid_query[0].query, "SELECT 1 UNION ALL SELECT 2");
  EXPECT_EQ(probe.mid_query[1].type, K_SQL_TRACE_TRANS_OPEN_STALL);
  EXPECT_EQ(probe.mid_query[1].query, "SELECT 1 UNION ALL SELECT 2");
  // Once the transaction has ended its connection is back in the pool and no longer counts.
  EXPECT_EQ(K_sql_connpool_trace_stalls(pool_.get(), 0, 0, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(All, SqlTrace, testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

}  // namespace
