/*
 * Turns the parser's events into calls on a stack of frames, each reading an open array or object,
 * and holds the readers that record tables use for single members. Sax passes a value to the top
 * frame's Take; a frame returned for an array or object is pushed and reads the contents, while
 * null skips them. At the closing bracket the frame's End result goes to its parent's Done. Faults
 * of the text stop the parse, but decoding faults stay in the frames, so the rest of the text is
 * still checked for syntax.
 */
#include "base/json_stream.h"

#include <cstring>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace base::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::String:
      return "string";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float:
      return "number";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    default:
      return "null";
  }
}

Error TypeError(std::string_view type, std::string_view key, std::string_view want) {
  std::string t = "json: cannot unmarshal ";
  t.append(type).append(" into field ").append(key).append(" of type ").append(want);
  return Error(std::move(t));
}

namespace {

// The parser's events, handed to the frame on top of a stack of open arrays and objects.
class Sax {
 public:
  // The root stays at the bottom for the whole parse: close pops only what open pushed, so the
  // stack is never empty.
  explicit Sax(Frame& root) { stack_.push_back(&root); }

  bool null() { return scalar(Value{}); }
  bool boolean(bool b) { return scalar(Value{.kind = Kind::Bool, .b = b}); }
  bool number_integer(int64_t i) { return scalar(Value{.kind = Kind::Int, .i = i}); }
  bool number_unsigned(uint64_t u) { return scalar(Value{.kind = Kind::Uint, .u = u}); }
  bool number_float(double d, const std::string&) { return scalar(Value{.kind = Kind::Float, .d = d}); }
  bool string(std::string& s) { return scalar(Value{.kind = Kind::String, .s = &s}); }
  // JSON text has no binary values; the library's event interface requires the method all the
  // same.
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(size_t) { return open(Kind::Object); }
  bool start_array(size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // Keys inside a skipped value must not reach the frame, which would take them for its own.
    if (skip_ == 0) stack_.back()->Key(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    err_ = Error(std::string("json: ") + ex.what());
    return false;
  }

  const std::optional<Error>& err() const { return err_; }

 private:
  bool scalar(const Value& v) {
    if (skip_ == 0) stack_.back()->Take(v);
    return true;
  }
  bool open(Kind k) {
    // Skipped levels count too, so a deep value under an unknown key also fails. The 256th open
    // level passes, the 257th ends the parse.
    if (++depth_ > kMaxDepth) {
      err_ = Error("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      return false;
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Frame* f = stack_.back()->Take(Value{.kind = k});
    if (f) {
      stack_.push_back(f);
    } else {
      // The skipped value itself is the first level. For [[1]] under an unknown key skip_ goes 1,
      // 2, 1, 0, and only then do events reach the frame again.
      skip_ = 1;
    }
    return true;
  }
  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    Frame* f = stack_.back();
    // Popped first, so that the top is the parent when Done is called. Tree returns itself for
    // nested values, so the same pointer may be on the stack several times.
    stack_.pop_back();
    stack_.back()->Done(f->End());
    return true;
  }

  std::vector<Frame*> stack_;
  int depth_ = 0;
  int skip_ = 0;  // levels of a skipped array or object still open
  std::optional<Error> err_;
};

// Builds a tree; it reads its nested arrays and objects itself.
class Tree final : public Frame {
 public:
  explicit Tree(nlohmann::json& out) : root_(out) {}
  void Key(const std::string& key) override { key_ = key; }
  Frame* Take(const Value& v) override {
    nlohmann::json* slot = &root_;
    if (!open_.empty()) {
      nlohmann::json& top = *open_.back();
      if (top.is_object()) {
        // A repeated key finds the earlier member, and the assignment below replaces it, so the
        // last value counts.
        slot = &top[key_];
      } else {
        top.emplace_back();
        slot = &top.back();
      }
    }
    switch (v.kind) {
      case Kind::Null:
        *slot = nullptr;
        break;
      case Kind::Bool:
        *slot = v.b;
        break;
      case Kind::Int:
        *slot = v.i;
        break;
      case Kind::Uint:
        *slot = v.u;
        break;
      case Kind::Float:
        *slot = v.d;
        break;
      case Kind::String:
        *slot = *v.s;
        break;
      case Kind::Array:
        *slot = nlohmann::json::array();
        break;
      case Kind::Object:
        *slot = nlohmann::json::object();
        break;
    }
    if (v.kind != Kind::Array && v.kind != Kind::Object) return nullptr;
    open_.push_back(slot);
    return this;
  }
  Status End() override {
    open_.pop_back();
    return Ok();
  }

 private:
  nlohmann::json& root_;
  // The arrays and objects being filled, outermost first. Only the last one grows, so the
  // pointers to the others stay valid.
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

// Reads one value into an AnyJSON once it is complete.
class AnyFrame final : public Frame {
 public:
  explicit AnyFrame(AnyJSON& out) : out_(out), tree_(value_) {}
  void Key(const std::string& key) override { tree_.Key(key); }
  Frame* Take(const Value& v) override { return tree_.Take(v); }
  // For an array or object this runs once, at its own closing bracket: nested ones have tree_
  // itself on the parser's stack, so their End does not come here.
  Status End() override {
    (void)tree_.End();
    out_ = AnyJSON(value_);
    return Ok();
  }

 private:
  AnyJSON& out_;
  nlohmann::json value_;
  Tree tree_;
};

}  // namespace

Status Stream(std::string_view text, Frame& root) {
  Sax sax(root);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok) return sax.err() ? *sax.err() : Error("json: parse failed");
  // The parser takes a NUL byte for the end of the input, which would let anything after it pass.
  if (const void* nul = std::memchr(text.data(), 0, text.size())) {
    return Error("json: NUL byte at offset " + std::to_string(static_cast<const char*>(nul) - text.data()));
  }
  return Ok();
}

std::unique_ptr<Frame> TreeFrame(nlohmann::json& out) { return std::make_unique<Tree>(out); }

// ---- fields ----

void Faults::Set(size_t pos, Error e) {
  for (auto& [p, err] : list_) {
    if (p == pos) {
      err = std::move(e);
      return;
    }
  }
  list_.emplace_back(pos, std::move(e));
}

void Faults::Clear(size_t pos) {
  std::erase_if(list_, [pos](const auto& f) { return f.first == pos; });
}

Status Faults::First() const {
  const std::pair<size_t, Error>* first = nullptr;
  // The list is in the order the faults arose, but the lowest position is reported: with faults at
  // 3 and then 1, the one at 1 is returned.
  for (const auto& f : list_) {
    if (!first || f.first < first->first) first = &f;
  }
  return first ? Status(first->second) : Ok();
}

// Leaves the error in st for the record to collect. The null return makes the parser skip the
// contents when the refused value is an array or object.
Frame* Field::fail(std::string_view key, std::string_view want) {
  st = TypeError(KindName(v_.kind), key, want);
  return nullptr;
}

Frame* Field::Read(std::string& out) {
  if (v_.kind == Kind::String) {
    out.assign(*v_.s);
  } else if (v_.kind == Kind::Null) {
    // Null must overwrite, since a repeated key may have left an earlier value: {"a":"x","a":null}
    // ends as empty text.
    out.clear();
  } else {
    return fail("string");
  }
  return nullptr;
}

Frame* Field::Read(SharedText& out, bool pooled) {
  if (v_.kind == Kind::String) {
    out = pooled ? TextPool::Make(*v_.s) : SharedText(*v_.s);
  } else if (v_.kind == Kind::Null) {
    out = {};
  } else {
    return fail("string");
  }
  return nullptr;
}

Frame* Field::Read(bool& out) {
  if (v_.kind == Kind::Bool) {
    out = v_.b;
  } else if (v_.kind == Kind::Null) {
    out = false;
  } else {
    return fail("bool");
  }
  return nullptr;
}

namespace {
// The integer of v by the rules of json.h's Read(int64_t); the wanted type on failure.
std::string_view integer(const Value& v, int64_t& out) {
  switch (v.kind) {
    case Kind::Null:
      out = 0;
      return {};
    case Kind::Int:
      out = v.i;
      return {};
    case Kind::Uint:
      if (v.u > static_cast<uint64_t>(INT64_MAX)) return "int64";
      out = static_cast<int64_t>(v.u);
      return {};
    default:
      return "int";
  }
}

// Reads a list of scalars, each through read (which returns the wanted type of a value it
// refuses), with a type error naming key.
template <class E>
class ScalarList final : public Frame {
 public:
  using Read = std::string_view (*)(const Value& v, std::vector<E>& out);
  ScalarList(std::string_view key, std::vector<E>& out, Read read) : key_(key), out_(out), read_(read) {}
  Frame* Take(const Value& v) override {
    // After a fault the later elements are ignored, so End reports the first one. A nested array
    // or object is refused like any wrong type, and the null return skips its contents.
    if (err_) return nullptr;
    if (auto want = read_(v, out_); !want.empty()) err_ = TypeError(KindName(v.kind), key_, want);
    return nullptr;
  }
  Status End() override {
    out_.shrink_to_fit();  // a manifest's lists live as long as it does
    return err_ ? Status(*err_) : Ok();
  }

