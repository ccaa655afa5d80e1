/*
 * Checks how C++ values become JSON text and are read back, using small records described through
 * Boost.Describe as test subjects. The tests send a value through Marshal or MarshalIndent and
 * compare exact bytes, or read text with Unmarshal, DecodeFirst or DecodeFirstFrom and compare the
 * value or the exact error. Several of them fill the target beforehand, so that a failed or null
 * read that touched it would show. Two more compare the streaming Writer with the tree built by
 * ToValue and with the text from Marshal. Tests that depend on local time change the process's TZ
 * through a guard, so they must not run alongside other threads that read the environment.
 */
#include "platform/json/json.h"

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace json = plat::json;
using namespace std::chrono;
using json::Bytes;
using json::Duration;
using json::List;
using json::Map;
using json::Time;

// The record used both alone and as a base. lockCount is described like the other fields, yet it
// is neither written nor read, as the tests for internal fields check. The defaulted comparison
// does include it, so an equality check also proves that lockCount was left alone.
struct Header {
  std::string Id;
  std::int64_t Sfreq = 0;
  int lockCount = 0;
  bool operator==(const Header&) const = default;
};
BOOST_DESCRIBE_STRUCT(Header, (), (Id, Sfreq, lockCount))

struct Board : Header {
  std::string Name;
  bool IsLocked = false;
  std::string handle;
  bool operator==(const Board&) const = default;
};
// Header has to be named as a base here for its Id and Sfreq to be found; they are then written
// ahead of Name and IsLocked.
BOOST_DESCRIBE_STRUCT(Board, (Header), (Name, IsLocked, handle))

struct Settings {
  std::int64_t Width = 0;
  std::uint8_t Addr = 0;
  bool Frame = false;
  std::string Fwid;
  // A List is either absent or present, and the two differ in the text: absent gives null, present
  // but empty gives [].
  List<std::int64_t> Addrs;
  List<std::string> FWIDs;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (Width, Addr, Frame, Fwid, Addrs, FWIDs))

struct Numbers {
  // One field per numeric width, so that a number that fits one field can be shown to overflow
  // another.
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  double D = 0;
  float F = 0;
};
BOOST_DESCRIBE_STRUCT(Numbers, (), (I8, U8, I32, I64, U64, D, F))

struct Mixed {
  Bytes Values;
  // Holds an optional instant in its member at. When that is empty, the value is the zero time and
  // is written as 0001-01-01T00:00:00Z.
  Time Started;
  // Written as a whole count of nanoseconds, so 1500 ms becomes 1500000000.
  Duration Uptime{};
  Map<std::string> Params;
  std::optional<std::int64_t> Count;
  std::vector<std::int64_t> Data;
  std::unique_ptr<Header> Owner;
  std::shared_ptr<Header> Shared;
};
BOOST_DESCRIBE_STRUCT(Mixed, (), (Values, Started, Uptime, Params, Count, Data, Owner, Shared))

struct Inner {
  std::int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (X))
struct Outer {
  Inner In;
  List<Inner> Many;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (In, Many))

// Two fields that differ only in case: an exact key must reach its own field.
struct Cased {
  int Ab = 0;
  int AB = 0;
};
BOOST_DESCRIBE_STRUCT(Cased, (), (Ab, AB))

// An interface written and read through its concrete record, as the register commands are.
struct Shape {
  virtual ~Shape() = default;
  virtual boost::json::value ToJson() const = 0;
  virtual plat::Status FromJson(const boost::json::value& jv) = 0;
};
struct Square : Shape {
  std::int64_t Side = 0;
  // Here *this has the static type Square, so the conversion uses Square's description and finds
  // Side. The same call made in Shape would have no described fields to work with.
  boost::json::value ToJson() const override { return json::ToValue(*this); }
  plat::Status FromJson(const boost::json::value& jv) override { return json::FromValue(jv, *this); }
};
BOOST_DESCRIBE_STRUCT(Square, (), (Side))
struct Drawing {
  std::vector<std::unique_ptr<Shape>> Shapes;
};
BOOST_DESCRIBE_STRUCT(Drawing, (), (Shapes))

// A described record whose ToJson must be ignored.
struct Tagged {
  // The described field decides the text: the expected output is {"N":1}, and the string from
  // ToJson does not appear in it.
  int N = 1;
  boost::json::value ToJson() const { return "custom"; }
};
BOOST_DESCRIBE_STRUCT(Tagged, (), (N))

// Sets the process's time zone for one test and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library take up the new TZ value; the destructor repeats it after
    // restoring the old one.
    tzset();
  }
  ~ZoneGuard() {
    // A TZ that was unset before is removed again and not set to an empty string, since the C
    // library treats those two cases differently.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// Builds an instant from UTC calendar parts, whatever TZ holds. The sum is in nanoseconds, and the
// conversion to system_clock::time_point compiles only if the clock's own tick is at least that
// fine, because a time_point does not narrow implicitly.
system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  auto day = sys_days(year_month_day{year(y), month(mo), std::chrono::day(d)});
  return system_clock::time_point(day + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns));
}

