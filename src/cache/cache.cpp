/*
 * Maintains a directory of digest-named files and an in-memory index of them. Open creates the
 * directory and fills the index from the saved file or by a walk; Rescan replaces it later, and
 * enter and Remove change single entries. saved_ goes false when they alter the index, which tells
 * SaveIndex that there is something to write. mu_ covers just the in-memory state, so queries do
 * not wait for the disk; saveMu_ and removeMu_ are taken before it and stay held during the file
 * work. claim and release keep two fetches of one id apart.
 */
#include "cache/cache.h"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/file.h"

namespace cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexFile = "/index";
constexpr std::string_view kIndexHeader = "mirvane cache index 1\n";

std::string idOf(const Digest& d) { return base::HexEncode(d.data(), d.size()); }

base::Status makeDir(const std::string& path) {
  std::error_code ec;
  if (fs::create_directory(path, ec)) {
    // The umask may have taken bits away, or left more; the layout's permissions are fixed.
    fs::permissions(path, fs::perms(0750), fs::perm_options::replace, ec);
    return base::Ok();
  }
  if (ec) return base::OSError("create", path, ec);
  return base::Ok();
}

}  // namespace

// An id abcd... gives dir/ab and dir/ab/cd. id needs at least two characters, or the second substr
// throws.
base::Status MakeParents(const std::string& dir, std::string_view id) {
  std::string first = dir + "/" + std::string(id.substr(0, 2));
  if (auto st = makeDir(first); !st) return st;
  return makeDir(first + "/" + std::string(id.substr(2, 2)));
}

base::Result<std::unique_ptr<Cache>> Cache::Open(const std::string& dir, OpenOptions opts) {
  std::error_code ec;
  fs::path p(dir);
  // Parents first, so that every level we create gets the layout's permissions.
  std::vector<fs::path> missing;
  // Climbs until a level exists: with only /data present, /data/a/b collects /data/a/b, then
  // /data/a. A relative path ends at the empty parent, a root at being its own parent.
  for (fs::path q = p; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  // Backwards, outermost level first, as makeDir creates one level and needs its parent.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto st = makeDir(it->string()); !st) return st.error();
  }
  if (!fs::is_directory(p, ec)) return base::Error("cache directory " + base::Quote(dir) + " is not a directory");
  std::unique_ptr<Cache> c(new Cache(dir));
  if (opts.savedIndex && c->loadIndex()) return c;
  if (auto st = c->Rescan(); !st) return st.error();
  return c;
}

// Lines "<id> <size>", closed by "end <count>": a file cut short is not taken for a smaller cache.
bool Cache::loadIndex() {
  auto text = base::ReadFile(dir_ + std::string(kIndexFile));
  if (!text || !text->starts_with(kIndexHeader)) return false;
  std::vector<DigestIndex::Entry> found;
  found.reserve(text->size() / 70);  // a line is 66 bytes and the size's digits
  std::string_view rest = std::string_view(*text).substr(kIndexHeader.size());
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) return false;
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    const std::string_view digits = line.substr(sp + 1);
    int64_t n = -1;
    // n stays -1 when there is no number or it overflows, so the n < 0 test refuses these too; the
    // pointer test refuses trailing characters, as in 12x.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ptr != digits.data() + digits.size() || n < 0)
      return false;
    std::string_view name = line.substr(0, sp);
    if (name == "end") {
      if (!rest.empty() || static_cast<size_t>(n) != found.size()) return false;
      DigestIndex loaded(std::move(found));
      if (loaded.Size() != static_cast<size_t>(n)) return false;  // a digest named twice: not ours
      // have_ is replaced only once the whole file has passed; the earlier returns leave the index
      // as it was. scanned_ is not touched, as no walk has confirmed the entries.
      std::lock_guard lk(mu_);
      have_ = std::move(loaded);
      saved_ = true;
      return true;
    }
    auto d = base::DigestOf(name);
    if (!d) return false;
    found.push_back({*d, n});
  }
  return false;
}

base::Status Cache::SaveIndex() {
  // Held across the write, so an older snapshot cannot land on top of a newer one.
  std::lock_guard save(saveMu_);
  std::string text(kIndexHeader);
  {
    std::lock_guard lk(mu_);
    if (saved_) return base::Ok();
    text.reserve(text.size() + have_.Size() * 80);
    // In digest order, which the next start reads without sorting.
    for (const auto& [d, size] : have_.Entries()) {
      text += idOf(d);
      text += ' ';
      text += std::to_string(size);
      text += '\n';
    }
    text += "end " + std::to_string(have_.Size()) + "\n";
    // Set before the write, under the same lock as the snapshot: an entry added while the file is
    // being written sets it back to false, and the next call saves again. Setting it afterwards
    // would hide that change.
    saved_ = true;
  }
  auto st = platform::WriteFileAtomic(dir_ + std::string(kIndexFile), text, {.mode = 0640});
  if (!st) {
    std::lock_guard lk(mu_);
    saved_ = false;
  }
  return st;
}

bool Cache::Scanned() const {
  std::lock_guard lk(mu_);
  return scanned_;
}

bool Cache::WaitScanned(const base::Context& ctx) const {
  base::CancelHook hook(ctx, [this] {
    { std::lock_guard lk(mu_); }
    scannedCv_.notify_all();
  });
  std::unique_lock lk(mu_);
  scannedCv_.wait(lk, [&] { return scanned_ || ctx.Cancelled(); });
  return scanned_;
}