 private:
  std::string_view key_;
  std::vector<E>& out_;
  Read read_;
  std::optional<Error> err_;
};

// One element of a string list; null is the empty string.
template <class S>
std::string_view appendString(const Value& v, std::vector<S>& out) {
  if (v.kind == Kind::Null) {
    out.emplace_back();
  } else if (v.kind != Kind::String) {
    return "string";
  } else if constexpr (std::is_same_v<S, SharedText>) {
    out.push_back(TextPool::Make(*v.s));
  } else {
    out.push_back(*v.s);
  }
  return {};
}
}  // namespace

Frame* Field::Read(int64_t& out) {
  if (auto want = integer(v_, out); !want.empty()) return fail(want);
  return nullptr;
}

template <class S>
Frame* Field::stringList(std::vector<S>& out) {
  // Cleared before anything is read, so a repeated key starts the list over instead of adding to
  // the earlier one.
  out.clear();
  if (v_.kind == Kind::Null) return nullptr;
  if (v_.kind != Kind::Array) return fail("[]string");
  // The record's child slot owns the frame until its next nested field replaces it; by then this
  // one has left the parser's stack.
  return open(std::make_unique<ScalarList<S>>(key_, out, &appendString<S>));
}

Frame* Field::Read(std::vector<std::string>& out) { return stringList(out); }
Frame* Field::Read(std::vector<SharedText>& out) { return stringList(out); }

Frame* Field::Ints(std::vector<int64_t>& out) {
  out.clear();
  if (v_.kind == Kind::Null) return nullptr;
  if (v_.kind != Kind::Array) return fail("[]int");
  return open(std::make_unique<ScalarList<int64_t>>(key_, out, [](const Value& v, std::vector<int64_t>& list) {
    int64_t n = 0;
    // integer asks for int64 when a value is beyond INT64_MAX; a list names int for each refusal.
    if (!integer(v, n).empty()) return std::string_view("int");
    list.push_back(n);
    return std::string_view();
  }));
}

Frame* Field::Read(Time& out) {
  out = Time();
  if (v_.kind == Kind::Null) return nullptr;
  if (v_.kind != Kind::String) return fail("time");
  auto t = ParseRFC3339(*v_.s);
  if (!t) {
    st = t.error();
    return nullptr;
  }
  out = *t;
  return nullptr;
}

Frame* Field::ReadUUID(UUID& out) {
  out = UUID();
  std::optional<UUID> u;
  // Goes through the optional reader, so null and empty text both leave the default UUID set
  // above.
  Frame* f = ReadUUID(u);
  if (u) out = *u;
  return f;
}

Frame* Field::ReadUUID(std::optional<UUID>& out) {
  out.reset();
  if (v_.kind == Kind::Null) return nullptr;
  if (v_.kind != Kind::String) return fail("string");
  if (v_.s->empty()) return nullptr;
  auto u = UUID::Parse(*v_.s);
  if (!u) {
    // For the key id the error reads "json: field id: " followed by the reason from UUID::Parse.
    st = u.error().Wrap("json: field " + std::string(key_));
    return nullptr;
  }
  out = *u;
  return nullptr;
}

Frame* Field::Any(AnyJSON& out, bool object) {
  out = AnyJSON();
  if (v_.kind == Kind::Null) return nullptr;
  if (object && v_.kind != Kind::Object) return fail("object");
  auto f = std::make_unique<AnyFrame>(out);
  Frame* nested = f->Take(v_);
  if (!nested) {
    (void)f->End();
    return nullptr;
  }
  // Hands out f rather than nested, the inner tree, whose End would close the value without
  // storing it in out.
  return open(std::move(f));
}

}  // namespace base::json
