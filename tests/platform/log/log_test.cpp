#include "platform/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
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

// The log file, read through a descriptor of our own: the file is switched to once per
// process, and its name is removed at once so that nothing stays behind.
class LogFile {
 public:
  static LogFile& Get() {
    static LogFile f;
    return f;
  }
  // What was written to the file since the last call.
  std::string Fresh() {
    plat::log::Flush();
    std::string text;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  bool ok() const { return fd_ >= 0; }

 private:
  LogFile() {
    std::string path = (std::filesystem::temp_directory_path() / "log_test-XXXXXX").string();
    int made = ::mkstemp(path.data());
    if (made < 0) return;
    ::close(made);
    if (plat::log::SwitchToFile(path)) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::unlink(path.c_str());
  }
  int fd_ = -1;
};

// Many threads write distinct long lines (longer than stdio's buffer) at once: the file holds
// each exactly once and whole, none cut into by another, each thread's in its order, and the
// observer saw the same lines in the same order.
TEST(Log, ConcurrentLinesStayWhole) {
  LogFile& file = LogFile::Get();
  ASSERT_TRUE(file.ok());
  file.Fresh();  // what other tests wrote
  Capture c;
  constexpr int kThreads = 8, kLines = 100;
  auto message = [](int t, int i) {
    return fmt::format("thread {} line {} {}", t, i, std::string(9000 + 131 * t + i, static_cast<char>('a' + t)));
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) plat::log::Print(message(t, i));
    });
  for (auto& t : ts) t.join();

  std::vector<std::string> lines;
  std::istringstream in(file.Fresh());
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  EXPECT_TRUE(lines == c.lines) << "the file and the observer differ";

  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<int> next(kThreads, 0);  // each thread's next line
  for (std::size_t n = 0; n < lines.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string& l = lines[n];
    ASSERT_TRUE(std::regex_match(l.substr(0, 20), prefix)) << l.substr(0, 40);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + 20, "thread %d line %d ", &t, &i), 2) << l.substr(0, 60);
    ASSERT_TRUE(t >= 0 && t < kThreads) << t;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order or lost a line";
    EXPECT_TRUE(l.substr(20) == message(t, i) + "\n") << "line of thread " << t << " not whole";
    next[t] = i + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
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
