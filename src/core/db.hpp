#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace th {

// The one SQLite connection of the process behind a (non re-entrant) mutex. Hold the lock only around
// statements: never across network, process or file-walk work, and release it before logging activity.
class Db {
  public:
    explicit Db(std::unique_ptr<SQLite::Database> conn) : conn_(std::move(conn)) {}

    class Lock {
      public:
        explicit Lock(Db& db) : lk_(db.mu_), conn_(*db.conn_) {}
        SQLite::Database& operator*() { return conn_; }
        SQLite::Database* operator->() { return &conn_; }
        SQLite::Database& conn() { return conn_; }

      private:
        std::unique_lock<std::mutex> lk_;
        SQLite::Database& conn_;
    };

    Lock lock() { return Lock(*this); }

  private:
    std::mutex mu_;
    std::unique_ptr<SQLite::Database> conn_;
};

// Opens (creating when missing) the database file with WAL journal, foreign keys on and a busy
// timeout of 5000 ms. Failures are AppError Db: a file that is not a database, one that can only be
// read, or one another program keeps locked is refused before anything is written to it.
std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& file,
                                                int busy_timeout_ms = 5000);

}  // namespace th
