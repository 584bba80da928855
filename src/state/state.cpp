/*
 * Stores the agent's state in one SQLite connection and a few plain files beside it. OpenState
 * prepares the directory, the database file and the schema before a State exists. The database
 * methods take mu_, prepare a statement for that one call, bind the values and run it; the
 * multi-row writes add a transaction. WriteFile and RemoveFile go to the file system directly,
 * without the lock. After Close, database calls fail with the error of a closed Db.
 */
#include "state/state.h"

#include "base/text.h"

#include <date/tz.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/file.h"

namespace state {

using namespace std::chrono;

namespace {

// SQLite gives its journal and shared-memory files the permission bits of the database file, so
// creating that file as 0600 ourselves keeps all three private whatever the umask.
base::Status createPrivate(const std::string& path) {
  auto created = platform::File::CreateNew(path, 0600);
  if (!created) return created.error();
  return base::Ok();
}

// Keeps a name inside the directory it is appended to: "a/b" and ".." are refused. A NUL is
// refused too, because the system calls would cut the path there.
bool plainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Time unixSeconds(int64_t s) { return base::Time::Local(base::SysTime(seconds(s))); }

}  // namespace

base::Time ThirtyDaysBefore(const base::Time& now) {
  const date::time_zone* zone = now.Zone();
  // Without a zone there are no clock changes to respect, so 30 days are exactly 720 hours.
  if (!zone) return now.Add(-hours(24 * 30));
  // Local wall clock minus 30 days, mapped back through the zone so a DST change in between moves
  // the instant by an hour instead of the wall time.
  date::local_time<nanoseconds> wall{(now.Wall() - days(30)).time_since_epoch()};
  // Where clocks went back, a wall time such as 02:30 can occur twice, and the first occurrence is
  // taken. One skipped when clocks went forward maps to the moment of the change. Either way
  // to_sys does not throw.
  return base::Time::InZone(zone->to_sys(wall, date::choose::earliest), zone);
}

// The schema batch runs at every start and creates just what is missing. IF NOT EXISTS leaves an
// existing table as it is, so a column added to the text here would not reach databases already in
// use.
base::Result<std::unique_ptr<State>> OpenState(const std::string& dir) {
  if (auto s = platform::MakeDirs(dir, 0700); !s) return s.error();
  std::string path = dir + "/" + std::string(kDatabaseFile);
  if (auto s = createPrivate(path); !s) return s.error();
  auto db = Db::Open(path);
  if (!db) return db.error().Wrap("open " + path);
  // The pragmas read the file header, so a damaged file fails here just as in the schema batch.
  base::Status s = db->Exec(
      "PRAGMA busy_timeout = 5000;"
      "PRAGMA journal_mode = WAL;"
      // A page cache of 512 KiB instead of 2 MiB: the agent reads few rows, and writing the
      // manifest would otherwise leave the whole default cache resident for good.
      "PRAGMA cache_size = -512;"
      "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value BLOB NOT NULL);"
      // The manifest's packed form holds for its text alone: any change of the text, by any
      // writer or build, drops it.
      "CREATE TRIGGER IF NOT EXISTS manifest_packed_insert AFTER INSERT ON kv WHEN NEW.key = 'manifest' "
      "BEGIN DELETE FROM kv WHERE key = 'manifest_packed'; END;"
      "CREATE TRIGGER IF NOT EXISTS manifest_packed_update AFTER UPDATE ON kv WHEN OLD.key = 'manifest' "
      "BEGIN DELETE FROM kv WHERE key = 'manifest_packed'; END;"
      "CREATE TRIGGER IF NOT EXISTS manifest_packed_delete AFTER DELETE ON kv WHEN OLD.key = 'manifest' "
      "BEGIN DELETE FROM kv WHERE key = 'manifest_packed'; END;"
      "CREATE TABLE IF NOT EXISTS executed_commands (id TEXT PRIMARY KEY, at INTEGER NOT NULL, ok INTEGER "
      "NOT NULL, result TEXT);"
      "CREATE TABLE IF NOT EXISTS playlog (id TEXT PRIMARY KEY, body TEXT NOT NULL, at INTEGER NOT NULL);"
      // The upload reads the oldest events first; without this each batch sorts the whole queue.
      "CREATE INDEX IF NOT EXISTS playlog_order ON playlog (at, id);"
      "CREATE TABLE IF NOT EXISTS cache_refs (sha TEXT PRIMARY KEY, at INTEGER NOT NULL);");
  if (!s) {
    (void)db->Close();
    return s.error().Wrap("state schema");
  }
  // The constructor is private and open to this friend alone, which rules out std::make_unique.
  return std::unique_ptr<State>(new State(dir, std::move(*db)));
}

State::State(std::string dir, Db db) : dir_(std::move(dir)), db_(std::move(db)) {}

State::~State() { (void)Close(); }

void State::SetClocks(base::Clocks clocks) {
  std::lock_guard lock(mu_);
  clocks_ = std::move(clocks);
}

base::Status State::Close() {
  std::lock_guard lock(mu_);
  return db_.Close();
}

// A missing key gives nullopt, a key stored with an empty value gives "". The statement is
// declared after the lock, here as in the other methods, so it is finalised while mu_ is still
// held.
base::Result<std::optional<std::string>> State::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("SELECT value FROM kv WHERE key = ?");
  if (!st) return st.error();
  st->BindText(1, key);
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return std::nullopt;
  return st->Blob(0);
}

