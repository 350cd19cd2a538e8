#pragma once
// The one JSON layer: a writer that produces the wire form exactly and a reader with the wire's
// reading rules. A record lists its fields once, in wire order, beside its type; writing and reading
// both come from that list:
//
//   inline constexpr auto wireFields(json::Of<User>) {
//     return std::tuple{json::field("id", &User::id), json::field("email", &User::email),
//                       json::omitEmpty("renewsAt", &User::renewsAt)};
//   }
//
// A value with another shape (a union, a computed key) gives toJson/fromJson overloads instead.
//
// Writing: keys in the order written; <, >, &, U+2028 and U+2029 escaped as \u003c...; invalid UTF-8
// written as \ufffd; integers as integers; floats in their shortest form ("5", "0.1", "1e-7", "1e+21");
// std::nullopt as null, so a never-set list (nullopt) and an empty one ([]) stay apart.
// Reading: keys matched exactly, else without regard to ASCII case; unknown keys ignored; null leaves a
// scalar or record alone, empties a list and resets an optional; a wrong type is an error (1.5 into an
// integer too); invalid UTF-8 in strings becomes U+FFFD.
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tormel::json {

// ---------------------------------------------------------------- field lists

// The tag through which a record's field list is found: wireFields(Of<T>) beside T.
template <class T>
struct Of {};

// How a field is written when its value is empty (empty text, no elements, false, zero, absent).
enum class WhenEmpty { Write, Omit, Null };

// One field of a record: its key, its member and what an empty value becomes.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  WhenEmpty empty = WhenEmpty::Write;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, WhenEmpty::Write};
}
// The key is left out when the value is empty.
template <class R, class M>
constexpr Field<R, M> omitEmpty(std::string_view key, M R::*member) {
  return {key, member, WhenEmpty::Omit};
}
// The value is written null when it is empty (and a null is read as empty, as always).
template <class R, class M>
constexpr Field<R, M> nullIfEmpty(std::string_view key, M R::*member) {
  return {key, member, WhenEmpty::Null};
}

namespace detail {
template <class T>
concept HasWireFields = requires { wireFields(Of<T>{}); };
}

// ---------------------------------------------------------------- values (reading)

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value boolean(bool b);
  static Value number(std::string literal);  // the literal as it appeared in the text
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isObject() const { return type_ == Type::Object; }
  bool isArray() const { return type_ == Type::Array; }
  bool isString() const { return type_ == Type::String; }
  bool isNumber() const { return type_ == Type::Number; }
  bool isBool() const { return type_ == Type::Bool; }

  bool asBool() const { return bool_; }
  const std::string& asString() const { return text_; }   // String
  const std::string& literal() const { return text_; }    // Number: its text
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // Object member by key: the last exact match, else the last match ignoring ASCII case; nullptr if none.
  const Value* find(std::string_view key) const;

  // The compact JSON text of this value (API escaping).
  std::string dump() const;

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// The whole text must be one JSON value (white space around it allowed).
Result<Value> parse(std::string_view text);

// Reads only the first JSON value of text; the rest is not looked at. An empty text (nothing but
// white space) gives a null value with *empty set to true. Errors are decode errors.
Result<Value> parseFirst(std::string_view text, bool* empty = nullptr);

// The name of a JSON type as error texts use it: "null", "bool", "number", "string", "array", "object".
std::string_view typeName(Value::Type t);

// ---------------------------------------------------------------- writer

class Writer {
 public:
  struct Options {
    bool escapeHtml = true;  // <, >, & as \u003c, \u003e, \u0026
    int indent = 0;          // spaces per level; 0 = compact
  };
  Writer() = default;
  explicit Writer(Options o) : opt_(o) {}

  // Structure. object()/array() take a function that writes the content.
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  template <class F>
  void object(F&& body) {
    beginObject();
    body();
    endObject();
  }
  template <class F>
  void array(F&& body) {
    beginArray();
    body();
    endArray();
  }
  void key(std::string_view k);

  // Scalars.
  void null();
  void boolean(bool b);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);  // a non-finite number marks the writer failed and writes null
  void string(std::string_view s);
  void raw(std::string_view jsonText);  // already encoded JSON, one value (laid out again when indenting)

  // Any value with a write() overload or a toJson(Writer&, const T&) found by lookup.
  template <class T>
  void value(const T& v);

  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }
  // Omitted when empty text, empty list, false, zero or absent optional.
  template <class T>
  void fieldOmitEmpty(std::string_view k, const T& v) {
    if (!isEmptyValue(v)) field(k, v);
  }
  template <class T>
  void writeField(std::string_view k, const T& v, WhenEmpty empty) {
    if (empty == WhenEmpty::Write || !isEmptyValue(v)) {
      field(k, v);
    } else if (empty == WhenEmpty::Null) {
      key(k);
      null();
    }
  }

  bool failed() const { return failed_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  template <class T>
  static bool isEmptyValue(const T& v);
  void beforeValue();
  void newline();
  Options opt_;
  std::string out_;
  struct Level {
    bool array;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  bool failed_ = false;
};

// Appends the JSON string literal of s (quotes included) to out.
void appendQuoted(std::string& out, std::string_view s, bool escapeHtml = true);
// The shortest text of a finite double as JSON writers of the wire write it.
std::string formatNumber(double v);

// Scalars and containers.
inline void write(Writer& w, const std::string& v) { w.string(v); }
inline void write(Writer& w, std::string_view v) { w.string(v); }
inline void write(Writer& w, const char* v) { w.string(v); }
inline void write(Writer& w, bool v) { w.boolean(v); }
inline void write(Writer& w, double v) { w.number(v); }
void write(Writer& w, const Value& v);  // laid out like any other value (indented too)
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void write(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>)
    w.integer(static_cast<int64_t>(v));
  else
    w.uinteger(static_cast<uint64_t>(v));
}
template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& x : v) w.value(x);
  w.endArray();
}
template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v)
    w.value(*v);
  else
    w.null();
}
template <class T>
void write(Writer& w, const std::shared_ptr<const T>& v) {
  if (v)
    w.value(*v);
  else
    w.null();
}

