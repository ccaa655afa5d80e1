// Records the process log while it lives: each line's message without the date and time
// prefix, line end kept. Safe for lines written from other threads.
//
//   LogCapture log;
//   RunSomething();
//   EXPECT_TRUE(log.Has("Executing instruction 0"));
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace test_support {

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;

  LogCapture() {
    plat::log::SetObserverForTest([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(l.substr(20));  // "YYYY/MM/DD HH:MM:SS " is 20 characters
    });
  }
  ~LogCapture() { plat::log::SetObserverForTest({}); }

  // Whether a line holds part.
  bool Has(std::string_view part) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace test_support