TEST(Json, Examples) {
  Board b;
  b.Id = "evm-1";
  b.Sfreq = 48000;
  b.Name = "LQ9<A>";
  b.handle = "not written";
  EXPECT_EQ(json::Marshal(b), R"({"Id":"evm-1","Sfreq":48000,"Name":"LQ9\u003cA\u003e","IsLocked":false})");

  // Keys match without regard to case; unknown keys and missing ones change nothing.
  Board r;
  r.Name = "kept";
  ASSERT_TRUE(json::Unmarshal(R"({"id":"evm-2","SFREQ":44100,"Extra":[1]})", r));
  EXPECT_EQ(r.Id, "evm-2");
  EXPECT_EQ(r.Sfreq, 44100);
  EXPECT_EQ(r.Name, "kept");

  Settings s;
  s.Width = 400;
  s.Addrs = std::vector<std::int64_t>{160, 162};
  EXPECT_EQ(json::MarshalIndent(s, "  "),
            "{\n  \"Width\": 400,\n  \"Addr\": 0,\n  \"Frame\": false,\n  \"Fwid\": \"\",\n"
            "  \"Addrs\": [\n    160,\n    162\n  ],\n  \"FWIDs\": null\n}");

  // The error gives the JSON kind that was found, the path from the record type to the field, and
  // the type the field wanted.
  auto st = json::Unmarshal(R"({"Width":"wide"})", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot unmarshal string into field Settings.Width of type int64");
}

TEST(Json, BaseFieldsComeFirstAndInternalFieldsAreSkipped) {
  Board b;
  b.Id = "a";
  b.Sfreq = 1;
  b.lockCount = 3;
  b.Name = "n";
  b.IsLocked = true;
  b.handle = "h";
  EXPECT_EQ(json::Marshal(b), R"({"Id":"a","Sfreq":1,"Name":"n","IsLocked":true})");

  Board r;
  // The keys lockCount and handle match described fields by name, but they are passed over like
  // unknown keys and the read still succeeds. The order of keys in the document does not matter
  // either: Name arrives before Id.
  ASSERT_TRUE(json::Unmarshal(R"({"Name":"x","lockCount":9,"handle":"y","Id":"i"})", r));
  EXPECT_EQ(r.Name, "x");
  EXPECT_EQ(r.Id, "i");
  EXPECT_EQ(r.lockCount, 0);
  EXPECT_EQ(r.handle, "");
}

TEST(Json, WritesEachKind) {
  Mixed m;
  // The three bytes 01 02 03 split into the six-bit groups 0, 16, 8 and 3, which base64 writes as
  // AQID.
  m.Values = Bytes{1, 2, 3};
  m.Uptime = milliseconds(1500);
  // Inserted with zeta first, but std::map keeps its keys sorted, so alpha is expected first in
  // the text.
  m.Params = std::map<std::string, std::string>{{"zeta", "1"}, {"alpha", "2"}};
  // An optional that holds zero is still present, so it is written as 0.
  m.Count = 0;
  m.Owner = std::make_unique<Header>(Header{"o", 2});
  struct Row {
    std::string what, got, want;
  };
  // The calls to Marshal run while this array is built; the loop below just compares the results
  // and names the row that differs.
  const Row rows[] = {
      {"bool", json::Marshal(true), "true"},
      {"int8", json::Marshal(std::int8_t{-128}), "-128"},
      {"uint8", json::Marshal(std::uint8_t{255}), "255"},
      {"int64 min", json::Marshal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", json::Marshal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"float", json::Marshal(0.1f), "0.1"},
      {"empty string", json::Marshal(std::string()), R"("")"},
      {"absent list", json::Marshal(List<int>()), "null"},
      {"empty list", json::Marshal(List<int>(std::vector<int>{})), "[]"},
      {"vector is always an array", json::Marshal(std::vector<std::uint8_t>{7, 8}), "[7,8]"},
      {"empty vector", json::Marshal(std::vector<int>{}), "[]"},
      {"absent map", json::Marshal(Map<int>()), "null"},
      {"empty bytes", json::Marshal(Bytes{}), R"("")"},
      {"record of kinds", json::Marshal(m),
       R"({"Values":"AQID","Started":"0001-01-01T00:00:00Z","Uptime":1500000000,)"
       R"("Params":{"alpha":"2","zeta":"1"},"Count":0,"Data":[],"Owner":{"Id":"o","Sfreq":2},"Shared":null})"},
      {"described type ignores its ToJson", json::Marshal(Tagged{}), R"({"N":1})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.got, r.want);
  }
}

TEST(Json, Doubles) {
  struct Row {
    double in;
    const char* want;
  };
  // Pins where the notation changes. 1e20 is still written out as digits while 1e21 takes an
  // exponent, and 0.000001 stays a plain fraction while 1e-7 does not. Negative zero keeps its
  // sign. NaN and infinity have no JSON number, so they become null.
  const Row rows[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {INFINITY, "null"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(json::Marshal(r.in), r.want);
  }
}

TEST(Json, DoublesReadBackExactly) {
  // The fixed seed gives the same 20000 bit patterns on each run, so a failure can be repeated.
  // Random bits reach very large, very small and subnormal values, which a random number from a
  // range would hardly touch.
  std::mt19937_64 gen(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinity would be written as null, and null leaves back at 0, so the comparison
    // below could not hold for them.
    if (!std::isfinite(d)) continue;
    std::string text = json::Marshal(d);
    double back = 0;
    ASSERT_TRUE(json::Unmarshal(text, back)) << text;
    ASSERT_EQ(back, d) << text;
  }
}

TEST(Json, Base64) {
  struct Row {
    Bytes bytes;
    std::string text;
  };
  // Covers input lengths that leave no, one or two bytes over, which need no, two or one padding
  // characters. The last row shows the standard alphabet: fb ff bf splits into 62, 63, 62, 63,
  // which is +/+/, and the single byte 00 that follows gives AA==.
  const Row rows[] = {
      {{}, ""},
      {{0x66}, "Zg=="},
      {{0x66, 0x6f}, "Zm8="},
      {{0x66, 0x6f, 0x6f}, "Zm9v"},
      {{0xfb, 0xff, 0xbf, 0x00}, "+/+/AA=="},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(json::Marshal(r.bytes), "\"" + r.text + "\"");
    // Starts with two bytes in it, so reading must replace the old content and not append to it;
    // the empty string has to leave it empty.
    Bytes back{9, 9};
    ASSERT_TRUE(json::Unmarshal("\"" + r.text + "\"", back));
    EXPECT_EQ(back, r.bytes);
  }

  Bytes wrapped;
  // In the raw string, \r\n are JSON escapes, so the base64 reader gets a real line break between
  // the two groups and skips it. The groups decode to 66 6f 6f and 66.
  ASSERT_TRUE(json::Unmarshal(R"("Zm9v\r\nZg==")", wrapped));
  EXPECT_EQ(wrapped, (Bytes{0x66, 0x6f, 0x6f, 0x66}));

  // Wrong padding, characters after the padding and foreign characters are errors. A space is one
  // too, unlike the line break above.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9", "Zm9v!A==", "Zg==Zg==", "Z=g=", "Zm 9v", "=Zg="}) {
    SCOPED_TRACE(bad);
    Mixed m;
    m.Values = Bytes{1};
    auto st = json::Unmarshal(std::string(R"({"Values":")") + bad + "\"}", m);
    ASSERT_FALSE(st);
    // The offset that follows this text differs from row to row, so the check stops before it.
    EXPECT_NE(st.error().text.find("into field Mixed.Values of type Bytes: illegal base64 data at input byte"),
              std::string::npos)
        << st.error().text;
    EXPECT_EQ(m.Values, Bytes{1});
  }
}

TEST(Json, WritesTimeInLocalZone) {
  struct Row {
    const char* tz;
    Time t;
    const char* want;
  };
  // The sign in a POSIX TZ string is the reverse of the one in the output: XYZ-01 lies one hour
  // east of UTC and is written +01:00. So 20:00 UTC under XYZ-05:30 becomes 01:30 on the next day.
  // Trailing zeros of the fraction are dropped, giving .5 for 500000000 ns and .00000001 for 10
  // ns. The 1969 row has a negative count since the epoch, whose fraction must still come out as
  // .9. The zero time ignores the zone.
  const Row rows[] = {
      {"UTC0", Time{At(2026, 12, 27, 15, 4, 40, 123456789)}, "2026-12-27T15:04:40.123456789Z"},
      {"UTC0", Time{At(2026, 12, 27, 15, 4, 40, 500000000)}, "2026-12-27T15:04:40.5Z"},
      {"UTC0", Time{At(2026, 12, 27, 15, 4, 40, 10)}, "2026-12-27T15:04:40.00000001Z"},
      {"UTC0", Time{At(2026, 12, 27, 15, 4, 40)}, "2026-12-27T15:04:40Z"},
      {"UTC0", Time{At(1969, 12, 31, 23, 59, 59, 900000000)}, "1969-12-31T23:59:59.9Z"},
      {"XYZ-01", Time{At(2026, 12, 27, 15, 4, 40, 500000000)}, "2026-12-27T16:04:40.5+01:00"},
      {"XYZ-05:30", Time{At(2026, 1, 1, 20, 0, 0)}, "2026-01-02T01:30:00+05:30"},
      {"XYZ+03", Time{At(2026, 1, 1, 1, 0, 0)}, "2025-12-31T22:00:00-03:00"},
      {"XYZ-01", Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.tz) + " " + r.want);
    // Lives for one pass of the loop, so the old zone is back before the next row sets its own.
    ZoneGuard zone(r.tz);
    EXPECT_EQ(json::Marshal(r.t), std::string("\"") + r.want + "\"");
  }
}

TEST(Json, ReadsTime) {
  struct Row {
    const char* text;
    std::optional<system_clock::time_point> want;  // nullopt with ok: the zero time
    bool ok;
  };
  // An offset is subtracted to reach UTC: 15:04:40.5+01:00 is 14:04:40.5, and 15:04:40-02:30 is
  // 17:34:40. A tenth fractional digit is accepted beyond the nanoseconds. 01:00+01:00 on the
  // first day of year 1 is the zero instant too, so it also reads as empty. Hour 24, second 60 and
  // a missing zone are refused, as is the year 3000, since a 64-bit count of nanoseconds from 1970
  // ends in 2262.
  const Row rows[] = {
      {"2026-12-27T15:04:40Z", At(2026, 12, 27, 15, 4, 40), true},
      {"2026-12-27T15:04:40.123456789Z", At(2026, 12, 27, 15, 4, 40, 123456789), true},
      {"2026-12-27T15:04:40.5+01:00", At(2026, 12, 27, 14, 4, 40, 500000000), true},
      {"2026-12-27T15:04:40-02:30", At(2026, 12, 27, 17, 34, 40), true},
      {"2026-12-27T15:04:40.1234567891Z", At(2026, 12, 27, 15, 4, 40, 123456789), true},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29, 0, 0, 0), true},
      {"0001-01-01T00:00:00Z", std::nullopt, true},
      {"0001-01-01T01:00:00+01:00", std::nullopt, true},
      {"2026-12-27T15:04:40", std::nullopt, false},
      {"2026-12-27 15:04:40Z", std::nullopt, false},
      {"2026-12-27T15:04:40.Z", std::nullopt, false},
      {"2026-12-27T15:04:40Zjunk", std::nullopt, false},
      {"2026-13-01T00:00:00Z", std::nullopt, false},
      {"2023-02-29T00:00:00Z", std::nullopt, false},
      {"2026-12-27T24:00:00Z", std::nullopt, false},
      {"2026-12-27T23:60:00Z", std::nullopt, false},
      {"2026-12-27T23:59:60Z", std::nullopt, false},
      {"2026-12-27T15:04:40+24:00", std::nullopt, false},
      {"26-12-27T15:04:40Z", std::nullopt, false},
      {"3000-01-01T00:00:00Z", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // A known instant that no row contains. A failed read must leave it in place, and reading the
    // zero time must clear it.
    Time t{At(2000, 1, 1, 0, 0, 0)};
    auto st = json::Unmarshal(std::string("\"") + r.text + "\"", t);
    ASSERT_EQ(bool(st), r.ok) << (st ? "" : st.error().text);
    if (r.ok) EXPECT_EQ(t.at, r.want);
    else EXPECT_EQ(t.at, At(2000, 1, 1, 0, 0, 0));
  }

  // What is written reads back as the same instant, whatever the zone.
  ZoneGuard zone("XYZ-05:45");
  Time now{system_clock::now()};
  Time back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(now), back));
  EXPECT_EQ(back, now);
}

