// Templates of the JSON codec; included at the end of json.h, not on its own.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include "platform/error.h"

namespace plat::json {

namespace detail {

namespace bj = boost::json;

// The field a value is read into, for error texts: a chain of field names up to the
// outermost record, whose type name the root link carries.
struct Where {
  // The enclosing field, or null at the outermost record. Links live on the stack of ReadRecord,
  // so a chain is valid only while the nested read runs.
  const Where* up = nullptr;
  std::string_view field;
  // Set only on the outermost link; deeper links leave it empty.
  std::string_view record;
};

// What needs no template lives in json.cpp.
std::string EncodeBase64(const Bytes& b);
Status DecodeBase64(std::string_view text, Bytes& out);
std::string FormatTime(const Time& t);
// A float written with its own shortest digits (0.1f as 0.1, not 0.10000000149011612).
double ShortestAsDouble(float f);
Status ParseTime(std::string_view text, Time& out);
std::string ShortTypeName(const char* mangled);
bool FoldEqual(std::string_view a, std::string_view b);
Result<bj::value> Parse(std::string_view text, bool whole);
Result<bj::value> ParseFirstFrom(const PieceReader& read, std::size_t limit);
std::string Emit(const bj::value& jv, std::string_view indent, bool pretty);
// The compact writer's pieces: a quoted text, a double, a whole value.
void AppendQuoted(std::string& out, std::string_view s);
void AppendDouble(std::string& out, double d);
void AppendValue(std::string& out, const bj::value& jv);
// "json: cannot unmarshal <kind of jv> into <where> of type <type>[: <why>]".
Error KindError(const bj::value& jv, const Where* at, std::string_view type, std::string_view why = {});

// These traits match exact types. Bytes derives from std::vector yet is not IsVector, so it gets
// its Base64 branch and is not written as an array of numbers.
template <class T> struct IsVector : std::false_type {};
template <class U, class A> struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class U> struct IsOptional<std::optional<U>> : std::true_type {};
// Only maps keyed by std::string qualify, since a JSON key is text.
template <class T> struct IsStringMap : std::false_type {};
template <class V, class C, class A> struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T> struct IsPointer : std::false_type {};
template <class U> struct IsPointer<std::unique_ptr<U>> : std::true_type {};
template <class U> struct IsPointer<std::shared_ptr<U>> : std::true_type {};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;
// bool is an integral type in C++, so it is excluded here to be written as true or false and not
// as a number.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;
// A described type is excluded from the three custom concepts, so its member list is used even if
// it also has ToJson, WriteJson or FromJson.
template <class T>
concept CustomWrite = !Described<T> && requires(const T& t) {
  { t.ToJson() } -> std::convertible_to<bj::value>;
};
template <class T>
concept CustomStream = !Described<T> && requires(const T& t, Writer& w) { t.WriteJson(w); };
template <class T>
concept CustomRead = !Described<T> && requires(T& t, const bj::value& jv) {
  { t.FromJson(jv) } -> std::same_as<Status>;
};

// Public members only, with those of described bases included; reading and writing both walk this
// list.
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

// Fields named in lower camel case belong to the program, not to the document.
constexpr bool Internal(std::string_view name) { return !name.empty() && name[0] >= 'a' && name[0] <= 'z'; }

// Names T for error texts, looking through optionals and pointers to what they hold: an optional
// vector of 32-bit signed integers is "list of int32".
template <class T>
const std::string& TypeName() {
  // Built on first use and kept until the program ends, so the string_view that ReadRecord takes
  // of it stays valid.
  static const std::string name = [] {
    if constexpr (std::same_as<T, bool>) return std::string("bool");
    else if constexpr (Integer<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    else if constexpr (std::same_as<T, float>) return std::string("float");
    else if constexpr (std::floating_point<T>) return std::string("double");
    else if constexpr (std::same_as<T, std::string>) return std::string("string");
    else if constexpr (std::same_as<T, Bytes>) return std::string("Bytes");
    else if constexpr (std::same_as<T, Time>) return std::string("Time");
    else if constexpr (std::same_as<T, Duration>) return std::string("Duration");
    else if constexpr (IsOptional<T>::value) return TypeName<typename T::value_type>();
    else if constexpr (IsPointer<T>::value) return TypeName<typename T::element_type>();
    else if constexpr (IsVector<T>::value) return "list of " + TypeName<typename T::value_type>();
    else if constexpr (IsStringMap<T>::value) return "map of " + TypeName<typename T::mapped_type>();
    else return ShortTypeName(typeid(T).name());
  }();
  return name;
}

// Declared ahead because WriteRecord and Write call each other for nested records.
template <class T>
bj::value Write(const T& v);

// boost::json::object keeps the order of insertion, so the keys come out in the order of the
// member list.
template <class T>
bj::object WriteRecord(const T& v) {
  bj::object o;
  boost::mp11::mp_for_each<Members<T>>([&](auto d) {
    if (!Internal(d.name)) o.emplace(d.name, Write(v.*d.pointer));
  });
  return o;
}

// The branch is chosen at compile time from the static type of v. Append has the same branches for
// text output, so a kind added or changed here must be changed there too, or Marshal and
// MarshalIndent would differ.
template <class T>
bj::value Write(const T& v) {
  if constexpr (Described<T>) {
    return WriteRecord(v);
  } else if constexpr (std::same_as<T, bool>) {
    return bj::value(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) return bj::value(static_cast<std::int64_t>(v));
    else return bj::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::same_as<T, float>) {
    // float needs its own branch before the general floating-point one, which would widen it and
    // show digits the float never had.
    return bj::value(ShortestAsDouble(v));
  } else if constexpr (std::floating_point<T>) {
    return bj::value(static_cast<double>(v));
  } else if constexpr (std::same_as<T, std::string>) {
    return bj::value(v);
  } else if constexpr (std::same_as<T, Bytes>) {
    return bj::value(EncodeBase64(v));
  } else if constexpr (std::same_as<T, Time>) {
    return bj::value(FormatTime(v));
  } else if constexpr (std::same_as<T, Duration>) {
    return bj::value(static_cast<std::int64_t>(v.count()));
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    // An absent value or empty pointer becomes null; otherwise the content is written with no
    // trace of the wrapper.
    return v ? Write(*v) : bj::value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    bj::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Write(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    bj::object o;
    for (const auto& [k, e] : v) o.emplace(k, Write(e));
    return o;
  } else if constexpr (CustomWrite<T>) {
    return v.ToJson();
  } else {
    // The condition depends on T, so it fails only when this branch is really instantiated for an
    // unsupported type.
    static_assert(sizeof(T) == 0, "plat::json cannot write this type: describe it or give it ToJson()");
  }
}

template <Integer T>
void AppendInteger(std::string& out, T v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters.
  // to_chars adds no terminator; end marks the length.
  char buf[24];
  char* end;
  if constexpr (std::is_signed_v<T>) end = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v)).ptr;
  else end = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(v)).ptr;
  out.append(buf, end);
}

// Writes what Write would build, in the same order and bytes, as text.
template <class T>
void Append(Writer& w, const T& v) {
  // Text() returns the same string object on each call, so out stays valid even after a nested
  // element has caused a flush; the flush only empties it.
  std::string& out = w.Text();
  if constexpr (Described<T>) {
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      // Internal fields leave before the comma is written, so skipping one, even the first, leaves
      // no stray comma.
      if (Internal(d.name)) return;
      if (!first) w.Text() += ',';
      first = false;
      AppendQuoted(w.Text(), d.name);
      w.Text() += ':';
      Append(w, v.*d.pointer);
    });
    w.Text() += '}';
  } else if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    AppendInteger(out, v);
  } else if constexpr (std::same_as<T, float>) {
    AppendDouble(out, ShortestAsDouble(v));
  } else if constexpr (std::floating_point<T>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::same_as<T, std::string>) {
    AppendQuoted(out, v);
  } else if constexpr (std::same_as<T, Bytes>) {
    AppendQuoted(out, EncodeBase64(v));
  } else if constexpr (std::same_as<T, Time>) {
    AppendQuoted(out, FormatTime(v));
  } else if constexpr (std::same_as<T, Duration>) {
    AppendInteger(out, static_cast<std::int64_t>(v.count()));
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    if (v) Append(w, *v);
    else out += "null";
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Text() += ',';
      first = false;
      Append(w, e);
      // Lists and maps hand text on after each element; a record does not do so by itself. A piece
      // can therefore exceed PieceBytes by the size of the last element, and Writer::Flush is
      // still needed for the remainder.
      w.Spill();
    }
    w.Text() += ']';
  } else if constexpr (IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.Text() += ',';
      first = false;
      AppendQuoted(w.Text(), k);
      w.Text() += ':';
      Append(w, e);
      w.Spill();
    }
    // The closing bracket goes through the writer after the last spill, so it may be the first
    // character of the next piece.
    w.Text() += '}';
  } else if constexpr (CustomStream<T>) {
    // Tested before ToJson, so a type that has both is streamed and no tree is built for it.
    v.WriteJson(w);
  } else if constexpr (CustomWrite<T>) {
    AppendValue(out, v.ToJson());
  } else {
    static_assert(sizeof(T) == 0, "plat::json cannot write this type: describe it or give it ToJson()");
  }
}

