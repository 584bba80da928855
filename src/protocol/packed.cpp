/*
 * Turns a manifest into one string of bytes and back. PackManifest sends the fields through a
 * Writer, which gathers the texts in a table and the rest in a body, and Finish joins them behind
 * the magic and the stamp. UnpackManifest checks the magic and stamp, loads the table, then takes
 * the fields through a Reader. The body has no field names or tags, so the order and the kind of
 * the calls are the format, and each write must be mirrored by its read. A failed read is
 * remembered in the Reader, and the result is judged once at the end.
 */
#include "protocol/packed.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace protocol {

namespace {

using playout::Campaign;
using playout::Creative;
using playout::Item;
using playout::Rendition;
using playout::Schedule;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kMagic = "mirvane packed manifest 1\n";

// A record that gains or loses a field needs the writer and the reader below to follow.
static_assert(sizeof(Rendition) == 32 && sizeof(Item) == 128 && sizeof(Schedule) == 176 && sizeof(Creative) == 72 &&
                  sizeof(Campaign) == 368 && sizeof(Output) == 184 && sizeof(Asset) == 24 && sizeof(AgentFile) == 104 &&
                  sizeof(Manifest) == 376,
              "a record changed: write and read its fields here, and change kMagic");

// The body refers to each text by its place in a table written once before it.
class Writer {
 public:
  // Seven bits to a byte, lowest first, so small numbers, counts and table places take a single
  // byte.
  void U(uint64_t v) { put(body_, v); }
  // Folds the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
  // become 0, 1, 2, 3.
  void I(int64_t v) { U((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void B(bool v) { body_.push_back(v ? 1 : 0); }
  // Writes no length, so the reader must ask for the same n.
  void Raw(const void* p, size_t n) { body_.append(static_cast<const char*>(p), n); }
  // The table keeps views, not copies: the bytes behind s must stay alive and unchanged until
  // Finish. With place 0 taken by the empty text, the first other text gets place 1, and a repeat
  // of it writes 1 again.
  void S(std::string_view s) {
    auto [it, fresh] = index_.try_emplace(s, texts_.size());
    if (fresh) texts_.push_back(s);
    U(it->second);
  }
  // A zero time is the single byte 0. Any other is 1, the count since the epoch and the offset;
  // the reader takes these as nanoseconds and seconds, so the units here must match.
  void T(const base::Time& t) {
    B(!t.IsZero());
    if (t.IsZero()) return;
    I(t.Sys().time_since_epoch().count());
    I(t.Offset().count());
  }
  // Each element must write at least one byte, because Reader::Count refuses a count above the
  // bytes that are left.
  template <class V, class F>
  void List(const std::vector<V>& list, F each) {
    U(list.size());
    for (const auto& v : list) each(v);
  }

  // The magic, the stamp, the table of texts, then the body.
  std::string Finish(std::string_view stamp) const {
    std::string out(kMagic);
    put(out, stamp.size());
    out += stamp;
    put(out, texts_.size());
    for (auto s : texts_) {
      put(out, s.size());
      out += s;
    }
    return out += body_;
  }

 private:
  // The high bit of a byte says that more follow. 300 gives 0xAC, its low seven bits with the
  // mark, then 0x02.
  static void put(std::string& out, uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }

  std::string body_;
  // Place 0 is the empty text from the start; this entry and the one in index_ must agree.
  std::vector<std::string_view> texts_{std::string_view()};
  std::unordered_map<std::string_view, uint64_t> index_{{std::string_view(), 0}};
};

// Walks the bytes by shortening b_ from the front. Failure is sticky: after Fail the reads still
// return something, but ok_ stays false, so a caller may read many fields and ask once. The
// table's views point into the input, which must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool Ok() const { return ok_; }
  bool AtEnd() const { return ok_ && b_.empty(); }
  // Returns false so that a caller can fail and return 0 or false in one statement.
  bool Fail() { return ok_ = false; }

  // Undoes put: 0xAC 0x02 gives 44 + (2 << 7) = 300. Ten bytes cover 64 bits, so a tenth byte that
  // still announces another fails, as does input that ends midway.
  uint64_t U() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (b_.empty()) return Fail();
      const auto c = static_cast<unsigned char>(b_.front());
      b_.remove_prefix(1);
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    return Fail();
  }
  // The lowest bit selects whether all bits are flipped: 3 gives 1 ^ -1 = -2.
  int64_t I() {
    const uint64_t u = U();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  bool B() {
    const uint64_t v = U();
    if (v > 1) Fail();
    return v == 1;
  }
  // When too few bytes are left, p is not touched, so a caller that uses the value anyway has to
  // set it beforehand.
  bool Raw(void* p, size_t n) {
    if (b_.size() < n) return Fail();
    std::memcpy(p, b_.data(), n);
    b_.remove_prefix(n);
    return true;
  }
  // The result is a view into the input. The length is compared before the cut, so a huge n from
  // damaged bytes fails instead of reaching substr.
  std::string_view Bytes(uint64_t n) {
    if (b_.size() < n) return Fail(), std::string_view();
    auto s = b_.substr(0, n);
    b_.remove_prefix(n);
    return s;
  }
  // A count of things that each take at least a byte: more than the bytes left is a damaged file.
  uint64_t Count() {
    const uint64_t n = U();
    if (n > b_.size()) return Fail();
    return n;
  }
  // last must be the highest enumerator, with the values running from 0 without gaps. A number
  // above it fails and yields the enumerator of value 0.
  template <class E>
  E Enum(E last) {
    const uint64_t v = U();
    if (v > static_cast<uint64_t>(last)) return Fail(), E{};
    return static_cast<E>(v);
  }

  // Must run before View, S or Shared, which look up places here. shared_ gets the same length as
  // texts_, so one range check serves both.
  void ReadTable() {
    const uint64_t n = Count();
    texts_.reserve(n);
    for (uint64_t i = 0; ok_ && i < n; ++i) texts_.push_back(Bytes(U()));
    shared_.resize(texts_.size());
  }
  std::string_view View() {
    const uint64_t i = U();
    if (i >= texts_.size()) return Fail(), std::string_view();
    return texts_[i];
  }
  std::string S() { return std::string(View()); }
  // One shared text per entry of the table, made when first used.
  base::SharedText Shared() {
    const uint64_t i = U();
    if (i >= texts_.size()) return Fail(), base::SharedText();
    // An empty entry means not made yet, except for the empty text, for which the default value
    // already serves.
    if (shared_[i].empty() && !texts_[i].empty()) shared_[i] = base::SharedText(texts_[i]);
    return shared_[i];
  }
  // A failed flag reads as false and so gives the zero time.
  base::Time T() {
    if (!B()) return {};
    const int64_t ns = I();
    const int64_t offset = I();
    return base::Time::Fixed(base::SysTime(std::chrono::nanoseconds(ns)), std::chrono::seconds(offset));
  }
  template <class V, class F>
  void List(std::vector<V>& list, F each) {
    const uint64_t n = Count();
    // Count has capped n at the bytes left, which bounds this allocation. After a failure the list
    // keeps its n elements, the later ones at their defaults, so it must not be used unless Ok
    // holds.
    list.resize(n);
    for (auto& v : list) {
      if (!ok_) break;
      each(v);
    }
  }

 private:
  std::string_view b_;
  bool ok_ = true;
  std::vector<std::string_view> texts_;
  std::vector<base::SharedText> shared_;
};

// JSON values keep their kind exactly: an unsigned and a signed number stay apart.
enum class JSONKind : uint8_t { Null, False, True, Signed, Unsigned, Float, Text, List, Object };

// Writes the kind, then what that kind needs; null, false and true are complete with the kind
// alone. Kinds without a case of their own, such as binary, are written as null.
void writeJSON(Writer& w, const OJson& j) {
  switch (j.type()) {
    case OJson::value_t::boolean:
      w.U(static_cast<uint64_t>(j.get<bool>() ? JSONKind::True : JSONKind::False));
      return;
    case OJson::value_t::number_integer:
      w.U(static_cast<uint64_t>(JSONKind::Signed));
      w.I(j.get<int64_t>());
      return;
    case OJson::value_t::number_unsigned:
      w.U(static_cast<uint64_t>(JSONKind::Unsigned));
      w.U(j.get<uint64_t>());
      return;
    case OJson::value_t::number_float: {
      w.U(static_cast<uint64_t>(JSONKind::Float));
      const double d = j.get<double>();
      // The eight bytes go out as they lie in memory, which keeps the value exact but ties it to
      // the machine's byte order.
      w.Raw(&d, sizeof d);
      return;
    }
    case OJson::value_t::string:
      w.U(static_cast<uint64_t>(JSONKind::Text));
      w.S(j.get_ref<const std::string&>());
      return;
    case OJson::value_t::array:
      w.U(static_cast<uint64_t>(JSONKind::List));
      w.U(j.size());
      for (const auto& v : j) writeJSON(w, v);
      return;
    case OJson::value_t::object:
      w.U(static_cast<uint64_t>(JSONKind::Object));
      w.U(j.size());
      for (const auto& [k, v] : j.items()) {
        w.S(k);
        writeJSON(w, v);
      }
      return;
    default:
      w.U(static_cast<uint64_t>(JSONKind::Null));
      return;
  }
}

// Recursion is bounded so that damaged bytes cannot exhaust the stack: the top value is depth 0,
// depth 256 is still read and 257 fails. A failed kind comes back as Null and ends the branch.
OJson readJSON(Reader& r, int depth = 0) {
  if (depth > 256) return r.Fail(), OJson();
  switch (r.Enum(JSONKind::Object)) {
    case JSONKind::Null:
      return nullptr;
    case JSONKind::False:
      return false;
    case JSONKind::True:
      return true;
    case JSONKind::Signed:
      return r.I();
    case JSONKind::Unsigned:
      return r.U();
    case JSONKind::Float: {
      double d = 0;
      r.Raw(&d, sizeof d);
      return d;
    }
    case JSONKind::Text:
      return r.S();
    case JSONKind::List: {
      OJson a = OJson::array();
      // The count is read once, and the loop stops at the first failure instead of running through
      // the rest of n.
      for (uint64_t n = r.Count(); r.Ok() && n > 0; --n) a.push_back(readJSON(r, depth + 1));
      return a;
    }
    case JSONKind::Object: {
      OJson o = OJson::object();
      for (uint64_t n = r.Count(); r.Ok() && n > 0; --n) {
        // The key needs its own statement: an assignment evaluates its right side first, so
        // o[r.S()] would read the value before the key.
        std::string k = r.S();
        o[k] = readJSON(r, depth + 1);
      }
      return o;
    }
  }
  return nullptr;
}

void write(Writer& w, const Item& it) {
  w.S(it.ID);
  w.S(it.Title);
  w.S(it.Artist);
  w.S(it.Lang);
  w.U(static_cast<uint64_t>(it.Kind));
  w.S(it.KindText);
  w.S(it.Role);
  w.I(it.DurationMS);
  w.B(it.HasAudio);
  w.List(it.Tags, [&](const base::SharedText& t) { w.S(t); });
  w.I(it.Weight);
  w.List(it.Renditions, [&](const Rendition& r) {
    w.S(r.Profile);
    w.S(r.Asset);
    w.S(r.Orientation);
    w.I(r.DurationMS);
  });
}

// Takes the fields in the order of the write above. Texts come through Shared, so items that
// repeat a text hold the same one.
void read(Reader& r, Item& it) {
  it.ID = r.Shared();
  it.Title = r.Shared();
  it.Artist = r.Shared();
  it.Lang = r.Shared();
  // Image is the upper bound here; a kind numbered after it would be refused until this bound is
  // moved.
  it.Kind = r.Enum(playout::ItemKind::Image);
  it.KindText = r.Shared();
  it.Role = r.Shared();
  it.DurationMS = r.I();
  it.HasAudio = r.B();
  r.List(it.Tags, [&](base::SharedText& t) { t = r.Shared(); });
  it.Weight = r.I();
  r.List(it.Renditions, [&](Rendition& x) {
    x.Profile = r.Shared();
    x.Asset = r.Shared();
    x.Orientation = r.Shared();
    x.DurationMS = r.I();
  });
}

void write(Writer& w, const Campaign& c) {
  w.S(c.ID);
  w.S(c.Advertiser);
  w.S(c.Category);
  w.I(c.Priority);
  w.T(c.Starts);
  w.T(c.Ends);
  const Schedule& s = c.Schedule;
  w.S(s.Type);
  w.List(s.Times, [&](const std::string& t) { w.S(t); });
  w.I(s.EveryMinutes);
  w.I(s.PerHour);
  w.I(s.PerDay);
  w.S(s.From);
  w.S(s.To);
  w.List(s.Days, [&](int64_t d) { w.I(d); });
  w.B(s.Hard);
  w.List(c.Creatives, [&](const Creative& cr) {
    w.U(static_cast<uint64_t>(cr.Target));
    w.S(cr.TargetText);
    w.I(cr.Weight);
    w.List(cr.Variants, [&](const Item& it) { write(w, it); });
  });
}

// The campaign's own texts are plain strings and are copied by S; the items in its variants go
// through read above and share theirs.
void read(Reader& r, Campaign& c) {
  c.ID = r.S();
  c.Advertiser = r.S();
  c.Category = r.S();
  c.Priority = r.I();
  c.Starts = r.T();
  c.Ends = r.T();
  Schedule& s = c.Schedule;
  s.Type = r.S();
  r.List(s.Times, [&](std::string& t) { t = r.S(); });
  s.EveryMinutes = r.I();
  s.PerHour = r.I();
  s.PerDay = r.I();
  s.From = r.S();
  s.To = r.S();
  r.List(s.Days, [&](int64_t& d) { d = r.I(); });
  s.Hard = r.B();
  r.List(c.Creatives, [&](Creative& cr) {
    cr.Target = r.Enum(playout::OutputKind::Display);
    cr.TargetText = r.S();
    cr.Weight = r.I();
    r.List(cr.Variants, [&](Item& it) { read(r, it); });
  });
}

// A fixed number of bytes without a length, and not entered in the table of texts.
void writeUUID(Writer& w, const base::UUID& u) { w.Raw(u.bytes.data(), u.bytes.size()); }
base::UUID readUUID(Reader& r) {
  base::UUID u;
  r.Raw(u.bytes.data(), u.bytes.size());
  return u;
}

}  // namespace

// w holds views into m until Finish, so m must not change in between. An optional part is preceded
// by a flag, and its fields are left out when the flag is 0.
std::string PackManifest(const Manifest& m, std::string_view stamp) {
  Writer w;
  writeUUID(w, m.PlayerID);
  w.B(m.ZoneID.has_value());
  if (m.ZoneID) writeUUID(w, *m.ZoneID);
  w.S(m.Country);
  w.S(m.Timezone);
  writeJSON(w, m.Settings.Value());
  w.List(m.Outputs, [&](const Output& o) {
    w.S(o.ID);
    w.U(static_cast<uint64_t>(o.Kind));
    w.S(o.KindText);
    w.I(o.Width);
    w.I(o.Height);
    w.S(o.Orientation);
    w.S(o.MaxProfile);
    w.S(o.VideoSoundPolicy);
  });
  w.List(m.Endpoints, [&](const std::string& e) { w.S(e); });
  for (const auto* items : {&m.Music, &m.Slides}) w.List(*items, [&](const Item& it) { write(w, it); });
  w.List(m.Campaigns, [&](const Campaign& c) { write(w, c); });
  w.List(m.Emergency, [&](const Item& it) { write(w, it); });
  w.List(m.Assets, [&](const Asset& a) {
    w.S(a.SHA256);
    w.I(a.Size);
    w.S(a.MIME);
  });
  w.B(m.Agent.has_value());
  if (m.Agent) {
    w.S(m.Agent->Version);
    // A map cannot go through List, so the same layout is made by hand: the count, then each key
    // with its fields.
    w.U(m.Agent->Files.size());
    for (const auto& [platform, f] : m.Agent->Files) {
      w.S(platform);
      w.S(f.URL);
      w.S(f.SHA256);
      w.I(f.Size);
      w.S(f.Sig);
    }
  }
  return w.Finish(stamp);
}

// Reads of single fields are not checked on the way; a partly filled m is dropped at the end if
// one of them failed.
base::Result<Manifest> UnpackManifest(std::string_view bytes, std::string_view stamp) {
  const base::Error damaged("packed manifest: damaged or cut");
  if (!bytes.starts_with(kMagic)) return base::Error("packed manifest: not one of this format");
  Reader r(bytes.substr(kMagic.size()));
  // The stamp is compared before the table and body are touched, as their layout is only known for
  // an equal stamp. A stamp that is cut short gives this error too.
  if (const std::string_view by = r.Bytes(r.U()); !r.Ok() || by != stamp)
    return base::Error("packed manifest: written by another build");
  r.ReadTable();
  if (!r.Ok()) return damaged;
  Manifest m;
  m.PlayerID = readUUID(r);
  if (r.B()) m.ZoneID = readUUID(r);
  m.Country = r.S();
  m.Timezone = r.S();
  // Absent and null settings compare equal; both read back as absent.
  if (OJson s = readJSON(r); !s.is_null()) m.Settings = base::AnyJSON(std::move(s));
  r.List(m.Outputs, [&](Output& o) {
    o.ID = r.S();
    o.Kind = r.Enum(playout::OutputKind::Display);
    o.KindText = r.S();
    o.Width = r.I();
    o.Height = r.I();
    o.Orientation = r.S();
    o.MaxProfile = r.S();
    o.VideoSoundPolicy = r.S();
  });
  r.List(m.Endpoints, [&](std::string& e) { e = r.S(); });
  for (auto* items : {&m.Music, &m.Slides}) r.List(*items, [&](Item& it) { read(r, it); });
  r.List(m.Campaigns, [&](Campaign& c) { read(r, c); });
  r.List(m.Emergency, [&](Item& it) { read(r, it); });
  r.List(m.Assets, [&](Asset& a) {
    a.SHA256 = r.Shared();
    a.Size = r.I();
    a.MIME = r.Shared();
  });
  if (r.B()) {
    AgentRelease rel;
    rel.Version = r.S();
    for (uint64_t n = r.Count(); r.Ok() && n > 0; --n) {
      std::string platform = r.S();
      AgentFile& f = rel.Files[platform];
      f.URL = r.S();
      f.SHA256 = r.S();
      f.Size = r.I();
      f.Sig = r.S();
    }
    m.Agent = std::move(rel);
  }
  // Catches a failure in an earlier read and also bytes left over after the last field.
  if (!r.AtEnd()) return damaged;
  return m;
}

}  // namespace protocol
