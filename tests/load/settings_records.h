// Settings records for the load tests: a family of records that each follow from one number,
// so that a file put together from two saves, or cut short, is never taken for a whole one.
//
//   std::string body = load::SettingsBody(7000001);   // POST it to "/api/config/settings"
//   auto seed = load::FileSeed(fileText, defaultsText, &why);  // 7000001, 0, or nullopt
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json.hpp>

namespace load {

// The record of seed (a positive number) as the settings service takes it.
boost::json::object SettingsRecord(std::int64_t seed);
// Its JSON text, one line: a request body.
std::string SettingsBody(std::int64_t seed);

// JSON text as the settings file holds it: four blanks per level, every member and list
// element on a line of its own, no line end after the last brace.
std::string FileText(const boost::json::value& v);

// The seed of the record that a whole settings file holds: 0 when text is defaults (the file
// as the first start wrote it). Returns nullopt, with the reason in *why, for anything else.
std::optional<std::int64_t> FileSeed(const std::string& text, const std::string& defaults, std::string* why);
// The same for the first JSON value of text, which must be laid out as the file holds it;
// whatever follows that value is not looked at.
std::optional<std::int64_t> FirstValueSeed(const std::string& text, const std::string& defaults, std::string* why);
// The same for an answer body of GET "/api/config/settings" (one line of JSON).
std::optional<std::int64_t> BodySeed(const std::string& body, const std::string& defaults, std::string* why);

}  // namespace load