// Declared ahead because ReadRecord and Read call each other.
template <class T>
Status Read(const bj::value& jv, T& v, const Where* at);

// Changes v only when the number fits. A literal with a fraction or exponent, such as 1.0, is held
// as a double and ends in the error at the bottom, even if its value is whole.
template <Integer T>
Status ReadInteger(const bj::value& jv, T& v, const Where* at) {
  using L = std::numeric_limits<T>;
  if (const std::int64_t* i = jv.if_int64()) {
    // The sign is tested before the cast to unsigned, since -1 would turn into the largest 64-bit
    // value. For a uint8 field 255 passes and 300 does not.
    bool fits = std::is_signed_v<T> ? (*i >= static_cast<std::int64_t>(L::min()) &&
                                       *i <= static_cast<std::int64_t>(L::max()))
                                    : (*i >= 0 && static_cast<std::uint64_t>(*i) <= static_cast<std::uint64_t>(L::max()));
    if (fits) {
      v = static_cast<T>(*i);
      return {};
    }
  } else if (const std::uint64_t* u = jv.if_uint64()) {
    // Parsed integers are held as uint64 only above the int64 maximum, so in practice this accepts
    // them for 64-bit unsigned fields.
    if (*u <= static_cast<std::uint64_t>(L::max())) {
      v = static_cast<T>(*u);
      return {};
    }
  }
  return Fail(KindError(jv, at, TypeName<T>()));
}

