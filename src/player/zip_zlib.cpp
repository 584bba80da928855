// The zip reader over zlib, where no zip library is at hand (Windows): the central directory read
// by hand, entries stored or deflated, each checked against its CRC-32 and size. Neither zip64
// nor encryption: the player archive needs neither.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "player/zip_reader.h"

namespace player {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr unsigned kMadeOnUnix = 3;

// Assembled byte by byte, so neither the alignment of p nor the byte order of the machine matters:
// the bytes 50 4b 05 06 read as 0x06054b50.
uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

base::Error damaged(const std::string& what) { return base::Error("open archive: " + what); }

// One entry of the central directory. The sizes and the offset are 32 bits in the archive but kept
// in 64, so the bounds sums in CopyTo cannot wrap.
struct Record {
  std::string name;
  unsigned madeOn = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t packed = 0;
  uint64_t size = 0;
  uint32_t attributes = 0;
  uint64_t localHeader = 0;
};

class InflateReader : public ZipReader {
 public:
  InflateReader(std::span<const unsigned char> data, std::vector<Record> records)
      : data_(data), records_(std::move(records)) {}

  size_t Count() const override { return records_.size(); }

  base::Result<Entry> At(size_t index) override {
    if (index >= records_.size()) return base::Error("archive entry: no entry " + std::to_string(index));
    const Record& r = records_[index];
    // The upper half of the attributes is read as a Unix mode only when the entry was made on
    // Unix.
    return Entry{r.name, r.madeOn == kMadeOnUnix && ((r.attributes >> 16) & 0111) != 0};
  }

  base::Status CopyTo(size_t index, platform::File& out, const std::string& name) override {
    const Record& r = records_[index];
    // Bit 0 of the flags marks an encrypted entry.
    if (r.flags & 1) return base::Error("open " + name + ": encrypted entries are not supported");
    if (r.localHeader + kLocalSize > data_.size() || le32(&data_[r.localHeader]) != kLocalSignature) {
      return base::Error("open " + name + ": damaged local header");
    }
    const unsigned char* local = &data_[r.localHeader];
    // The name and extra lengths come from the local header, as its extra field may differ in
    // length from the central one. A header at 100 with a name of 8 and an extra of 28 puts the
    // data at 100 + 30 + 8 + 28 = 166.
    uint64_t start = r.localHeader + kLocalSize + le16(local + 26) + le16(local + 28);
    // The first test must come first: it keeps the subtraction in the second from going below
    // zero.
    if (start > data_.size() || r.packed > data_.size() - start) {
      return base::Error("read " + name + ": entry runs past the archive");
    }
    const unsigned char* packed = data_.data() + start;
    uLong crc = crc32(0, nullptr, 0);
    uint64_t written = 0;
    // Both methods send their unpacked bytes through here, so the checksum and the count cover
    // exactly what was passed to out.
    auto put = [&](const unsigned char* p, size_t n) -> base::Status {
      crc = crc32(crc, p, uInt(n));
      written += n;
      if (auto st = out.Write(std::string_view(reinterpret_cast<const char*>(p), n)); !st) {
        return base::OSError("write", name, st.error().code());
      }
      return base::Ok();
    };
    if (r.method == 0) {
      if (r.packed != r.size) return base::Error("read " + name + ": stored entry of two sizes");
      for (uint64_t at = 0; at < r.packed;) {
        // Pieces of at most 1 MiB keep the length within zlib's uInt: 2.5 MiB goes out as 1, 1 and
        // 0.5.
        size_t n = size_t(std::min<uint64_t>(r.packed - at, 1 << 20));
        if (auto st = put(packed + at, n); !st) return st;
        at += n;
      }
    } else if (r.method == 8) {
      if (auto st = inflateEntry(packed, r.packed, name, put); !st) return st;
    } else {
      return base::Error("open " + name + ": compression method " + std::to_string(r.method) + " is not supported");
    }
    // Known only after the last byte, so on this error out already holds the unpacked data.
    if (written != r.size || uint32_t(crc) != r.crc) return base::Error("read " + name + ": CRC error");
    return base::Ok();
  }

