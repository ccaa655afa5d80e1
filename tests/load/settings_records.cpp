#include "load/settings_records.h"

#include <string_view>

#include <fmt/format.h>

namespace load {
namespace json = boost::json;

// Members serialize in the order they are inserted here, so moving a line changes the text. Seed
// 15 gives Frame false, Addrs [15,160], Sfreqs [] and FWIDs null.
json::object SettingsRecord(std::int64_t seed) {
  json::object o;
  o["Width"] = seed;
  o["Height"] = seed + 1;
  o["Debug"] = 0;
  o["Frame"] = seed % 2 == 0;
  o["Fwid"] = fmt::format("FW{}", seed);
  o["Swid"] = fmt::format("SW{}", seed);
  o["Sfreq"] = seed * 3;
  o["Addr"] = seed % 256;
  o["FP"] = seed * 7 % 256;
  o["Addrs"] = json::array{seed % 256, 160};
  // Empty and absent lists have texts of their own in the file.
  o["Sfreqs"] = seed % 3 == 0 ? json::array{} : json::array{seed, -1};
  o["FWIDs"] = seed % 5 == 0 ? json::value(nullptr) : json::array{fmt::format("F{}", seed), fmt::format("G{}", seed)};
  o["SWIDs"] = json::array{fmt::format("S{}", seed)};
  return o;
}

std::string SettingsBody(std::int64_t seed) { return json::serialize(SettingsRecord(seed)); }

namespace {

// The caller has already written what stands before v, so the opening bracket gets no indent. For
// {"a":[1]} at depth 0, "a" gets 4 blanks, 1 gets 8, ] gets 4 and } none.
void Indented(const json::value& v, int depth, std::string& out) {
  const std::string in((depth + 1) * 4, ' '), close(depth * 4, ' ');
  // Empty objects and lists go to the last branch and stay on one line, as {} or [].
  if (v.is_object() && !v.get_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& m : v.get_object()) {
      out += first ? "" : ",\n";
      first = false;
      out += in + json::serialize(json::string(m.key())) + ": ";
      Indented(m.value(), depth + 1, out);
    }
    out += "\n" + close + "}";
  } else if (v.is_array() && !v.get_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v.get_array()) {
      out += first ? "" : ",\n";
      first = false;
      out += in;
      Indented(e, depth + 1, out);
    }
    out += "\n" + close + "]";
  } else {
    out += json::serialize(v);
  }
}

// The seed that the record's Width names, when the whole record is the one it names.
std::optional<std::int64_t> Seed(const std::string& text, bool file, std::string* why) {
  json::error_code ec;
  json::value v = json::parse(text, ec);  // fails on anything after the one value
  if (ec) {
    *why = fmt::format("not one JSON value ({}): {:.200}", ec.message(), text);
    return std::nullopt;
  }
  const json::value* width = v.is_object() ? v.get_object().if_contains("Width") : nullptr;
  // Zero is refused because the callers return 0 for the defaults.
  if (!width || !width->is_int64() || width->get_int64() <= 0) {
    *why = fmt::format("not a record of the test: {:.200}", text);
    return std::nullopt;
  }
  const std::int64_t seed = width->get_int64();
  const json::object want = SettingsRecord(seed);
  // Comparing texts also catches changed spacing or member order, which comparing parsed values
  // would let through.
  if (text != (file ? FileText(want) : json::serialize(want))) {
    *why = fmt::format("record {} is not whole: {:.400}", seed, text);
    return std::nullopt;
  }
  return seed;
}

}  // namespace

std::string FileText(const json::value& v) {
  std::string out;
  Indented(v, 0, out);
  return out;
}

std::optional<std::int64_t> FileSeed(const std::string& text, const std::string& defaults, std::string* why) {
  if (text == defaults) return 0;
  return Seed(text, true, why);
}

std::optional<std::int64_t> FirstValueSeed(const std::string& text, const std::string& defaults, std::string* why) {
  json::stream_parser p;
  json::error_code ec;
  const std::size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec || !p.done()) {
    *why = fmt::format("the first value does not decode ({}): {:.200}", ec ? ec.message() : "it does not end", text);
    return std::nullopt;
  }
  // The parser takes the blanks after the value along; the rest of an older, longer record
  // may begin with them.
  std::string first = text.substr(0, n);
  while (!first.empty() && std::string_view(" \t\r\n").find(first.back()) != std::string_view::npos) first.pop_back();
  return FileSeed(first, defaults, why);
}

std::optional<std::int64_t> BodySeed(const std::string& body, const std::string& defaults, std::string* why) {
  json::error_code ec;
  json::value d = json::parse(defaults, ec);
  // defaults has the file's layout, so it is put on one line first. If it does not parse, body is
  // judged as a record alone.
  if (!ec && body == json::serialize(d)) return 0;
  return Seed(body, false, why);
}

}  // namespace load
