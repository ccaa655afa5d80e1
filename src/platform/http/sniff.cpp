/*
 * Guesses the media type of a body from its opening bytes, by matching tables of known beginnings.
 * One entry point cuts the data to a prefix, skips leading blanks, and tries the HTML tags, then
 * the byte signatures, then a scan for control bytes that tells binary from text. The order
 * matters, because the scan is only a fallback for data that no table recognised. All state is
 * constant, so connection threads can call it at the same time. BufferedWriter::Head in the server
 * uses the answer when a handler set neither a type nor an encoding.
 */
#include <array>

#include "platform/http/internal.h"

namespace plat::http::internal {
namespace {

using namespace std::string_view_literals;

// A control byte after this prefix goes unseen, so the cost stays bounded for large bodies.
constexpr std::size_t kSniffLen = 512;

// An HTML opening: the tag without regard to case, then a blank or ">".
constexpr std::array<std::string_view, 17> kHTMLTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",    "<P",    "<!--"};

// A byte pattern; mask empty means every byte must match exactly.
struct Sig {
  std::string_view pat;
  // When not empty it must be as long as pat, since Match indexes both with one counter. Where a
  // mask byte is 00 the pat byte must be 00 too, or the entry can never match.
  std::string_view mask;
  // Lets leading blanks come before the pattern; the other entries must match from the very first
  // byte.
  bool skipWS;
  std::string_view type;
};

// The first match wins. The sv suffix keeps the length of patterns holding \x00, which a plain C
// string would cut short. "AIFF" and "AVI " are separate literals because A is a hex digit and
// would be read as part of the \x00 before it.
constexpr Sig kSigs[] = {
    {"<?xml"sv, ""sv, true, "text/xml; charset=utf-8"sv},
    {"%PDF-"sv, ""sv, false, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, false, "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, ""sv, false, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, false, "image/x-icon"sv},
    {"BM"sv, ""sv, false, "image/bmp"sv},
    {"GIF87a"sv, ""sv, false, "image/gif"sv},
    {"GIF89a"sv, ""sv, false, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, false, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, false, "image/jpeg"sv},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"sv},
    {"ID3"sv, ""sv, false, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, false, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, false, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"sv},
    {"\x1A\x45\xDF\xA3"sv, ""sv, false, "video/webm"sv},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, ""sv, false, "font/ttf"sv},
    {"OTTO"sv, ""sv, false, "font/otf"sv},
    {"ttcf"sv, ""sv, false, "font/collection"sv},
    {"wOFF"sv, ""sv, false, "font/woff"sv},
    {"wOF2"sv, ""sv, false, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, ""sv, false, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, false, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, false, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, false, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, ""sv, false, "application/wasm"sv},
};

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool MatchHTML(std::string_view data, std::string_view tag) {
  // One byte beyond the tag is needed for the check of what follows it.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter, as '<' (0x3C) would become 0x1C and never match.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  // Keeps "<B" from claiming "<BODY>": the next byte there is 'O', so the longer tag has to match
  // by itself.
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool Match(std::string_view data, const Sig& sig) {
  if (data.size() < sig.pat.size()) return false;
  for (std::size_t i = 0; i < sig.pat.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    // For "RIFF", four size bytes and "WAVE", the size bytes become 0 and equal the zeros in the
    // pattern, whatever the file's length.
    if (!sig.mask.empty()) d &= static_cast<unsigned char>(sig.mask[i]);
    if (d != static_cast<unsigned char>(sig.pat[i])) return false;
  }
  return true;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up, which lets UTF-8 through.
bool IsBinary(unsigned char b) { return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F); }

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);

  for (std::string_view tag : kHTMLTags)
    if (MatchHTML(trimmed, tag)) return "text/html; charset=utf-8";
  for (const Sig& sig : kSigs)
    if (Match(sig.skipWS ? trimmed : data, sig)) return std::string(sig.type);
  // Empty or all-blank data has nothing to scan and ends as plain text.
  for (char c : trimmed)
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace plat::http::internal