TEST(Json, Duration) {
  EXPECT_EQ(json::Marshal(Duration(-5)), "-5");
  EXPECT_EQ(json::Marshal(Duration(seconds(2))), "2000000000");
  Duration d{};
  ASSERT_TRUE(json::Unmarshal("1500000", d));
  // Confirms the unit: 1500000 ns is 1 ms and 500 µs. A fraction or a string with a unit is
  // refused.
  EXPECT_EQ(d, milliseconds(1) + microseconds(500));
  EXPECT_FALSE(json::Unmarshal("1.5", d));
  EXPECT_FALSE(json::Unmarshal(R"("1s")", d));
}

TEST(Json, NullLeavesFieldsAndEmptyListIsPresent) {
  Settings s;
  s.Width = 7;
  s.Fwid = "f";
  s.Frame = true;
  s.Addrs = std::vector<std::int64_t>{1};
  // Sends null to fields that already have values, and an empty array to a list that is absent.
  // The first must change nothing, including the present Addrs; the second must make FWIDs present
  // with no elements.
  ASSERT_TRUE(json::Unmarshal(R"({"Width":null,"Fwid":null,"Frame":null,"Addrs":null,"FWIDs":[]})", s));
  EXPECT_EQ(s.Width, 7);
  EXPECT_EQ(s.Fwid, "f");
  EXPECT_TRUE(s.Frame);
  EXPECT_EQ(s.Addrs, (std::vector<std::int64_t>{1}));
  ASSERT_TRUE(s.FWIDs.has_value());
  EXPECT_TRUE(s.FWIDs->empty());

  // A list read again holds exactly the new elements.
  ASSERT_TRUE(json::Unmarshal(R"({"Addrs":[5,6]})", s));
  EXPECT_EQ(s.Addrs, (std::vector<std::int64_t>{5, 6}));

  Settings fresh;
  ASSERT_TRUE(json::Unmarshal(R"({"Width":500})", fresh));
  EXPECT_EQ(json::Marshal(fresh), R"({"Width":500,"Addr":0,"Frame":false,"Fwid":"","Addrs":null,"FWIDs":null})");

  int n = 3;
  // The rule that null changes nothing holds for a bare value as well as for a field.
  ASSERT_TRUE(json::Unmarshal("null", n));
  EXPECT_EQ(n, 3);
}

