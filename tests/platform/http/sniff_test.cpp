/*
 * Checks content sniffing with one table of body texts and the media type expected for each. The
 * loop hands the data of a row to DetectContentType and compares the whole result, so the charset
 * parameter counts as well as the type. No row depends on another.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/http/internal.h"

namespace {

using plat::http::internal::DetectContentType;

// Rows that need bytes from a NUL onward pass an explicit length, because a string built from a
// char pointer stops at the first NUL: the icon row would shrink to an empty string and come out
// as text/plain.
TEST(DetectContentType, Signatures) {
  struct Case {
    std::string name, data, type;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"doctype", "<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
      {"html after blanks, any case", " \r\n\t<HtMl lang=en>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag must end", "<htmlx>", "text/plain; charset=utf-8"},
      {"too short to end the tag", "<html", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"utf-16le bom", std::string("\xFF\xFEh\x00", 4), "text/plain; charset=utf-16le"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"gif", "GIF89a...", "image/gif"},
      {"icon", std::string("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
      {"webp", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"wave", std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"woff", "wOFF\x00\x01", "font/woff"},
      {"ttf", std::string("\x00\x01\x00\x00\x00\x0c", 6), "font/ttf"},
      {"gzip", "\x1F\x8B\x08\x00", "application/x-gzip"},
      {"zip", "PK\x03\x04....", "application/zip"},
      {"plain text", "var x = 1;\n", "text/plain; charset=utf-8"},
      {"binary", std::string("ab\x00\x01", 4), "application/octet-stream"},
      {"escape byte is text", "\x1b[0m", "text/plain; charset=utf-8"},
      // Only the first 512 bytes count.
      {"binary after 512", std::string(512, 'a') + std::string(1, '\x01'), "text/plain; charset=utf-8"},
  };
  // EXPECT_EQ lets the rows after a mismatch still run, and the trace puts the name of the failing
  // row in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.type);
  }
}

}  // namespace