base::Status State::Set(std::string_view key, std::string_view value) { return SetKeys({{key, value}}); }

// The check and the write are one statement, so no other writer can come between them. An unmet
// condition inserts no row and still returns Ok: the caller cannot tell the two apart. whenValue
// is bound as a blob because SQLite never treats a text and a blob as equal, and the setters store
// blobs.
base::Status State::SetIf(std::string_view key, std::string_view value, std::string_view whenKey,
                          std::string_view whenValue) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare(
      "INSERT INTO kv (key, value) SELECT ?, ? WHERE EXISTS (SELECT 1 FROM kv WHERE key = ? AND value = ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!st) return st.error();
  return st->BindText(1, key).BindBlob(2, value).BindText(3, whenKey).BindBlob(4, whenValue).Run();
}

// mu_ is not recursive, so work must use db_ or the lower-case helpers, not the public methods. An
// error from work or from COMMIT is the one returned; the outcome of ROLLBACK is dropped so it
// cannot hide the cause.
base::Status State::allOrNothing(const std::function<base::Status()>& work) {
  // IMMEDIATE takes the write lock up front. A plain BEGIN would take it at the first write, where
  // a busy database could fail the work halfway.
  if (auto s = db_.Exec("BEGIN IMMEDIATE"); !s) return s;
  base::Status s = work();
  if (s) s = db_.Exec("COMMIT");
  if (!s) (void)db_.Exec("ROLLBACK");
  return s;
}

// Pairs are written in the order given, and that matters for the manifest: the triggers delete
// 'manifest_packed' whenever 'manifest' is written. With both in one call, 'manifest' has to come
// first, or the packed form just stored is lost. If a key occurs twice, the later value wins.
base::Status State::SetKeys(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  std::lock_guard lock(mu_);
  return allOrNothing([&]() -> base::Status {
    auto st =
        db_.Prepare("INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (!st) return st.error();
    for (const auto& [key, value] : pairs) {
      st->Reset();
      if (auto r = st->BindText(1, key).BindBlob(2, value).Run(); !r) return r;
    }
    return base::Ok();
  });
}

base::Status State::deleteKey(std::string_view key) {
  auto st = db_.Prepare("DELETE FROM kv WHERE key = ?");
  if (!st) return st.error();
  return st->BindText(1, key).Run();
}

base::Status State::DeleteKeys(std::span<const std::string_view> keys) {
  std::lock_guard lock(mu_);
  for (std::string_view key : keys) {
    if (auto s = deleteKey(key); !s) return s;
  }
  return base::Ok();
}

base::Status State::DeletePrefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  // substr counts characters in text but bytes in a blob; comparing as blobs keeps a prefix with
  // multi-byte characters matching by its byte length.
  auto st = db_.Prepare("DELETE FROM kv WHERE substr(CAST(key AS BLOB), 1, ?) = CAST(? AS BLOB)");
  if (!st) return st.error();
  // size() counts bytes, as the blob comparison needs: "é/" binds 3, not 2. An empty prefix binds
  // 0 and matches every non-empty key.
  return st->Bind(1, static_cast<int64_t>(prefix.size())).BindText(2, prefix).Run();
}