TEST(Json, PointersOptionalsAndMaps) {
  Mixed m;
  // Owner and Shared are empty here, so the read has to create a Header for both. The key id also
  // shows that matching without case applies inside nested records.
  ASSERT_TRUE(json::Unmarshal(R"({"Owner":{"id":"x"},"Shared":{"Sfreq":5},"Count":4,"Params":{"b":"2"}})", m));
  ASSERT_TRUE(m.Owner);
  EXPECT_EQ(m.Owner->Id, "x");
  ASSERT_TRUE(m.Shared);
  EXPECT_EQ(m.Shared->Sfreq, 5);
  EXPECT_EQ(m.Count, 4);

  // An existing record is filled in place; a map keeps the keys the document lacks.
  Header* owner = m.Owner.get();
  ASSERT_TRUE(json::Unmarshal(R"({"Owner":{"Sfreq":9},"Params":{"a":"1","b":"3"}})", m));
  EXPECT_EQ(m.Owner.get(), owner);
  EXPECT_EQ(*m.Owner, (Header{"x", 9}));
  EXPECT_EQ(m.Params, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
}

TEST(Json, InterfaceThroughConcreteRecord) {
  Drawing d;
  // The list holds pointers to Shape, so the text can only come through the virtual ToJson of the
  // Square. The null pointer after it is written as null.
  d.Shapes.push_back(std::make_unique<Square>());
  static_cast<Square&>(*d.Shapes[0]).Side = 4;
  d.Shapes.push_back(nullptr);
  EXPECT_EQ(json::Marshal(d), R"({"Shapes":[{"Side":4},null]})");

  std::unique_ptr<Shape> s = std::make_unique<Square>();
  // The pointer already owns a Square, so the read can go through its virtual FromJson, which
  // fills that object.
  ASSERT_TRUE(json::FromValue(boost::json::parse(R"({"side":6})"), s));
  EXPECT_EQ(static_cast<Square&>(*s).Side, 6);

  // An empty pointer to an interface has no record to read into.
  auto st = json::Unmarshal(R"({"Shapes":[{"Side":1}]})", d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "json: cannot unmarshal object into field Drawing.Shapes of type Shape: no concrete record to read into");
}

TEST(Json, KeysMatchExactlyFirstThenWithoutCase) {
  struct Row {
    const char* doc;
    int ab, AB;
  };
  // A key such as ab or aB that equals neither name goes to Ab, the first one declared. With both
  // exact spellings in one document, each value reaches its own field whatever their order. Of two
  // equal keys the later wins, so ab ends as 7. Keys that are longer or shorter than a name do not
  // match.
  const Row rows[] = {
      {R"({"Ab":1})", 1, 0},
      {R"({"AB":2})", 0, 2},
      {R"({"ab":3})", 3, 0},
      {R"({"aB":4})", 4, 0},
      {R"({"AB":5,"Ab":6})", 6, 5},
      {R"({"ab":1,"ab":7})", 7, 0},
      {R"({"abc":1,"a":2})", 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.doc);
    Cased c;
    ASSERT_TRUE(json::Unmarshal(r.doc, c));
    EXPECT_EQ(c.Ab, r.ab);
    EXPECT_EQ(c.AB, r.AB);
  }
}

TEST(Json, WrongKindsNameTheField) {
  struct Row {
    const char* doc;
    const char* error;
  };
  // A number is quoted in the message, while other kinds are just named. For lists the type tells
  // where the mismatch lies: an object in place of the list wants "list of int64", a string inside
  // it wants "int64". If the top-level value itself is wrong, the text says "value" and gives no
  // field.
  const Row rows[] = {
      {R"({"Width":"5"})", "json: cannot unmarshal string into field Settings.Width of type int64"},
      {R"({"Frame":1})", "json: cannot unmarshal number 1 into field Settings.Frame of type bool"},
      {R"({"Fwid":false})", "json: cannot unmarshal bool into field Settings.Fwid of type string"},
      {R"({"Addrs":{}})", "json: cannot unmarshal object into field Settings.Addrs of type list of int64"},
      {R"({"Addrs":[1,"2"]})", "json: cannot unmarshal string into field Settings.Addrs of type int64"},
      {R"({"FWIDs":"a"})", "json: cannot unmarshal string into field Settings.FWIDs of type list of string"},
      {R"([])", "json: cannot unmarshal array into value of type Settings"},
      {R"("x")", "json: cannot unmarshal string into value of type Settings"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.doc);
    Settings s;
    auto st = json::Unmarshal(r.doc, s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, r.error);
    // Matters most for [1,"2"], where the first element is good: the list must not be left holding
    // just that 1.
    EXPECT_FALSE(s.Addrs.has_value());  // an absent list that did not decode stays absent
  }

  Outer o;
  // The path leaves out the list index, so an error in the second element of Many reads
  // Outer.Many.X.
  auto st = json::Unmarshal(R"({"In":{"X":1},"Many":[{"X":2},{"X":[]}]})", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot unmarshal array into field Outer.Many.X of type int64");
  // The document spells the keys in small letters, but the message must use the declared names In
  // and X.
  st = json::Unmarshal(R"({"in":{"x":true}})", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot unmarshal bool into field Outer.In.X of type int64");

  Mixed m;
  st = json::Unmarshal(R"({"Started":5})", m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot unmarshal number 5 into field Mixed.Started of type Time");
  // For a map value the message names the map's field and the element type; the key a is not part
  // of it.
  st = json::Unmarshal(R"({"Params":{"a":1}})", m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot unmarshal number 1 into field Mixed.Params of type string");
}

TEST(Json, NumbersMustFitTheirField) {
  struct Row {
    const char* doc;
    bool ok;
  };
  // Tries both sides of the limits, such as 2^63-1 and 2^63 for I64. An integer field refuses 2.0
  // and 1e2 although their values are whole, so the way the number is written counts, not just its
  // value; -0 is accepted. A double field takes the integer 5. A float ends near 3.4e38, so 3e38
  // fits and 4e38 does not.
  const Row rows[] = {
      {R"({"U8":255})", true},
      {R"({"U8":300})", false},
      {R"({"U8":-1})", false},
      {R"({"I8":-128})", true},
      {R"({"I8":-129})", false},
      {R"({"I32":2147483648})", false},
      {R"({"I64":1.5})", false},
      {R"({"I64":2.0})", false},
      {R"({"I64":1e2})", false},
      {R"({"I64":-0})", true},
      {R"({"I64":-9223372036854775808})", true},
      {R"({"I64":9223372036854775807})", true},
      {R"({"I64":9223372036854775808})", false},
      {R"({"I64":-9223372036854775809})", false},
      {R"({"U64":18446744073709551615})", true},
      {R"({"U64":18446744073709551616})", false},
      {R"({"U64":-1})", false},
      {R"({"D":5})", true},
      {R"({"D":1e308})", true},
      {R"({"D":1e400})", false},
      {R"({"D":"1"})", false},
      {R"({"F":3e38})", true},
      {R"({"F":4e38})", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.doc);
    Numbers n;
    // A mark for the failing rows: an out-of-range 300 or -1 must not be stored in a wrapped or
    // cut form.
    n.U8 = 1;
    auto st = json::Unmarshal(r.doc, n);
    EXPECT_EQ(bool(st), r.ok) << (st ? "" : st.error().text);
    if (!st) {
      EXPECT_EQ(n.U8, 1);
    }
  }

  Numbers n;
  auto st = json::Unmarshal(R"({"U8":300})", n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot unmarshal number 300 into field Numbers.U8 of type uint8");
  // No finite double can hold this number, so the message says "out of range" where it would
  // otherwise quote the value.
  st = json::Unmarshal(R"({"D":-1e400})", n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot unmarshal number out of range into field Numbers.D of type double");
  st = json::Unmarshal(R"({"I32":1.5})", n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot unmarshal number 1.5 into field Numbers.I32 of type int32");
}

TEST(Json, WholeTextOrFirstValue) {
  struct Row {
    const char* text;
    bool whole, first;
  };
  // The two flags part ways where a complete value is followed by more text: Unmarshal refuses it,
  // DecodeFirst takes the value. White space around the value suits both. Text with no value, or
  // with a broken one, fails both, and so does a leading comment.
  const Row rows[] = {
      {"  [1]\n\t ", true, true},
      {"[1] x", false, true},
      {"[1][2]", false, true},
      {"[5]6", false, true},
      {"", false, false},
      {" \n ", false, false},
      {"[1", false, false},
      {"[1,]", false, false},
      {"nul", false, false},
      {"{\"a\":}", false, false},
      {"// c\n[1]", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::vector<int> v;
    auto whole = json::Unmarshal(r.text, v);
    EXPECT_EQ(bool(whole), r.whole) << (whole ? "" : whole.error().text);
    if (!whole) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(whole.error().text.rfind("json: ", 0), 0u);
    }
    // Unmarshal may have filled v, so it is emptied before the second reader uses it.
    v.clear();
    auto first = json::DecodeFirst(r.text, v);
    EXPECT_EQ(bool(first), r.first) << (first ? "" : first.error().text);
  }

  std::vector<int> v;
  ASSERT_TRUE(json::DecodeFirst("[1,2][3]", v));
  EXPECT_EQ(v, (std::vector<int>{1, 2}));
  int n = 0;
  ASSERT_TRUE(json::DecodeFirst("5 6", n));
  EXPECT_EQ(n, 5);
  ASSERT_TRUE(json::DecodeFirst("7", n));  // a number that ends the text is complete
  EXPECT_EQ(n, 7);
  EXPECT_EQ(json::Unmarshal("", v).error().text, "json: unexpected end of JSON input");
  // Offsets count from zero: the x in "[1] x" is at 4.
  EXPECT_EQ(json::Unmarshal("[1] x", v).error().text, "json: invalid character \"x\" after top-level value at offset 4");

  // Nesting past the parser's limit is an error, not a thrown exception.
  std::string deep(100, '[');
  EXPECT_FALSE(json::Unmarshal(deep + std::string(100, ']'), v));
}

// Read in pieces of any size, the first value decodes as from the whole text, with the same
// errors and offsets; no piece after the value's end is asked for.
TEST(Json, FirstValueFromPieces) {
  const char* texts[] = {"  [1]\n\t ", "[1] x", "[5]6", "5 6", "7", "", " \n ", "[1", "[1,]", "nul", "[1,\"a\"]",
                         "[12345678901234567890]", "[1.5e3]", "[\"\\u00e9\"]", "[1, 2,\n 3] [4]", " \x01", "[1]\x01",
                         // a failure inside a token that began in an earlier piece
                         "[nu 1]", "[tru]", "[1.5e]", "[\"\\u202d83d\\ude00\"]", "[\"ab\xc2\xc2\"]"};
  for (const char* text : texts) {
    const std::string_view all(text);
    std::vector<int> want;
    // The result from the whole text is the reference for both the value and the error text in the
    // runs below.
    auto whole = json::DecodeFirst(all, want);
    // Size 1 puts a break between all neighbouring bytes, and 64 exceeds the longest text, which
    // then arrives in one piece.
    for (std::size_t size : {1, 2, 3, 64}) {
      SCOPED_TRACE(fmt::format("{:?} in pieces of {}", all, size));
      std::size_t at = 0;
      bool askedAfterEnd = false;  // after the empty piece that ends the text
      json::PieceReader read = [&]() -> plat::Result<std::string_view> {
        // at passes the end only once the empty piece has been returned. For "7" in pieces of 1,
        // the first call returns 7 and at becomes 1, the second returns the empty piece and at
        // becomes 2; a third call would see 2 > 1 and set the flag. The min below keeps substr
        // from throwing when at is past the end.
        askedAfterEnd = askedAfterEnd || at > all.size();
        auto piece = all.substr(std::min(at, all.size()), size);
        at += piece.empty() ? 1 : piece.size();
        return piece;
      };
      std::vector<int> got;
      // The limit is far above these texts, so it cannot be the cause of an error here.
      auto st = json::DecodeFirstFrom(read, 1 << 20, got);
      ASSERT_EQ(bool(st), bool(whole)) << (st ? "" : st.error().text);
      if (st) EXPECT_EQ(got, want);
      else EXPECT_EQ(st.error().text, whole.error().text);
      EXPECT_FALSE(askedAfterEnd);
    }
  }

  // Nothing past the piece where the value ends is read.
  std::vector<int> v;
  const std::string after = "[1] " + std::string(1000, 'x');
  std::size_t pieces = 0;
  json::PieceReader byByte = [&]() -> plat::Result<std::string_view> {
    return std::string_view(after).substr(pieces++, 1);
  };
  ASSERT_TRUE(json::DecodeFirstFrom(byByte, 64, v));
  // The array closes with its third byte, so three one-byte pieces are enough. A bare number would
  // need one more, since just the next byte or the end of the text shows that it is complete.
  EXPECT_EQ(pieces, 3u);

  // The reader's failure, and a value that has not ended within the limit.
  auto failing = []() -> plat::Result<std::string_view> { return plat::Failf("read f: I/O error"); };
  // The reader's own error comes back as it is, with no "json: " put in front.
  EXPECT_EQ(json::DecodeFirstFrom(failing, 64, v).error().text, "read f: I/O error");
  // The array is 105 bytes long, so it cannot close within the limit of 64.
  const std::string longer = "[1," + std::string(100, ' ') + "2]";
  std::size_t at = 0;
  json::PieceReader read = [&]() -> plat::Result<std::string_view> {
    auto piece = std::string_view(longer).substr(std::min(at, longer.size()), 16);
    at += 16;
    return piece;
  };
  EXPECT_EQ(json::DecodeFirstFrom(read, 64, v).error().text, "json: the first value does not end within 64 bytes");
  // Four pieces of 16 make up the 64 bytes; the bound allows one further piece before the reader
  // gives up.
  EXPECT_LE(at, 80u);
}

TEST(Json, MarshalIndent) {
  Outer o;
  o.In.X = 1;
  o.Many = std::vector<Inner>{{2}, {3}};
  // The indent string is repeated once per level, so X inside an element of Many stands behind
  // three of them.
  EXPECT_EQ(json::MarshalIndent(o, "    "),
            "{\n"
            "    \"In\": {\n"
            "        \"X\": 1\n"
            "    },\n"
            "    \"Many\": [\n"
            "        {\n"
            "            \"X\": 2\n"
            "        },\n"
            "        {\n"
            "            \"X\": 3\n"
            "        }\n"
            "    ]\n"
            "}");

  Settings s;
  // Present but empty, so it is written as [] on one line, next to the absent FWIDs, which gives
  // null.
  s.Addrs = std::vector<std::int64_t>{};
  EXPECT_EQ(json::MarshalIndent(s, "\t"),
            "{\n\t\"Width\": 0,\n\t\"Addr\": 0,\n\t\"Frame\": false,\n\t\"Fwid\": \"\",\n\t\"Addrs\": [],\n\t\"FWIDs\": null\n}");
  EXPECT_EQ(json::MarshalIndent(Map<int>(std::map<std::string, int>{}), "  "), "{}");
  // An empty indent string still breaks the lines; it does not switch to the compact form.
  EXPECT_EQ(json::MarshalIndent(std::vector<int>{1}, ""), "[\n1\n]");
  EXPECT_EQ(json::Serialize(boost::json::parse(R"({"a": [1, {}], "b": null})")), R"({"a":[1,{}],"b":null})");
}

TEST(Json, Escaping) {
  struct Row {
    std::string in;
    const char* want;
  };
  const Row rows[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)" "\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(json::Marshal(r.in), r.want);
  }

  // Keys are escaped too, and escaped text reads back as itself.
  EXPECT_EQ(json::Marshal(Map<int>(std::map<std::string, int>{{"<k>", 1}})), R"({"\u003ck\u003e":1})");
  std::string back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(std::string("<\n\xe2\x80\xa8&\x01")), back));
  EXPECT_EQ(back, "<\n\xe2\x80\xa8&\x01");
}

// A record that writes its text itself, as a command list does.
struct Streamed {
  std::int64_t N = 0;
  boost::json::value ToJson() const { return boost::json::value(N); }
  void WriteJson(json::Writer& w) const { w.Value(N); }
};

// Writing without a tree gives the bytes that the document tree gives, kind by kind.
TEST(Json, WriterMatchesTheDocumentTree) {
  // Goes the long way round, building a tree and then serializing it, to give the text that
  // Marshal's direct output must equal.
  auto same = [](const auto& v) { return json::Serialize(json::ToValue(v)); };
  Mixed m;
  m.Values = Bytes{0, 0xff, 0x10, 0x20};
  m.Started = Time{system_clock::time_point(seconds(1700000000) + nanoseconds(120))};
  m.Uptime = nanoseconds(-5);
  // Puts characters that need escaping in a key as well as in a value, and a malformed byte in
  // another value.
  m.Params = std::map<std::string, std::string>{{"<k>", "\xe2\x80\xa8"}, {"a", "b\xff"}};
  m.Count = std::numeric_limits<std::int64_t>::min();
  m.Data = {1, -2, 3};
  m.Shared = std::make_shared<Header>(Header{"s\"h", -7, 3});
  // Largest values of the unsigned and 64-bit fields, with 1e21 as the first power of ten to take
  // an exponent. 0.1f must be written as a float: widened to double first, it would show extra
  // digits.
  Numbers n{-128, 255, -2147483647, std::numeric_limits<std::int64_t>::max(),
            std::numeric_limits<std::uint64_t>::max(), 1e21, 0.1f};
  Numbers tiny{0, 0, 0, 0, 0, -1e-7, std::numeric_limits<float>::denorm_min()};
  Numbers odd{0, 0, 0, 0, 0, std::nan(""), std::numeric_limits<float>::infinity()};
  Drawing d;
  d.Shapes.push_back(std::make_unique<Square>());
  d.Shapes.push_back(nullptr);
  Outer o{{3}, std::vector<Inner>{{1}, {2}}};
  Board b;
  b.Id = "QVR88B_EVM_#1";
  b.Name = "<&>";
  b.handle = "internal";
  struct Row {
    std::string what, got, want;
  };
  const Row rows[] = {
      {"record of kinds", json::Marshal(m), same(m)},
      {"empty record of kinds", json::Marshal(Mixed{}), same(Mixed{})},
      {"numbers", json::Marshal(n), same(n)},
      {"small numbers", json::Marshal(tiny), same(tiny)},
      {"numbers JSON cannot hold", json::Marshal(odd), same(odd)},
      {"interface list", json::Marshal(d), same(d)},
      {"nested records", json::Marshal(o), same(o)},
      {"base fields and internal ones", json::Marshal(b), same(b)},
      {"lists", json::Marshal(Settings{1, 2, true, "x", std::vector<std::int64_t>{}, std::nullopt}),
       same(Settings{1, 2, true, "x", std::vector<std::int64_t>{}, std::nullopt})},
      {"own text writer", json::Marshal(std::vector<Streamed>{{1}, {-2}}), "[1,-2]"},
      {"described type ignores its ToJson", json::Marshal(std::vector<Tagged>(2)), R"([{"N":1},{"N":1}])"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.got, r.want);
  }
}

// A large value goes out in pieces of about PieceBytes that add up to Marshal's text.
TEST(Json, WriterHandsOnPieces) {
  // About 510000 bytes of ordinary elements, so the text has to leave in several pieces.
  std::vector<std::string> values(5000, std::string(99, 'v'));
  // Each < is escaped to six characters, so this single element grows to 1200002 bytes with its
  // quotes.
  values[17] = std::string(200000, '<');  // one element longer than a piece
  std::vector<std::string> pieces;
  // emplace_back copies the characters, so the pieces can be joined later whatever becomes of the
  // view that was passed in.
  json::Writer w([&](std::string_view p) { pieces.emplace_back(p); });
  w.Value(values);
  EXPECT_LT(w.Text().size(), json::Writer::PieceBytes);  // the rest waits for Flush
  w.Flush();
  EXPECT_TRUE(w.Text().empty());

  std::string whole;
  for (const auto& p : pieces) whole += p;
  // Joined in order, the pieces must give the same bytes, with nothing lost or doubled at the
  // seams.
  EXPECT_EQ(whole, json::Marshal(values));
  EXPECT_GT(pieces.size(), 8u);
  // A piece ends with the element that fills it: only the one holding the long element is
  // longer than that.
  const std::size_t element = 102;  // a comma and 99 characters in quotes
  // A piece may run past PieceBytes by at most the ordinary element that filled it, hence the
  // allowance of 102. The long element is not split, so exactly one piece exceeds that.
  EXPECT_EQ(std::ranges::count_if(pieces, [&](const std::string& p) { return p.size() > json::Writer::PieceBytes + element; }),
            1);

  // Without a taker the text stays whole, and a Flush keeps it.
  json::Writer keep;
  keep.Value(values);
  keep.Flush();
  EXPECT_EQ(keep.Text(), whole);
}

}  // namespace
