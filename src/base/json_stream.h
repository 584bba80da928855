#pragma once
// Decoding JSON straight into records as the parser meets the values, without building a tree.
// The rules are those of base/json.h (missing keys and null give zero values, unknown keys are
// ignored, a value of the wrong JSON type fails the document) with the same error texts. Where a
// document has several faults, the one reported is the one the tree decoders would report: a
// syntax error first, then the first failing field in each record's own order, the first failing
// element of a list, and of a map the failing entry whose key sorts first. A key given twice
// counts once, with its last value, as in a tree.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/any_json.h"
#include "base/error.h"
#include "base/shared_text.h"
#include "base/time.h"
#include "base/uuid.h"

namespace base::json {

// Deeper nesting fails the parse: every later walk over a value (conversions, comparison, text)
// recurses once per level.
inline constexpr int kMaxDepth = 256;

enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

// One value as the parser meets it: a scalar, or the start of an array or object.
struct Value {
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  // Kind::String. The parser's own buffer: copy it, since moving from it would cost the parser
  // its capacity and a few reallocations on every later long string.
  const std::string* s = nullptr;
};

// The JSON type name of a value in error texts ("number", "object", ...).
std::string_view KindName(Kind k);
Error TypeError(std::string_view type, std::string_view key, std::string_view want);

// Reads the values of one array or object; the root frame reads the document's one value.
class Frame {
 public:
  virtual ~Frame() = default;
  // The key of the next value (objects only).
  virtual void Key(const std::string& key) { (void)key; }
  // The next value. For an array or object, returns the frame that reads its contents (which may
  // be this one), or null to skip them.
  virtual Frame* Take(const Value& v) = 0;
  // A frame returned by Take has ended with st.
  virtual void Done(Status st) { (void)st; }
  // This frame's array or object has ended; its own result.
  virtual Status End() { return Ok(); }
};

// Parses text into root. Only faults of the text itself are returned (syntax, nesting deeper than
// kMaxDepth, a NUL byte); a frame keeps its own decoding faults.
Status Stream(std::string_view text, Frame& root);

// A frame that builds a tree into out; as the root frame it reads a whole document.
std::unique_ptr<Frame> TreeFrame(nlohmann::json& out);

// ---- records ----

class Field;

// How one record type reads its fields, in the order in which their faults are reported.
template <class T>
struct FieldDef {
  std::string_view key;
  Frame* (*read)(Field& f, T& out);
  std::string_view wrap = {};  // when set, this field's errors read "<wrap>: <error>"
};

template <class T>
struct Fields {
  std::string_view what;  // the record's name in type errors ("item")
  std::span<const FieldDef<T>> defs;
};

// Reads one value into one member, by the rules of base/json.h's Read. A fault is left in st;
// a returned frame reads the value's contents.
class Field {
 public:
  Field(const Value& v, std::string_view key, std::unique_ptr<Frame>& child) : v_(v), key_(key), child_(child) {}

  Frame* Read(std::string& out);
  Frame* Read(bool& out);
  Frame* Read(int64_t& out);  // integers only
  Frame* Read(std::vector<std::string>& out);
  // Through the current TextPool, when there is one and pooled is set.
  Frame* Read(SharedText& out, bool pooled = true);
  Frame* Read(std::vector<SharedText>& out);
  // A list of integers: each integer or null (0); the element type in errors is "int".
  Frame* Ints(std::vector<int64_t>& out);
  // RFC 3339 text.
  Frame* Read(Time& out);
  // A UUID text; an empty one counts as absent.
  Frame* ReadUUID(UUID& out);
  Frame* ReadUUID(std::optional<UUID>& out);
  // Any JSON value but null; when object is set only an object (or null).
  Frame* Any(AnyJSON& out, bool object);
  // A record (null: the zero value).
  template <class T>
  Frame* Record(T& out, const Fields<T>& fields);
  template <class T>
  Frame* Record(std::optional<T>& out, const Fields<T>& fields);
  // A list of records (null: empty). Anything but an array fails as type want under errKey.
  template <class T>
  Frame* List(std::vector<T>& out, const Fields<T>& fields, std::string_view errKey, std::string_view want);
  // A JSON object of records by key (null: empty).
  template <class T>
  Frame* Map(std::map<std::string, T>& out, const Fields<T>& fields);