 private:
  template <class Put>
  static base::Status inflateEntry(const unsigned char* in, uint64_t inSize, const std::string& name, Put& put) {
    z_stream z{};
    // Raw deflate: zip entries carry no zlib header.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return base::Error("read " + name + ": inflate: out of memory");
    unsigned char buf[64 * 1024];
    base::Status result = base::Ok();
    uint64_t fed = 0;
    // Ends only at the stream's own end mark or an error. New input is handed over once the last
    // piece is used up, while the output buffer is emptied after every call, so one piece of input
    // may take many rounds.
    for (int rc = Z_OK; rc != Z_STREAM_END;) {
      if (z.avail_in == 0 && fed < inSize) {
        size_t n = size_t(std::min<uint64_t>(inSize - fed, 1 << 20));
        z.next_in = const_cast<unsigned char*>(in + fed);
        z.avail_in = uInt(n);
        fed += n;
      }
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        // Z_BUF_ERROR here means the input ended before the stream did.
        result = base::Error("read " + name + ": inflate: " + (z.msg ? z.msg : "truncated data"));
        break;
      }
      // Runs for Z_STREAM_END too, as the last call can still deliver bytes.
      if (size_t n = sizeof buf - z.avail_out; n > 0) {
        if (auto st = put(buf, n); !st) {
          result = st;
          break;
        }
      }
    }
    inflateEnd(&z);
    return result;
  }

  std::span<const unsigned char> data_;
  std::vector<Record> records_;
};

}  // namespace

base::Result<std::unique_ptr<ZipReader>> ZipReader::Open(std::span<const unsigned char> data) {
  // The end record is the last thing in the archive, before a comment of at most 64 KiB.
  if (data.size() < kEndSize) return damaged("not a zip archive");
  size_t end = data.size() - kEndSize;
  // The lowest place the end record can start, given the longest comment. For 200000 bytes the
  // search runs from 199978 down to 134443; a file of up to 65557 bytes is searched to its start.
  const size_t lowest = data.size() > kEndSize + 0xffff ? data.size() - kEndSize - 0xffff : 0;
  // The signature alone is not enough, as its bytes may occur inside the comment: the comment
  // length must also reach exactly to the end of the data.
  while (le32(&data[end]) != kEndSignature || end + kEndSize + le16(&data[end + 20]) != data.size()) {
    if (end == lowest) return damaged("not a zip archive");
    --end;
  }
  const unsigned char* e = &data[end];
  const uint32_t count = le16(e + 10), dirSize = le32(e + 12), dirOffset = le32(e + 16);
  // These all-ones values are how zip64 says that the real number is stored elsewhere.
  if (count == 0xffff || dirOffset == 0xffffffff) return damaged("zip64 archives are not supported");
  // Added in 64 bits so the sum cannot wrap; the directory has to end before the end record
  // starts.
  if (uint64_t(dirOffset) + dirSize > end) return damaged("central directory out of bounds");

  std::vector<Record> records;
  records.reserve(count);
  size_t at = dirOffset;
  for (uint32_t i = 0; i < count; ++i) {
    // Checked before any field is read, so the whole fixed part lies in front of the end record.
    if (at + kCentralSize > end || le32(&data[at]) != kCentralSignature) return damaged("damaged central directory");
    const unsigned char* c = &data[at];
    Record r;
    // The high byte of the "version made by" field: the system whose attributes the entry carries.
    r.madeOn = c[5];
    r.flags = uint16_t(le16(c + 8));
    r.method = uint16_t(le16(c + 10));
    r.crc = le32(c + 16);
    r.packed = le32(c + 20);
    r.size = le32(c + 24);
    const size_t nameLen = le16(c + 28), extraLen = le16(c + 30), commentLen = le16(c + 32);
    r.attributes = le32(c + 38);
    r.localHeader = le32(c + 42);
    if (at + kCentralSize + nameLen > end) return damaged("damaged central directory");
    r.name.assign(reinterpret_cast<const char*>(c + kCentralSize), nameLen);
    records.push_back(std::move(r));
    // The extra field and comment are skipped unread. A name of 8 with neither moves on by 46 + 8
    // = 54; lengths that lead too far are caught by the check at the top of the next round.
    at += kCentralSize + nameLen + extraLen + commentLen;
  }
  return std::unique_ptr<ZipReader>(std::make_unique<InflateReader>(data, std::move(records)));
}

}  // namespace player