template <std::floating_point T>
Status ReadFloat(const bj::value& jv, T& v, const Where* at) {
  // Integers are accepted as well, so 5 can be read into a double; beyond 2^53 they may be
  // rounded. The range test below is written as a negated "inside", which also turns away NaN, and
  // makes 1e39 an error for a float field.
  double d = 0;
  if (const std::int64_t* i = jv.if_int64()) d = static_cast<double>(*i);
  else if (const std::uint64_t* u = jv.if_uint64()) d = static_cast<double>(*u);
  else if (const double* p = jv.if_double()) d = *p;
  else return Fail(KindError(jv, at, TypeName<T>()));
  // Infinity comes only from a literal beyond the double range.
  if (!(d >= -static_cast<double>(std::numeric_limits<T>::max()) && d <= static_cast<double>(std::numeric_limits<T>::max())))
    return Fail(KindError(jv, at, TypeName<T>()));
  v = static_cast<T>(d);
  return {};
}

template <class T>
Status ReadRecord(const bj::value& jv, T& v, const Where* at) {
  const bj::object* obj = jv.if_object();
  if (!obj) return Fail(KindError(jv, at, TypeName<T>()));
  // Goes through the document's keys, not the fields, so a field without a key is not touched and
  // a key without a field falls through. If two keys match one scalar field, the later one in the
  // document counts.
  for (const auto& kv : *obj) {
    std::string_view key = kv.key();
    Status st;
    bool found = false;
    // An exact name wins; only then does the first field equal up to case take the key.
    auto match = [&](bool folded) {
      boost::mp11::mp_for_each<Members<T>>([&](auto d) {
        // mp_for_each cannot be left early, so found makes the remaining fields do nothing. It
        // also keeps a second field with the same folded name from taking the key.
        if (found || Internal(d.name)) return;
        if (folded ? !FoldEqual(d.name, key) : std::string_view(d.name) != key) return;
        found = true;
        // The type name is given only when there is no outer link, which makes this link the root
        // that KindError looks for.
        Where here{at, d.name, at ? std::string_view() : std::string_view(TypeName<T>())};
        st = Read(kv.value(), v.*d.pointer, &here);
      });
    };
    // With fields Id and ID, the key "ID" goes to ID in the first pass; in one folded pass it
    // would have gone to Id, the earlier field.
    match(false);
    if (!found) match(true);
    // Stops at the first failure; fields read before it keep their new values.
    if (!st) return st;
  }
  return {};
}

