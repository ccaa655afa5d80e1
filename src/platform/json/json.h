// The one JSON codec of the system, over Boost.JSON and Boost.Describe.
// A record is described once with BOOST_DESCRIBE_STRUCT (bases first, then fields in the
// order of the record; that list fixes the key order). Keys are the field names; the fields
// of a described base appear as keys of the outer object; fields whose name starts with a
// lower-case letter are internal and never written or read.
//
//   struct Evm { std::string Id; std::string Name; int64_t Sfreq; };
//   BOOST_DESCRIBE_STRUCT(Evm, (), (Id, Name, Sfreq))
//   std::string text = plat::json::Marshal(evm);          // {"Id":"..","Name":"..","Sfreq":0}
//   if (auto st = plat::json::Unmarshal(text, evm); !st) ...st.error().text...
//
// Kinds: bool; signed and unsigned integers of every width (a number that does not fit the
// field is an error); double; std::string; Bytes (Base64 text); Time (RFC 3339 with
// fractional seconds and zone); Duration (integer nanoseconds); List<T> (null when absent,
// [] when empty); std::vector<T> (always an array); Map<std::string, V> (null when absent);
// std::optional<T> (null when absent); std::unique_ptr<T> / std::shared_ptr<T> (null when
// empty); described records; and any type with the members
//   boost::json::value ToJson() const;              (writing)
//   plat::Status FromJson(const boost::json::value&);  (reading)
//   void WriteJson(plat::json::Writer&) const;      (writing without a tree, optional)
// which lets an interface (RegCmd) write its concrete record through ToValue(*this) or
// Writer::Value(*this).
//
// Reading matches keys to fields without regard to case (an exact match wins), ignores
// keys that match no field, leaves fields that the document lacks, or holds as null, as
// they were, and fails on a wrong kind or a number that does not fit.
// Writing escapes text as the system's peers expect: '<', '>' and '&' as \u003c, \u003e,
// \u0026, U+2028/U+2029 as \u2028/\u2029, other control characters as \n, \r, \t or \u00XX.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "platform/error.h"

namespace plat::json {

// A byte string, written as Base64 text (standard alphabet, padded).
struct Bytes : std::vector<std::uint8_t> {
  using std::vector<std::uint8_t>::vector;
};

// A list that may be absent: nullopt writes null, an empty vector writes [].
template <class T>
using List = std::optional<std::vector<T>>;

// A table that may be absent (null); keys are written in sorted order.
template <class V>
using Map = std::optional<std::map<std::string, V>>;

// An instant, or the zero time (nullopt), written "0001-01-01T00:00:00Z".
// Written as RFC 3339 in local time with trailing zeros of the fraction dropped and "Z" for
// a zero offset ("2026-12-27T15:04:40.123456789Z", "2026-12-27T16:04:40.5+01:00").
struct Time {
  std::optional<std::chrono::system_clock::time_point> at;
  bool operator==(const Time&) const = default;
};

// A duration, written as an integer count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Writes JSON text straight from the records, without a document tree: the bytes of
// Marshal, handed on in pieces of about PieceBytes as the text grows, so that writing a
// large record needs no more memory than one piece of its text.
//
//   plat::json::Writer w([&](std::string_view piece) { c.Write(piece); });
//   w.Value(reply);
//   w.Flush();
class Writer {
 public:
  static constexpr std::size_t PieceBytes = 64 * 1024;
  // Without put the whole text stays in Text().
  Writer() = default;
  explicit Writer(std::function<void(std::string_view)> put) : put_(std::move(put)) {}

  // Appends the compact JSON text of v (any kind that Marshal writes).
  template <class T>
  void Value(const T& v);
  // The text not handed on yet; a WriteJson member may append JSON text to it.
  std::string& Text() { return text_; }
  // Hands the text on once it has grown to PieceBytes (Value does so between elements).
  void Spill() {
    if (put_ && text_.size() >= PieceBytes) Flush();
  }
  // Hands on what is left.
  void Flush();

 private:
  std::function<void(std::string_view)> put_;
  std::string text_;
};

// Returns the compact JSON text of v.
template <class T>
std::string Marshal(const T& v);

// Returns the JSON text of v with every member and element on a line of its own,
// indented by `indent` per level, "key": value, empty lists "[]", no final line end.
template <class T>
std::string MarshalIndent(const T& v, std::string_view indent);

// Reads the whole text (one value, surrounding blanks allowed) into v.
// Returns an Error naming what did not decode; v may then be partly filled.
template <class T>
Status Unmarshal(std::string_view text, T& v);

// Reads the first JSON value of text into v; whatever follows it is not read.
template <class T>
Status DecodeFirst(std::string_view text, T& v);

// Hands out the next piece of a text, an empty one at its end, or the Error of the read.
using PieceReader = std::function<Result<std::string_view>()>;

// The same for a text read in pieces: no piece after the one where the first value ends is
// asked for, and a value that has not ended within limit bytes fails, so that a huge file costs
// no more than limit.
template <class T>
Status DecodeFirstFrom(const PieceReader& read, std::size_t limit, T& v);

// The Boost.JSON value of v, and v from a value: the building blocks of ToJson/FromJson.
template <class T>
boost::json::value ToValue(const T& v);
template <class T>
Status FromValue(const boost::json::value& jv, T& v);

// Serialises a value: compact when indent is empty.
std::string Serialize(const boost::json::value& jv, std::string_view indent = {});

// End of public API.  Implementation details follow.

}  // namespace plat::json

#include "platform/json/json_impl.h"
