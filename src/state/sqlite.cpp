/*
 * Wraps a SQLite connection and its prepared statements as move-only owners that turn result codes
 * into base errors. An open Db hands out Stmts through Prepare; a Stmt is bound, stepped until no
 * row is left and Reset before it is bound again. Bind calls chain without reporting: the first
 * failure waits in bindErr_ until Step or Run returns it.
 */
#include "state/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace state {

namespace {

// The connection's message is more exact than the generic text of rc, but later calls on the
// handle overwrite it, so this must run right after the failure.
base::Error dbError(sqlite3* db, int rc) {
  if (db) return base::Error(sqlite3_errmsg(db));
  return base::Error(sqlite3_errstr(rc));
}

}  // namespace

Db::Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Db::~Db() { (void)Close(); }

base::Result<Db> Db::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; its message has to be read before the close
    // frees it.
    base::Error err = dbError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 0);
  return Db(db);
}

base::Status Db::Exec(Sql sql) {
  if (!db_) return base::Error("database is closed");
  char* msg = nullptr;
  // Stops at the first failing statement. Earlier ones in the text keep their effect unless a
  // transaction is open.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    base::Error err(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return err;
  }
  return base::Ok();
}

base::Result<Stmt> Db::Prepare(Sql sql) {
  if (!db_) return base::Error("database is closed");
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return dbError(db_, rc);
  }
  return Stmt(db_, st);
}

base::Status Db::Close() {
  if (!db_) return base::Ok();
  // Every statement is finalised by its owner, so a plain close only fails for real I/O trouble;
  // close_v2 still releases the handle in that case rather than leaking it.
  int rc = sqlite3_close_v2(db_);
  base::Status s = base::Ok();
  // The handle may be gone after the close, so the text comes from the code alone.
  if (rc != SQLITE_OK) s = base::Error(sqlite3_errstr(rc));
  db_ = nullptr;
  return s;
}

Stmt::Stmt(Stmt&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), st_(std::exchange(o.st_, nullptr)), bindErr_(std::move(o.bindErr_)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    db_ = std::exchange(o.db_, nullptr);
    st_ = std::exchange(o.st_, nullptr);
    bindErr_ = std::move(o.bindErr_);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

void Stmt::noteBind(int rc) {
  if (rc != SQLITE_OK && bindErr_.empty()) bindErr_ = sqlite3_errstr(rc);
}

Stmt& Stmt::Bind(int i, int64_t v) {
  noteBind(sqlite3_bind_int64(st_, i, v));
  return *this;
}

// A null data pointer would bind SQL NULL, so empty texts and blobs get an explicit empty value.
Stmt& Stmt::BindText(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so v need not outlive it.
  noteBind(sqlite3_bind_text64(st_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::BindBlob(int i, std::string_view bytes) {
  if (bytes.empty()) {
    noteBind(sqlite3_bind_zeroblob(st_, i, 0));
  } else {
    noteBind(sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Stmt& Stmt::BindNull(int i) {
  noteBind(sqlite3_bind_null(st_, i));
  return *this;
}

base::Result<bool> Stmt::Step() {
  // With a failed bind the statement must not run at all, as the parameter would silently count as
  // NULL.
  if (!bindErr_.empty()) return base::Error(bindErr_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return dbError(db_, rc);
}

base::Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return base::Ok();
  }
}

// SQLite refuses binds on a statement that has been stepped and not reset, so loops call this
// before binding each round. sqlite3_reset merely repeats the last step's error, hence its result
// is unused.
void Stmt::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  bindErr_.clear();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

bool Stmt::IsInteger(int col) const { return sqlite3_column_type(st_, col) == SQLITE_INTEGER; }

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  // Asked for after the text, since the conversion to UTF-8 can change the byte count. The count
  // also keeps embedded NULs.
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace state