template <class T>
Status Read(const bj::value& jv, T& v, const Where* at) {
  // Null is handled before the type is looked at, so it does not clear an optional or pointer that
  // already holds something, and FromJson is not called for it.
  if (jv.is_null()) return {};
  if constexpr (Described<T>) {
    return ReadRecord(jv, v, at);
  } else if constexpr (std::same_as<T, bool>) {
    const bool* b = jv.if_bool();
    if (!b) return Fail(KindError(jv, at, TypeName<T>()));
    v = *b;
    return {};
  } else if constexpr (Integer<T>) {
    return ReadInteger(jv, v, at);
  } else if constexpr (std::floating_point<T>) {
    return ReadFloat(jv, v, at);
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, Bytes> || std::same_as<T, Time>) {
    const bj::string* s = jv.if_string();
    if (!s) return Fail(KindError(jv, at, TypeName<T>()));
    if constexpr (std::same_as<T, std::string>) {
      v.assign(s->data(), s->size());
      return {};
    } else {
      Status st;
      if constexpr (std::same_as<T, Bytes>) st = DecodeBase64(*s, v);
      else st = ParseTime(*s, v);
      // The decoder's reason is added to the field's description, giving for example "... of type
      // Time: not an RFC 3339 time".
      if (!st) return Fail(KindError(jv, at, TypeName<T>(), st.error().text));
      return {};
    }
  } else if constexpr (std::same_as<T, Duration>) {
    std::int64_t n = 0;
    // The error is built anew because the one from ReadInteger would name int64 as the type.
    if (Status st = ReadInteger(jv, n, at); !st) return Fail(KindError(jv, at, TypeName<T>()));
    v = Duration(n);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    // A value already present is read in place, so a record keeps the fields that the document
    // does not mention.
    if (v) return Read(jv, *v, at);
    // Stays absent when the value does not decode.
    typename T::value_type e{};
    if (Status st = Read(jv, e, at); !st) return st;
    v = std::move(e);
    return {};
  } else if constexpr (IsVector<T>::value) {
    const bj::array* a = jv.if_array();
    if (!a) return Fail(KindError(jv, at, TypeName<T>()));
    // Round brackets are needed: they create that many default elements, where braces could mean a
    // list holding the size. A null element keeps its default, so [1,null,3] read as integers is
    // 1, 0, 3.
    T out(a->size());
    for (std::size_t i = 0; i < a->size(); ++i)
      if (Status st = Read((*a)[i], out[i], at); !st) return st;
    // The old list is replaced as a whole, and only once every element has decoded.
    v = std::move(out);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    const bj::object* o = jv.if_object();
    if (!o) return Fail(KindError(jv, at, TypeName<T>()));
    // Entries are merged into the map: a key already there gets a fresh value, other old keys
    // stay. On failure the entries read so far remain.
    for (const auto& kv : *o) {
      typename T::mapped_type e{};
      if (Status st = Read(kv.value(), e, at); !st) return st;
      v.insert_or_assign(std::string(kv.key()), std::move(e));
    }
    return {};
  } else if constexpr (IsPointer<T>::value) {
    using E = typename T::element_type;
    // An empty pointer gets a new object first, which stays there even if the read then fails. A
    // pointer already set is read in place, so other owners of a shared_ptr see the change. An
    // abstract type needs such an object, as none can be created here.
    if (!v) {
      if constexpr (std::is_abstract_v<E> || !std::is_default_constructible_v<E>)
        return Fail(KindError(jv, at, TypeName<T>(), "no concrete record to read into"));
      else if constexpr (std::same_as<T, std::shared_ptr<E>>) v = std::make_shared<E>();
      else v = std::make_unique<E>();
    }
    return Read(jv, *v, at);
  } else if constexpr (CustomRead<T>) {
    // at is not passed on, so an error from FromJson does not name the enclosing fields.
    return v.FromJson(jv);
  } else {
    static_assert(sizeof(T) == 0, "plat::json cannot read this type: describe it or give it FromJson()");
  }
}

}  // namespace detail

template <class T>
boost::json::value ToValue(const T& v) {
  return detail::Write(v);
}

template <class T>
Status FromValue(const boost::json::value& jv, T& v) {
  // The null link starts a new chain, so the first described record reached becomes the root in
  // error texts.
  return detail::Read(jv, v, nullptr);
}

template <class T>
void Writer::Value(const T& v) {
  detail::Append(*this, v);
}

template <class T>
std::string Marshal(const T& v) {
  Writer w;
  w.Value(v);
  // The writer has no put function, so its string holds the whole text. Text() returns a
  // reference, so without the move the string would be copied.
  return std::move(w.Text());
}

template <class T>
std::string MarshalIndent(const T& v, std::string_view indent) {
  // Goes through a tree, unlike Marshal, so a type with WriteJson alone will not compile here; it
  // needs ToJson too.
  return detail::Emit(ToValue(v), indent, true);
}

template <class T>
Status Unmarshal(std::string_view text, T& v) {
  auto jv = detail::Parse(text, true);
  if (!jv) return Fail(jv.error());
  // Reached only after the whole text has parsed, so a syntax error leaves v unchanged; a failure
  // from here on may leave it partly filled.
  return FromValue(*jv, v);
}

template <class T>
Status DecodeFirst(std::string_view text, T& v) {
  auto jv = detail::Parse(text, false);
  if (!jv) return Fail(jv.error());
  return FromValue(*jv, v);
}

template <class T>
Status DecodeFirstFrom(const PieceReader& read, std::size_t limit, T& v) {
  auto jv = detail::ParseFirstFrom(read, limit);
  if (!jv) return Fail(jv.error());
  return FromValue(*jv, v);
}

}  // namespace plat::json
