/*
 * Wraps one SQLite connection. Database::query() prepares each SQL text once and lends the cached
 * statement to a Query, which binds, steps, reads columns and hands it back reset. The same text
 * gives the same statement, so two Query objects for one text must not live at once. A Query
 * points at its Database, which must neither move nor go away meanwhile. The connection is opened
 * without a mutex, so only one thread at a time may use it.
 */
#include "data/sqlite.hpp"

#include <sqlite3.h>

namespace zentaro::sql {

Query::~Query() {
  if (!stmt_) return;
  // Without the reset an unfinished SELECT would hold its read transaction open. A reset keeps
  // bound values, so they are cleared separately.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not
// outlive the call. The first failure is kept for step() to report, which lets binds be chained
// unchecked.
Query& Query::bind(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK &&
      bind_error_.empty())
    bind_error_ = db_->last_error();
  return *this;
}

Query& Query::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK && bind_error_.empty()) bind_error_ = db_->last_error();
  return *this;
}

Query& Query::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK && bind_error_.empty()) bind_error_ = db_->last_error();
  return *this;
}

Result<bool> Query::step() {
  if (!bind_error_.empty()) return make_error(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_error(db_->last_error());
}

Result<void> Query::run() {
  while (true) {
    auto row = step();
    if (!row) return make_error(row.error());
    if (!row.value()) return {};
  }
}

std::string Query::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  // Asked for after the text, since that call may convert the value and change its length. Using
  // the size preserves embedded NULs.
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> Query::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Query::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Result<Database> Database::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; its message must be read before the close frees
    // it.
    std::string error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return make_error(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return Database(db);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}

// Swapping leaves the old connection and its statements to `other`, whose destructor closes them.
Database& Database::operator=(Database&& other) noexcept {
  std::swap(db_, other.db_);
  std::swap(statements_, other.statements_);
  return *this;
}

Database::~Database() {
  // Statements go first: sqlite3_close() refuses to close a connection that still has unfinalised
  // ones.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close(db_);
}

void Database::keep_log_files(bool keep) {
  int on = keep ? 1 : 0;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
}

std::string Database::last_error() const { return db_ ? sqlite3_errmsg(db_) : "database is not open"; }

Result<void> Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string error = message ? message : last_error();
  sqlite3_free(message);
  return make_error(std::move(error));
}

Result<Query> Database::query(const char* sql) {
  // Entries stay until the connection closes, so changing values belong in binds, not in the SQL
  // text.
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
      return make_error(last_error());
    it = statements_.emplace(sql, stmt).first;
  }
  return Query(this, it->second);
}

// IMMEDIATE takes the write lock at the start, so a competing writer shows up before `body` runs.
// Calls cannot nest, as SQLite rejects a BEGIN inside a transaction.
Result<void> Database::transaction(const std::function<Result<void>()>& body) {
  if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return begun;
  auto done = body();
  if (!done) {
    (void)exec("ROLLBACK");
    return done;
  }
  // A COMMIT that fails as busy leaves the transaction open; without the rollback the next BEGIN
  // would fail.
  if (auto committed = exec("COMMIT"); !committed) {
    (void)exec("ROLLBACK");
    return committed;
  }
  return {};
}

}  // namespace zentaro::sql