base::Status Cache::Rescan(bool* changed) {
  std::vector<DigestIndex::Entry> entries;
  base::Status result = base::Ok();
  std::error_code ec;
  fs::recursive_directory_iterator it(dir_, ec), end;
  if (ec) result = base::Error("scan " + dir_ + ": " + ec.message());
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    // Names that are not digests are passed over, the two directory levels and the index file
    // among them.
    auto d = base::DigestOf(e.path().filename().string());
    if (!d) continue;
    // Kept apart from ec, so that one unreadable file is skipped without ending the walk.
    std::error_code fe;
    // A link is not one of our files; lstat, as the cache only ever writes plain files.
    if (!e.is_regular_file(fe) || e.is_symlink(fe) || fe) continue;
    auto size = e.file_size(fe);
    if (fe) continue;
    entries.push_back({*d, static_cast<int64_t>(size)});
  }
  // Sorts before mu_ is taken, to keep the lock short.
  DigestIndex found(std::move(entries));
  if (ec && result) result = base::Error("scan " + dir_ + ": " + ec.message());
  {
    std::lock_guard lk(mu_);
    const bool differs = found != have_;
    if (differs) saved_ = false;
    if (changed) *changed = differs;
    have_ = std::move(found);
    // Set even after a walk error, so that waiters are not left hanging; the error goes to this
    // caller.
    scanned_ = true;
  }
  scannedCv_.notify_all();
  return result;
}

bool Cache::Has(std::string_view id) const {
  auto d = base::DigestOf(id);
  if (!d) return false;
  std::lock_guard lk(mu_);
  return have_.Find(*d) != nullptr;
}

int64_t Cache::Total() const {
  std::lock_guard lk(mu_);
  int64_t t = 0;
  have_.ForEach([&](const DigestIndex::Entry& e) { t += e.size; });
  return t;
}

std::map<std::string, int64_t> Cache::Files() const {
  std::lock_guard lk(mu_);
  std::map<std::string, int64_t> out;
  have_.ForEach([&](const DigestIndex::Entry& e) { out.emplace(idOf(e.digest), e.size); });
  return out;
}

std::unordered_set<std::string> Cache::Available() const {
  std::lock_guard lk(mu_);
  std::unordered_set<std::string> out;
  out.reserve(have_.Size());
  have_.ForEach([&](const DigestIndex::Entry& e) { out.insert(idOf(e.digest)); });
  return out;
}

std::vector<Digest> Cache::Digests() const {
  std::lock_guard lk(mu_);
  return have_.Digests();
}

std::string Cache::Path(std::string_view id) const {
  std::string p = dir_;
  p += '/';
  p += id.substr(0, 2);
  p += '/';
  // An id shorter than two characters leaves this part empty; without the min, substr would throw
  // past the end.
  p += id.substr(std::min<size_t>(2, id.size()), 2);
  p += '/';
  p += id;
  return p;
}

void Cache::enter(std::string_view id, int64_t size) {
  auto d = base::DigestOf(id);
  if (!d) return;
  std::lock_guard lk(mu_);
  have_.Set(*d, size);
  saved_ = false;
}

base::Status Cache::Remove(std::string_view id, int64_t* removed) {
  auto d = base::DigestOf(id);
  if (!d) return base::Error("bad sha256 " + base::Quote(id));
  std::lock_guard removing(removeMu_);
  {
    // Index first, so that Has stops reporting the file before it goes. If the delete then fails,
    // the entry stays dropped until a Rescan finds the file again.
    std::lock_guard lk(mu_);
    const int64_t size = have_.Erase(*d);
    if (size >= 0) saved_ = false;
    if (removed) *removed = size;
  }
  std::string path = Path(id);
  std::error_code ec;
  if (fs::remove(path, ec); ec) return base::OSError("remove", path, ec);
  return base::Ok();
}

bool Cache::claim(const base::Context& ctx, std::string_view id) {
  // The hook takes mu_ before notifying, so a waiter cannot miss it between its check and its wait.
  base::CancelHook hook(ctx, [this] {
    { std::lock_guard lk(mu_); }
    fetchDone_.notify_all();
  });
  // Declared after hook, so it is released before hook is destroyed; the callback locks mu_ too.
  std::unique_lock lk(mu_);
  fetchDone_.wait(lk, [&] { return ctx.Cancelled() || !fetching_.contains(id); });
  // Cancellation comes first: a caller whose ctx has ended gets no claim even when id is free. It
  // must not call release, which would drop another caller's claim.
  if (ctx.Cancelled()) return false;
  fetching_.emplace(id);
  return true;
}

void Cache::release(std::string_view id) {
  {
    std::lock_guard lk(mu_);
    if (auto it = fetching_.find(id); it != fetching_.end()) fetching_.erase(it);
  }
  // Wakes every waiter, since they may be waiting for different ids and a single wake-up could
  // reach the wrong one.
  fetchDone_.notify_all();
}

int Cache::RemoveStaleParts(std::chrono::nanoseconds age) {
  const auto cutoff = fs::file_time_type::clock::now() - age;
  int removed = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    if (!e.path().filename().string().ends_with(".part")) continue;
    std::error_code fe;
    if (!e.is_regular_file(fe) || e.is_symlink(fe) || fe) continue;
    auto written = e.last_write_time(fe);
    // With an age of one hour, a file written 59 minutes ago is kept and one written 61 minutes
    // ago goes.
    if (fe || written >= cutoff) continue;
    if (fs::remove(e.path(), fe) && !fe) ++removed;
  }
  return removed;
}

}  // namespace cache
