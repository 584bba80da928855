// Fetch: download into "<path>.part", resuming by a Range request, hash while writing, flush,
// and only then rename into place and enter the index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "cache/cache.h"
#include "cache/disk_pipe.h"
#include "cache/throttled.h"
#include "client/client.h"

namespace cache {

namespace {

// Large enough that a fast local transfer is not bound by the number of reads.
constexpr size_t kCopyBuffer = 256 * 1024;
// Buffers in flight between the network and the disk thread (4 MiB in all).
constexpr size_t kPipeBuffers = 16;

base::Error sysError(std::string_view what, const std::string& path) {
  return base::Error(base::OSError(what, path, errno));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the error of close(2) is the caller's.
  int release() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Queues the bytes of fd from its current position to the end for hashing.
base::Status hashRest(int fd, DiskPipe& pipe, const std::string& path) {
  for (;;) {
    auto b = pipe.Take();
    ssize_t r = ::read(fd, b.data, b.size);
    if (r < 0 && errno == EINTR) {
      pipe.Give(b);
      continue;
    }
    if (r <= 0) {
      pipe.Give(b);
      return r < 0 ? sysError("read", path) : base::Ok();
    }
    pipe.Hash(b, static_cast<size_t>(r));
  }
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

// Makes a completed rename survive a power cut; failures only cost durability.
void syncDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  int fd = ::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

base::Status Cache::Fetch(const base::Context& ctx, const client::Client& server, std::string_view token,
                          std::string_view id, int64_t size, int64_t maxKbps) {
  if (!base::IsContentID(id)) return base::Error("bad sha256 " + base::Quote(id));
  if (Has(id)) return base::Ok();
  if (!claim(ctx, id)) return ctx.Err();
  auto st = fetchClaimed(ctx, server, token, id, size, maxKbps);
  release(id);
  return st;
}

base::Status Cache::fetchClaimed(const base::Context& ctx, const client::Client& server, std::string_view token,
                                 std::string_view id, int64_t size, int64_t maxKbps) {
  // The fetch we may have waited for has made it present.
  if (Has(id)) return base::Ok();
  if (auto st = MakeParents(dir_, id); !st) return st;
  const std::string final = Path(id);
  const std::string part = final + ".part";
  int64_t have = fileSize(part);
  if (size > 0 && have > size) {
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return sysError("remove", part);
    have = 0;
  }

  std::string digest;
  if (size <= 0 || have < size) {
    auto d = download(ctx, server, token, id, part, have, maxKbps);
    if (!d) return d.error();
    digest = std::move(*d);
  } else {
    // Complete from an earlier attempt: only the check is left.
    Fd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return sysError("open", part);
    DiskPipe pipe(-1, part, kPipeBuffers, kCopyBuffer);
    if (auto st = hashRest(fd.get(), pipe, part); !st) return st;
    auto d = pipe.Finish();
    if (!d) return d.error();
    digest = std::move(*d);
  }

  if (digest != id) {
    ::unlink(part.c_str());
    return base::Error("downloaded file does not match its sha256");
  }
  if (::rename(part.c_str(), final.c_str()) != 0) return sysError("rename", part);
  syncDir(final);
  struct stat st {};
  if (::stat(final.c_str(), &st) != 0) return sysError("stat", final);
  enter(std::string(id), st.st_size);
  return base::Ok();
}

// One request from offset on; returns the SHA-256 of the whole ".part" file as it now stands.
// The hash is taken on the way to disk (and over the bytes already there), so a large file is
// not read back a second time.
base::Result<std::string> Cache::download(const base::Context& ctx, const client::Client& server,
                                          std::string_view token, std::string_view id, const std::string& part,
                                          int64_t offset, int64_t maxKbps) {
  auto answer = server.Media(ctx, token, id, offset);
  if (!answer) return answer.error();
  std::unique_ptr<client::BodyStream> body = std::move(answer->body);
  if (maxKbps > 0) body = std::make_unique<Throttled>(ctx, std::move(body), maxKbps, pacer_);

  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (answer->status == 200) flags |= O_TRUNC;  // the server ignored the range: start over
  Fd fd(::open(part.c_str(), flags, 0640));
  if (fd.get() < 0) return sysError("open", part);
  ::fchmod(fd.get(), 0640);

  base::Status copied = base::Ok();
  std::string digest;
  {
    DiskPipe pipe(fd.get(), part, kPipeBuffers, kCopyBuffer);
    // Bytes kept from earlier attempts; afterwards the position is the end, where we append.
    if (auto st = hashRest(fd.get(), pipe, part); !st) return st.error();
    for (bool more = true; more && !pipe.Failed();) {
      // Whole buffers make fewer writes and hand-overs than the network's small pieces would.
      auto b = pipe.Take();
      size_t filled = 0;
      while (filled < b.size) {
        auto n = body->Read(b.data + filled, b.size - filled);
        if (!n || *n == 0) {
          if (!n) copied = n.error();
          more = false;
          break;
        }
        filled += *n;
      }
      // Bytes read before an error still go to disk: they are a later resume's head start.
      pipe.Write(b, filled);
    }
    body.reset();
    auto d = pipe.Finish();
    // A write error came first: the read error, if any, followed from stopping.
    if (!d) copied = d.error();
    else digest = std::move(*d);
  }
  base::Status flushed = base::Ok();
  if (::fsync(fd.get()) != 0) flushed = sysError("flush", part);
  base::Status closed = base::Ok();
  if (fd.release() != 0) closed = sysError("close", part);
  if (!copied) return copied.error();
  if (!closed) return closed.error();
  if (!flushed) return flushed.error();
  return digest;
}

}  // namespace cache
