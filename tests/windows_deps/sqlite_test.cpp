// SQLite: a database file in WAL mode, written in a transaction and read by a
// second connection while a later write is still open, then reopened.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

class Db {
 public:
  explicit Db(const char* path) { rc_ = sqlite3_open(path, &db_); }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  std::string error() const { return sqlite3_errmsg(db_); }
  // Runs SQL; returns the first column of the last row ("" when none).
  std::string run(const std::string& sql) {
    std::string last;
    char* message = nullptr;
    rc_ = sqlite3_exec(
        db_, sql.c_str(),
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] ? values[0] : "NULL";
          return 0;
        },
        &last, &message);
    if (message) {
      ADD_FAILURE() << sql << ": " << message;
      sqlite3_free(message);
    }
    return last;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

class SqliteTest : public qvx::test::TempDirTest {};

TEST_F(SqliteTest, WalDatabaseServesASecondConnectionAndSurvivesAReopen) {
  {
    Db writer("history.db");
    ASSERT_TRUE(writer.ok()) << writer.error();
    EXPECT_EQ(writer.run("PRAGMA journal_mode=WAL"), "wal");
    writer.run("CREATE TABLE samples(t INTEGER PRIMARY KEY, unit TEXT NOT NULL, value REAL)");

    writer.run("BEGIN");
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(writer.get(), "INSERT INTO samples VALUES(?, ?, ?)", -1, &insert,
                                 nullptr), SQLITE_OK) << writer.error();
    for (int i = 0; i < 1000; ++i) {
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_text(insert, 2, "unit-1", -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 3, i * 0.5);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << writer.error();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    writer.run("COMMIT");
    EXPECT_TRUE(std::filesystem::exists("history.db-wal"));
    EXPECT_TRUE(std::filesystem::exists("history.db-shm"));

    // A reader sees what was committed, not what a transaction holds open.
    Db reader("history.db");
    ASSERT_TRUE(reader.ok()) << reader.error();
    writer.run("BEGIN; INSERT INTO samples VALUES(1000, 'unit-2', 1.5)");
    EXPECT_EQ(reader.run("SELECT count(*) FROM samples"), "1000");
    writer.run("COMMIT");
    EXPECT_EQ(reader.run("SELECT count(*) FROM samples"), "1001");
    EXPECT_EQ(reader.run("SELECT sum(value) FROM samples WHERE unit = 'unit-1'"), "249750.0");
  }
  // The last close checkpoints the log into the file and removes it.
  EXPECT_FALSE(std::filesystem::exists("history.db-wal"));
  Db again("history.db");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.run("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(again.run("SELECT unit FROM samples WHERE t = 1000"), "unit-2");
  EXPECT_EQ(again.run("PRAGMA integrity_check"), "ok");
}

}  // namespace