base::Status State::TouchRefs(std::span<const std::string> shas, base::Time t) {
  std::lock_guard lock(mu_);
  return allOrNothing([&]() -> base::Status {
    auto st =
        db_.Prepare("INSERT INTO cache_refs (sha, at) VALUES (?, ?) ON CONFLICT (sha) DO UPDATE SET at = excluded.at");
    if (!st) return st.error();
    for (const std::string& sha : shas) {
      st->Reset();
      if (auto r = st->BindText(1, sha).Bind(2, t.Unix()).Run(); !r) return r;
    }
    return base::Ok();
  });
}

std::map<std::string, base::Time> State::Refs() {
  std::lock_guard lock(mu_);
  return refs();
}

std::map<std::string, base::Time> State::refs() {
  std::map<std::string, base::Time> refs;
  auto st = db_.Prepare("SELECT sha, at FROM cache_refs");
  if (!st) return refs;
  for (;;) {
    auto row = st->Step();
    if (!row || !*row) break;
    // SQLite allows NULL in a TEXT primary key and does not enforce column types, so a row without
    // a usable SHA or time is passed over.
    if (st->IsNull(0) || !st->IsInteger(1)) continue;
    refs.emplace(st->Text(0), unixSeconds(st->Int(1)));
  }
  return refs;
}

void State::ForgetRefsUnless(const std::function<bool(const std::string&)>& keep) {
  // One hold of the lock, so a reference touched meanwhile is not dropped on stale data.
  std::lock_guard lock(mu_);
  // The unlocked refs() is used because Refs() would lock mu_ a second time. keep is also called
  // under the lock, so it must not call back into this State. Rows that refs() passed over are not
  // in the map and stay in the table.
  std::map<std::string, base::Time> all = refs();
  auto st = db_.Prepare("DELETE FROM cache_refs WHERE sha = ?");
  if (!st) return;
  for (const auto& [sha, at] : all) {
    if (keep(sha)) continue;
    st->Reset();
    (void)st->BindText(1, sha).Run();
  }
}

base::Status State::ResetLocal() {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("DELETE FROM executed_commands");
  if (!st) return st.error();
  return st->Run();
}

base::Result<std::optional<ExecutedCommand>> State::Executed(std::string_view id) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("SELECT ok, result FROM executed_commands WHERE id = ?");
  if (!st) return st.error();
  st->BindText(1, id);
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return std::nullopt;
  ExecutedCommand cmd;
  // Anything but the integer 1 reads as not ok, so an odd value in the column never passes for
  // success.
  cmd.ok = st->IsInteger(0) && st->Int(0) == 1;
  if (!st->IsNull(1)) cmd.result = st->Text(1);
  return cmd;
}

base::Status State::RecordExecuted(std::string_view id, bool ok, std::string_view result) {
  std::lock_guard lock(mu_);
  // One reading of the clock serves both the new row and the cutoff, so the clean-up cannot remove
  // the row just inserted.
  base::Time now = clocks_.Now();
  // A repeated ID leaves the first row untouched, including its time: recording a command again
  // does not extend its 30 days.
  auto ins = db_.Prepare("INSERT OR IGNORE INTO executed_commands (id, at, ok, result) VALUES (?, ?, ?, ?)");
  if (!ins) return ins.error();
  if (auto s = ins->BindText(1, id).Bind(2, now.Unix()).Bind(3, ok ? 1 : 0).BindText(4, result).Run(); !s) {
    return s;
  }
  auto clean = db_.Prepare("DELETE FROM executed_commands WHERE at < ?");
  if (!clean) return clean.error();
  // Runs outside any transaction, after the insert has taken effect. An error from here therefore
  // does not mean that the command went unrecorded.
  return clean->Bind(1, ThirtyDaysBefore(now).Unix()).Run();
}

