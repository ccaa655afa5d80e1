#include "platform/log/log.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Capture {
  std::vector<std::string> lines;
  std::mutex mu;
  Capture() {
    plat::log::SetObserverForTest([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(l);
    });
  }
  ~Capture() { plat::log::SetObserverForTest({}); }
};

TEST(Log, LineFormat) {
  Capture c;
  plat::log::Print("Debug=0");
  plat::log::Print("two\n");
  ASSERT_EQ(c.lines.size(), 2u);
  std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Debug=0\n)");
  EXPECT_TRUE(std::regex_match(c.lines[0], form)) << c.lines[0];
  EXPECT_EQ(c.lines[1].substr(20), "two\n");  // no second line end
}

TEST(Log, WholeLinesUnderConcurrency) {
  Capture c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) plat::log::Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  for (auto& t : ts) t.join();
  ASSERT_EQ(c.lines.size(), 1600u);
  for (auto& l : c.lines) EXPECT_EQ(l.size(), 20 + l.substr(20).size());
  for (auto& l : c.lines) EXPECT_EQ(l.back(), '\n');
}

TEST(Log, ClipCutsLongTextsOnly) {
  const std::size_t k = plat::log::ClipBytes;
  EXPECT_EQ(k, 65536u);
  struct {
    std::size_t size;
    std::string tail;  // what follows the first min(size, k) bytes
  } cases[] = {
      {0, ""},
      {k - 1, ""},
      {k, ""},
      {k + 1, "... (1 more bytes)"},
      {15 << 20, fmt::format("... ({} more bytes)", (15u << 20) - k)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'a');
    if (c.size > 0) text.back() = 'z';  // the end is cut off, not kept
    std::string got = plat::log::Clip(text);
    std::size_t kept = std::min(c.size, k);
    EXPECT_EQ(got, text.substr(0, kept) + c.tail);
  }
}

}  // namespace