  Status st = Ok();

 private:
  // A type error for this value under key (this field's own key unless given).
  Frame* fail(std::string_view want) { return fail(key_, want); }
  Frame* fail(std::string_view key, std::string_view want);
  // A list of strings, each element std::string or SharedText (null: empty).
  template <class S>
  Frame* stringList(std::vector<S>& out);
  template <class F>
  Frame* open(std::unique_ptr<F> f) {
    F* p = f.get();
    child_ = std::move(f);
    return p;
  }

  const Value& v_;
  std::string_view key_;
  std::unique_ptr<Frame>& child_;
};

// The faults of one record: each by its field's position in the reporting order. Faults are
// rare, so this stays empty and costs nothing on good input.
class Faults {
 public:
  void Set(size_t pos, Error e);
  void Clear(size_t pos);
  Status First() const;
  void Reset() { list_.clear(); }

 private:
  std::vector<std::pair<size_t, Error>> list_;
};

// Reads one JSON object into a record through its field table.
template <class T>
class RecordFrame final : public Frame {
 public:
  explicit RecordFrame(const Fields<T>& fields) : fields_(fields) {}
  // Starts over on a fresh object read into out.
  void Reset(T* out) {
    out_ = out;
    cur_ = -1;
    faults_.Reset();
  }
  void Key(const std::string& key) override {
    cur_ = -1;
    for (size_t i = 0; i < fields_.defs.size(); ++i) {
      if (fields_.defs[i].key == key) {
        cur_ = static_cast<int>(i);
        faults_.Clear(i);  // a key given again counts with its last value only
        return;
      }
    }
  }
  Frame* Take(const Value& v) override {
    if (cur_ < 0) return nullptr;
    const auto& def = fields_.defs[static_cast<size_t>(cur_)];
    Field f(v, def.key, child_);
    Frame* c = def.read(f, *out_);
    if (!f.st) Done(f.st);
    return c;
  }
  void Done(Status st) override {
    if (st || cur_ < 0) return;
    const auto& def = fields_.defs[static_cast<size_t>(cur_)];
    faults_.Set(static_cast<size_t>(cur_), def.wrap.empty() ? st.error() : st.error().Wrap(def.wrap));
  }
  Status End() override { return faults_.First(); }

 private:
  const Fields<T>& fields_;
  T* out_ = nullptr;
  int cur_ = -1;
  Faults faults_;
  std::unique_ptr<Frame> child_;
};

// Reads a JSON array of records; the first failing element fails the list.
template <class T>
class ListFrame final : public Frame {
 public:
  ListFrame(std::vector<T>& out, const Fields<T>& fields) : out_(out), elem_(fields), what_(fields.what) {}
  Frame* Take(const Value& v) override {
    out_.emplace_back();
    if (v.kind == Kind::Null) return nullptr;
    if (v.kind != Kind::Object) {
      Done(TypeError(KindName(v.kind), what_, "object"));
      return nullptr;
    }
    elem_.Reset(&out_.back());
    return &elem_;
  }
  void Done(Status st) override {
    if (!st && !err_) err_ = st.error();
  }
  Status End() override {
    // Growth by doubling leaves up to half of a long list unused for as long as the record lives.
    out_.shrink_to_fit();
    return err_ ? Status(*err_) : Ok();
  }

