#pragma once
// A thin layer over SQLite: one connection, cached prepared statements,
// values always bound as parameters, errors as the backend's texts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zentaro::sql {

class Database;

// One use of a cached statement; resets it when done.
class Query {
 public:
  Query(Query&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(std::move(other.bind_error_)) {}
  Query(const Query&) = delete;
  ~Query();

  Query& bind(int index, std::string_view text);
  Query& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Query& bind(int index, std::int64_t value);
  Query& bind(int index, const std::optional<std::string>& text);

  // Advances to the next row: true when there is one.
  Result<bool> step();
  // Runs to completion.
  Result<void> run();

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;

 private:
  friend class Database;
  Query(Database* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Database* db_;
  sqlite3_stmt* stmt_;
  std::string bind_error_;
};

class Database {
 public:
  static Result<Database> open(const std::filesystem::path& file);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  Result<void> exec(const char* sql);
  Result<Query> query(const char* sql);
  // Runs `body` in one IMMEDIATE transaction; rolls back when it fails.
  Result<void> transaction(const std::function<Result<void>()>& body);

  // Whether the write-ahead log and its index stay on disk when the
  // connection closes (SQLite removes them otherwise, even beside a file
  // that turned out to be no database).
  void keep_log_files(bool keep);

  std::string last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace zentaro::sql