namespace detail {
template <class T>
concept HasToJson = requires(Writer& w, const T& v) { toJson(w, v); };
}

template <class T>
void Writer::value(const T& v) {
  if constexpr (detail::HasToJson<T>) {
    toJson(*this, v);
  } else if constexpr (detail::HasWireFields<T>) {
    static constexpr auto fields = wireFields(Of<T>{});
    beginObject();
    std::apply(
        [&](const auto&... f) {
          (writeField(f.key, v.*f.member, f.empty), ...);
        },
        fields);
    endObject();
  } else {
    write(*this, v);
  }
}

template <class T>
bool Writer::isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (requires { v.get(); v == nullptr; })
    return v == nullptr;
  else if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}

// The compact JSON text of any writable value, with the API's escaping.
template <class T>
std::string encode(const T& v) {
  Writer w;
  w.value(v);
  return w.take();
}
// Two-space indented form (files).
template <class T>
std::string encodeIndented(const T& v) {
  Writer w(Writer::Options{.escapeHtml = true, .indent = 2});
  w.value(v);
  return w.take();
}

// ---------------------------------------------------------------- reading into records

Status read(const Value& v, std::string& out);
Status read(const Value& v, bool& out);
Status read(const Value& v, double& out);
Status read(const Value& v, int64_t& out);
Status read(const Value& v, uint64_t& out);
Status read(const Value& v, int& out);
Status read(const Value& v, Value& out);  // any value, kept as it is

namespace detail {
Status readSigned(const Value& v, int64_t& out, int64_t min, int64_t max, std::string_view name);
Status readUnsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view name);
template <class T>
constexpr std::string_view intName() {
  constexpr std::string_view s[] = {"int8", "int16", "int32", "int64"}, u[] = {"uint8", "uint16", "uint32", "uint64"};
  constexpr size_t i = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  return std::is_signed_v<T> ? s[i] : u[i];
}
}  // namespace detail

// Other integer widths (ports, counters...): same rules, range checked.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> &&
           !std::is_same_v<T, uint64_t> && !std::is_same_v<T, int>)
Status read(const Value& v, T& out) {
  Status s;
  if constexpr (std::is_signed_v<T>) {
    int64_t x = out;
    s = detail::readSigned(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::intName<T>());
    if (s) out = static_cast<T>(x);
  } else {
    uint64_t x = out;
    s = detail::readUnsigned(v, x, std::numeric_limits<T>::max(), detail::intName<T>());
    if (s) out = static_cast<T>(x);
  }
  return s;
}

namespace detail {
template <class T>
concept HasFromJson = requires(const Value& v, T& out) {
  { fromJson(v, out) } -> std::same_as<Status>;
};
}

template <class T>
Status readAny(const Value& v, T& out);

template <class T>
Status read(const Value& v, std::vector<T>& out) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isArray()) return fail(decodeError("json: cannot read " + std::string(typeName(v.type())) + " into a list"));
  std::vector<T> items(v.items().size());
  for (size_t i = 0; i < items.size(); ++i)
    if (auto s = readAny(v.items()[i], items[i]); !s) return s;
  out = std::move(items);
  return {};
}

template <class T>
Status read(const Value& v, std::optional<T>& out) {
  if (v.isNull()) {
    out.reset();
    return {};
  }
  T item{};
  if (out) item = *out;
  if (auto s = readAny(v, item); !s) return s;
  out = std::move(item);
  return {};
}

// Field table of one object: f("key", field)("key2", field2)... Each key is looked up with
// Value::find; the first error is kept and later fields are still read.
class Fields {
 public:
  explicit Fields(const Value& obj) : obj_(obj) {}
  template <class T>
  Fields& operator()(std::string_view key, T& out) {
    if (const Value* v = obj_.find(key)) {
      if (auto s = readAny(*v, out); !s && !err_) err_ = wrap(s.error(), std::string("json: field \"") + std::string(key) + "\"");
    }
    return *this;
  }
  const Error& error() const { return err_; }

 private:
  const Value& obj_;
  Error err_;
};

// Reads an object through a field table. null leaves the record alone; another non-object is an error.
template <class F>
Status readObject(const Value& v, F&& table) {
  if (v.isNull()) return {};
  if (!v.isObject())
    return fail(decodeError("json: cannot read " + std::string(typeName(v.type())) + " into an object"));
  Fields f(v);
  table(f);
  if (f.error()) return fail(f.error());
  return {};
}

template <class T>
Status readAny(const Value& v, T& out) {
  if constexpr (detail::HasFromJson<T>) {
    return fromJson(v, out);
  } else if constexpr (detail::HasWireFields<T>) {
    static constexpr auto fields = wireFields(Of<T>{});
    return readObject(v, [&](Fields& table) {
      std::apply([&](const auto&... f) { (table(f.key, out.*f.member), ...); }, fields);
    });
  } else {
    return read(v, out);
  }
}

// Parses text and reads it into out.
template <class T>
Status decode(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  return readAny(*v, out);
}

}  // namespace tormel::json
