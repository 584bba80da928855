#pragma once
// A thin RAII layer over the SQLite C API. SQL text is accepted only as a compile-time constant,
// so values can reach a statement through positional parameters alone, never by splicing.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace state {

// SQL text fixed at compile time.
class Sql {
 public:
  template <size_t N>
  consteval Sql(const char (&text)[N]) : text_(text) {}
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

class Stmt;

class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens (creating when missing) the database file at path for reading and writing.
  static base::Result<Db> Open(const std::string& path);

  bool IsOpen() const { return db_ != nullptr; }
  // Runs one or more statements without parameters, ignoring any rows.
  base::Status Exec(Sql sql);
  base::Result<Stmt> Prepare(Sql sql);
  // Closes the connection; a closed Db may be closed again.
  base::Status Close();

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement. Bind errors are kept and reported by the next Step or Run.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters count from 1.
  Stmt& Bind(int i, int64_t v);
  Stmt& BindText(int i, std::string_view v);
  Stmt& BindBlob(int i, std::string_view bytes);
  Stmt& BindNull(int i);

  // True when a row is ready to be read, false when the statement has finished.
  base::Result<bool> Step();
  // Steps until the statement has finished.
  base::Status Run();
  // Clears the bindings and makes the statement ready to run again.
  void Reset();

  // Columns count from 0; valid after Step returned true.
  bool IsNull(int col) const;
  bool IsInteger(int col) const;
  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string Blob(int col) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  void noteBind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::string bindErr_;  // the first failed bind, empty when all succeeded
};

}  // namespace state