 private:
  std::vector<T>& out_;
  RecordFrame<T> elem_;
  std::string_view what_;
  std::optional<Error> err_;
};

// Reads a JSON object of records by key; of the failing entries, the one whose key sorts first
// fails the map (a tree's sorted object meets it first).
template <class T>
class MapFrame final : public Frame {
 public:
  MapFrame(std::map<std::string, T>& out, const Fields<T>& fields) : out_(out), elem_(fields), what_(fields.what) {}
  void Key(const std::string& key) override {
    auto [it, fresh] = out_.try_emplace(key);
    if (!fresh) it->second = T{};
    cur_ = it;
    faults_.erase(it->first);
  }
  Frame* Take(const Value& v) override {
    if (v.kind == Kind::Null) return nullptr;
    if (v.kind != Kind::Object) {
      Done(TypeError(KindName(v.kind), what_, "object"));
      return nullptr;
    }
    elem_.Reset(&cur_->second);
    return &elem_;
  }
  void Done(Status st) override {
    if (!st) faults_.insert_or_assign(cur_->first, st.error());
  }
  Status End() override { return faults_.empty() ? Ok() : Status(faults_.begin()->second); }

 private:
  std::map<std::string, T>& out_;
  RecordFrame<T> elem_;
  std::string_view what_;
  typename std::map<std::string, T>::iterator cur_;
  std::map<std::string, Error, std::less<>> faults_;
};

// The reader of one member, for field tables: {"id", Member<&Item::ID>}.
template <class>
struct ClassOf;
template <class C, class M>
struct ClassOf<M C::*> {
  using type = C;
};
template <auto M>
Frame* Member(Field& f, typename ClassOf<decltype(M)>::type& r) {
  return f.Read(r.*M);
}
// A text member whose values seldom repeat (IDs, titles): a pool would only spend a lookup on it.
template <auto M>
Frame* UniqueText(Field& f, typename ClassOf<decltype(M)>::type& r) {
  return f.Read(r.*M, false);
}

// Decodes a document holding one record. Only an object is accepted at the top (or null, as
// the zero value, when nullOK).
template <class T>
Result<T> DecodeRecord(std::string_view text, const Fields<T>& fields, bool nullOK) {
  struct Root final : Frame {
    Root(const Fields<T>& f) : rec(f) {}
    Frame* Take(const Value& v) override {
      if (v.kind == Kind::Object) {
        rec.Reset(&out);
        return &rec;
      }
      if (v.kind != Kind::Null || !nullOK) st = TypeError(KindName(v.kind), rec_what, "object");
      return nullptr;
    }
    void Done(Status s) override { st = std::move(s); }
    RecordFrame<T> rec;
    T out{};
    Status st = Ok();
    bool nullOK = false;
    std::string_view rec_what;
  } root(fields);
  root.nullOK = nullOK;
  root.rec_what = fields.what;
  if (auto st = Stream(text, root); !st) return st.error();
  if (!root.st) return root.st.error();
  return std::move(root.out);
}

template <class T>
Frame* Field::Record(T& out, const Fields<T>& fields) {
  out = T{};
  if (v_.kind == Kind::Null) return nullptr;
  if (v_.kind != Kind::Object) return fail(fields.what, "object");
  auto f = std::make_unique<RecordFrame<T>>(fields);
  f->Reset(&out);
  return open(std::move(f));
}

template <class T>
Frame* Field::Record(std::optional<T>& out, const Fields<T>& fields) {
  out.reset();
  if (v_.kind == Kind::Null) return nullptr;
  if (v_.kind != Kind::Object) return fail(fields.what, "object");
  return Record(out.emplace(), fields);
}

template <class T>
Frame* Field::List(std::vector<T>& out, const Fields<T>& fields, std::string_view errKey, std::string_view want) {
  out.clear();
  if (v_.kind == Kind::Null) return nullptr;
  if (v_.kind != Kind::Array) return fail(errKey, want);
  return open(std::make_unique<ListFrame<T>>(out, fields));
}

template <class T>
Frame* Field::Map(std::map<std::string, T>& out, const Fields<T>& fields) {
  out.clear();
  if (v_.kind == Kind::Null) return nullptr;
  if (v_.kind != Kind::Object) return fail(key_, "object");
  return open(std::make_unique<MapFrame<T>>(out, fields));
}

}  // namespace base::json
