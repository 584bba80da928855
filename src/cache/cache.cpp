#include "cache/cache.h"

#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"

namespace cache {

namespace fs = std::filesystem;

namespace {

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

base::Status MakeParents(const std::string& dir, std::string_view id) {
  std::string first = dir + "/" + std::string(id.substr(0, 2));
  if (auto st = makeDir(first); !st) return st;
  return makeDir(first + "/" + std::string(id.substr(2, 2)));
}

base::Result<std::unique_ptr<Cache>> Cache::Open(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  // Parents first, so that every level we create gets the layout's permissions.
  std::vector<fs::path> missing;
  for (fs::path q = p; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto st = makeDir(it->string()); !st) return st.error();
  }
  if (!fs::is_directory(p, ec)) return base::Error("cache directory " + base::Quote(dir) + " is not a directory");
  std::unique_ptr<Cache> c(new Cache(dir));
  if (auto st = c->Rescan(); !st) return st.error();
  return c;
}

base::Status Cache::Rescan() {
  std::map<std::string, int64_t, std::less<>> found;
  base::Status result = base::Ok();
  std::error_code ec;
  fs::recursive_directory_iterator it(dir_, ec), end;
  if (ec) result = base::Error("scan " + dir_ + ": " + ec.message());
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::string name = e.path().filename().string();
    if (!base::IsContentID(name)) continue;
    std::error_code fe;
    // A link is not one of our files; lstat, as the cache only ever writes plain files.
    if (!e.is_regular_file(fe) || e.is_symlink(fe) || fe) continue;
    auto size = e.file_size(fe);
    if (fe) continue;
    found[name] = static_cast<int64_t>(size);
  }
  if (ec && result) result = base::Error("scan " + dir_ + ": " + ec.message());
  std::lock_guard lk(mu_);
  have_ = std::move(found);
  return result;
}

bool Cache::Has(std::string_view id) const {
  std::lock_guard lk(mu_);
  return have_.find(id) != have_.end();
}

int64_t Cache::Total() const {
  std::lock_guard lk(mu_);
  int64_t t = 0;
  for (const auto& [id, size] : have_) t += size;
  return t;
}

std::map<std::string, int64_t> Cache::Files() const {
  std::lock_guard lk(mu_);
  return {have_.begin(), have_.end()};
}

std::unordered_set<std::string> Cache::Available() const {
  std::lock_guard lk(mu_);
  std::unordered_set<std::string> out;
  out.reserve(have_.size());
  for (const auto& [id, size] : have_) out.insert(id);
  return out;
}

std::string Cache::Path(std::string_view id) const {
  std::string p = dir_;
  p += '/';
  p += id.substr(0, 2);
  p += '/';
  p += id.substr(std::min<size_t>(2, id.size()), 2);
  p += '/';
  p += id;
  return p;
}

void Cache::enter(std::string id, int64_t size) {
  std::lock_guard lk(mu_);
  have_[std::move(id)] = size;
}

base::Status Cache::Remove(std::string_view id, int64_t* removed) {
  if (!base::IsContentID(id)) return base::Error("bad sha256 " + base::Quote(id));
  {
    std::lock_guard lk(mu_);
    int64_t size = -1;
    if (auto it = have_.find(id); it != have_.end()) {
      size = it->second;
      have_.erase(it);
    }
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
  std::unique_lock lk(mu_);
  fetchDone_.wait(lk, [&] { return ctx.Cancelled() || !fetching_.contains(id); });
  if (ctx.Cancelled()) return false;
  fetching_.emplace(id);
  return true;
}

void Cache::release(std::string_view id) {
  {
    std::lock_guard lk(mu_);
    if (auto it = fetching_.find(id); it != fetching_.end()) fetching_.erase(it);
  }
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
    if (fe || written >= cutoff) continue;
    if (fs::remove(e.path(), fe) && !fe) ++removed;
  }
  return removed;
}

}  // namespace cache