base::Status State::WriteFile(std::string_view name, std::string_view data) {
  if (!plainFileName(name)) return base::Error("write file: bad name " + base::Quote(name));
  // Whole or not at all: the wizard and the control API read this file while it may be rewritten.
  return platform::WriteFileAtomic(dir_ + "/" + std::string(name), data, {.mode = 0600, .noFollow = true});
}

void State::RemoveFile(std::string_view name) {
  if (!plainFileName(name)) return;
  std::string path = dir_ + "/" + std::string(name);
  std::error_code ec;
  // The error_code overload reports failures, a missing file among them, without throwing; ec is
  // then ignored.
  std::filesystem::remove(path, ec);
}

base::Status State::PlaylogInsert(std::string_view id, std::string_view body) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("INSERT OR IGNORE INTO playlog (id, body, at) VALUES (?, ?, ?)");
  if (!st) return st.error();
  // Times are whole seconds, so events can share one; the readers break such ties by id, not by
  // order of insertion.
  return st->BindText(1, id).BindText(2, body).Bind(3, clocks_.Now().Unix()).Run();
}

base::Result<std::vector<std::string>> State::PlaylogOldest(int64_t limit) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("SELECT body FROM playlog ORDER BY at, id LIMIT ?");
  if (!st) return st.error();
  // SQLite takes a negative limit as no limit.
  st->Bind(1, limit);
  std::vector<std::string> bodies;
  for (;;) {
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) break;
    bodies.push_back(st->Text(0));
  }
  return bodies;
}

base::Status State::PlaylogDelete(std::string_view id) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("DELETE FROM playlog WHERE id = ?");
  if (!st) return st.error();
  return st->BindText(1, id).Run();
}

// The cursor is the pair (at, id), since at alone is not unique. With rows (10,a), (10,b), (11,a)
// and the cursor (10,a), the result is (10,b), (11,a); comparing at alone would lose (10,b). ?1
// appears twice in the text but is bound once.
base::Result<std::vector<State::PlaylogRow>> State::PlaylogAfter(int64_t at, std::string_view id, int64_t limit) {
  std::lock_guard lock(mu_);
  auto st =
      db_.Prepare("SELECT id, at, body FROM playlog WHERE at > ?1 OR (at = ?1 AND id > ?2) ORDER BY at, id LIMIT ?3");
  if (!st) return st.error();
  st->Bind(1, at).BindText(2, id).Bind(3, limit);
  std::vector<PlaylogRow> rows;
  for (;;) {
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) break;
    rows.push_back(PlaylogRow{st->Text(0), st->Int(1), st->Text(2)});
  }
  return rows;
}

base::Status State::UseLargePageCache(bool large) {
  std::lock_guard lock(mu_);
  // Made small again, the cache frees what it held beyond the small size.
  return db_.Exec(large ? Sql("PRAGMA cache_size = -4096") : Sql("PRAGMA cache_size = -512"));
}

// Does not use allOrNothing, which would roll back at the first error: here the deletions made
// before the error are to be committed. IDs that are not in the queue delete nothing and do not
// count as errors.
base::Status State::PlaylogDeleteIDs(std::span<const std::string> ids) {
  std::lock_guard lock(mu_);
  if (auto s = db_.Exec("BEGIN IMMEDIATE"); !s) return s;
  auto st = db_.Prepare("DELETE FROM playlog WHERE id = ?");
  base::Status failed = base::Ok();
  if (!st) {
    failed = st.error();
  } else {
    for (const std::string& id : ids) {
      st->Reset();
      if (auto r = st->BindText(1, id).Run(); !r) {
        failed = r;
        break;
      }
    }
  }
  if (auto c = db_.Exec("COMMIT"); !c) {
    (void)db_.Exec("ROLLBACK");
    // A Status is true when it holds no error, so this returns the commit's error if the deletions
    // went well, and otherwise the earlier one.
    return failed ? c : failed;
  }
  return failed;
}

}  // namespace state
