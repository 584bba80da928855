// Fetch: download into "<path>.part", resuming by a Range request, hash while writing, flush,
// and only then rename into place and enter the index.
#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "cache/cache.h"
#include "cache/disk_pipe.h"
#include "cache/throttled.h"
#include "client/client.h"
#include "platform/file.h"

namespace cache {

namespace {

// Large enough that a fast local transfer is not bound by the number of reads.
constexpr size_t kCopyBuffer = 256 * 1024;
// Buffers in flight between the network and the disk thread (4 MiB in all).
constexpr size_t kPipeBuffers = 16;

// Queues the bytes of f from its current position to the end for hashing.
base::Status hashRest(platform::File& f, DiskPipe& pipe) {
  for (;;) {
    auto b = pipe.Take();
    auto r = f.Read(b.data, b.size);
    if (!r || *r == 0) {
      pipe.Give(b);
      if (!r) return r.error();
      return base::Ok();
    }
    pipe.Hash(b, *r);
  }
}

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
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
    std::error_code ec;
    if (std::filesystem::remove(part, ec); ec) return base::OSError("remove", part, ec);
    have = 0;
  }

  std::string digest;
  if (size <= 0 || have < size) {
    auto d = download(ctx, server, token, id, part, have, maxKbps);
    if (!d) return d.error();
    digest = std::move(*d);
  } else {
    // Complete from an earlier attempt: only the check is left.
    auto f = platform::File::Open(part, {});
    if (!f) return f.error();
    DiskPipe pipe(nullptr, kPipeBuffers, kCopyBuffer);
    if (auto st = hashRest(*f, pipe); !st) return st;
    auto d = pipe.Finish();
    if (!d) return d.error();
    digest = std::move(*d);
  }

  std::error_code ec;
  if (digest != id) {
    std::filesystem::remove(part, ec);
    return base::Error("downloaded file does not match its sha256");
  }
  std::filesystem::rename(part, final, ec);
  if (ec) return base::OSError("rename", part, ec);
  // Makes the rename survive a power cut.
  platform::SyncParentDir(final);
  auto bytes = std::filesystem::file_size(final, ec);
  if (ec) return base::OSError("stat", final, ec);
  enter(id, static_cast<int64_t>(bytes));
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

  // A 200 means the server ignored the range: start over.
  auto fd =
      platform::File::Open(part, {.write = true, .create = true, .truncate = answer->status == 200, .mode = 0640});
  if (!fd) return fd.error();
  (void)fd->SetMode(0640);

  base::Status copied = base::Ok();
  std::string digest;
  {
    DiskPipe pipe(&*fd, kPipeBuffers, kCopyBuffer);
    // Bytes kept from earlier attempts; afterwards the position is the end, where we append.
    if (auto st = hashRest(*fd, pipe); !st) return st.error();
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
    if (!d)
      copied = d.error();
    else
      digest = std::move(*d);
  }
  base::Status flushed = fd->Sync();
  base::Status closed = fd->Close();
  if (!copied) return copied.error();
  if (!closed) return closed.error();
  if (!flushed) return flushed.error();
  return digest;
}

}  // namespace cache
