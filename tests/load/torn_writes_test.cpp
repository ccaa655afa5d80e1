// Settings saves cut short: the program is killed (SIGKILL) at a random moment of a stream of
// saves, again and again (KSC_TORN_ROUNDS, 200 by default). Each time the settings file must hold
// one posted record, none older than the last save acknowledged, and the restarted program must
// serve that record. A save that replaces the file leaves exactly that record and at most one
// temporary file; a save in place (the folder closed) leaves it as the file's first value.
// Several instances of the program in one folder saving at once must not mix their saves either.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "load/settings_records.h"
#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

int Rounds() {
  const char* s = std::getenv("KSC_TORN_ROUNDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 200;
}

constexpr uid_t kNobody = 65534;

// Temporary files of saves in dir.
int Leftovers(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().string().starts_with("zorvik_settings.json.");
  return n;
}

// Saves that either replace the file or, in a folder the program may not write, write it in place.
void KillDuringSaves(bool inPlace) {
  e2e::Options o;
  // As an ordinary user, whom the closed folder binds.
  if (inPlace) o.beforeExec = e2e::AsIds(kNobody, kNobody);
  e2e::Program p(o);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE(fmt::format("random seed {}", seed));
  std::string defaults;
  std::int64_t onFile = 0;  // the record the file holds, 0 for the defaults
  std::int64_t next = 1;
  int cut = 0;  // rounds killed while a save was under way
  if (inPlace) {
    if (geteuid() == 0) ASSERT_EQ(chown(p.Dir().c_str(), kNobody, kNobody), 0);
    p.Start({"-server"});  // writes the defaults
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    p.Kill(SIGKILL);
    p.Wait();
    ASSERT_EQ(chmod(p.Dir().c_str(), 0555), 0);
  }
  for (int round = 0, rounds = Rounds(); round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    p.Start({"-server"});
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    if (round == 0) defaults = p.ReadFile("zorvik_settings.json");
    std::string why;
    e2e::Answer live = p.Get("/api/config/settings");
    ASSERT_EQ(live.status, 200);
    ASSERT_EQ(load::BodySeed(live.body, defaults, &why), onFile) << why;

    const std::int64_t first = next;
    std::atomic<std::int64_t> sent{onFile}, acked{onFile};
    std::atomic<bool> killed{false};
    std::thread saver([&] {
      for (std::int64_t s = first; !killed; ++s) {
        sent = s;
        e2e::Answer a = e2e::Fetch(p.Port(), "POST", "/api/config/settings", load::SettingsBody(s), 5s);
        if (a.status != 202) break;  // the kill, or a failure that the checks below see
        acked = s;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 50'000)(rng)));
    p.Kill(SIGKILL);
    killed = true;
    saver.join();
    std::optional<int> status = p.Wait();
    ASSERT_EQ(status, 128 + SIGKILL) << "it ended before the kill: " << p.Stderr();
    cut += sent > acked;

    const std::string text = p.ReadFile("zorvik_settings.json");
    auto held = inPlace ? load::FirstValueSeed(text, defaults, &why) : load::FileSeed(text, defaults, &why);
    ASSERT_TRUE(held) << why;
    // The record before the stream or one of it, and no save that was answered is lost.
    EXPECT_TRUE(*held == onFile || (*held >= first && *held <= sent)) << *held << " of " << first << ".." << sent;
    EXPECT_GE(*held, acked);
    onFile = *held;
    next = sent + 1;
  }
  const int leftovers = Leftovers(p.Dir());
  std::cout << fmt::format("{}: {} rounds, {} killed during a save, {} saves sent, {} temporary files left\n",
                           inPlace ? "in place" : "replaced", Rounds(), cut, next - 1, leftovers);
  EXPECT_LE(leftovers, 1);
  if (inPlace) EXPECT_EQ(leftovers, 0);
  chmod(p.Dir().c_str(), 0700);
}

// An in-place save cut short between its write and its truncation leaves the tail of the
// longer record before it, which may begin with blanks.
TEST(TornWrites, TheFirstValueIsReadWhateverFollowsIt) {
  const std::string defaults = "{\n    \"Width\": 800\n}";
  const std::string record = load::FileText(load::SettingsRecord(15));
  const std::string older = load::FileText(load::SettingsRecord(14));  // longer: a list where 15 has none
  ASSERT_GT(older.size(), record.size());
  struct Case {
    std::string text;
    std::int64_t seed;
  };
  const Case cases[] = {
      {record, 15},
      {record + older.substr(record.size()), 15},
      {record + "  \n    ]\n}", 15},
      {record + "\n\t\r ", 15},
      {record + "}x", 15},
      {defaults + "    ]\n}", 0},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(load::FirstValueSeed(c.text, defaults, &why), c.seed) << why << "\nin: " << c.text;
  }
  std::string why;
  EXPECT_EQ(load::FirstValueSeed(record.substr(0, record.size() - 1), defaults, &why), std::nullopt);
  EXPECT_EQ(load::FirstValueSeed(" " + record, defaults, &why), std::nullopt) << "not laid out as the file holds it";
}

TEST(TornWrites, KilledDuringSavesTheFileHoldsOneWholeRecord) { KillDuringSaves(false); }

TEST(TornWrites, KilledDuringInPlaceSavesTheFirstValueIsWhole) { KillDuringSaves(true); }

// Instances of the program in one folder on ports of their own (started twice from one folder,
// or by two users sharing it) stream saves at once, and one of them is killed in the midst: every
// save of a live instance is answered 202, the file read meanwhile always starts with a whole
// posted record, a restart serves the record it ends with, and at most one temporary file is left.
TEST(TornWrites, InstancesInOneFolderSavingAtOnceNeverMixTheirSaves) {
  constexpr int kInstances = 3;
  constexpr std::int64_t kSeeds = 1'000'000'000;  // instance i posts seeds (i+1)*kSeeds + n
  std::vector<std::unique_ptr<e2e::Program>> ps;
  ps.push_back(std::make_unique<e2e::Program>());
  ps[0]->Start({"-server"});  // writes the defaults
  ASSERT_TRUE(ps[0]->WaitReady()) << ps[0]->Stderr();
  const std::string defaults = ps[0]->ReadFile("zorvik_settings.json");
  for (int i = 1; i < kInstances; ++i) {
    e2e::Options o;
    o.dir = ps[0]->Dir();
    ps.push_back(std::make_unique<e2e::Program>(o));
    ps[i]->Start({"-server"});
    ASSERT_TRUE(ps[i]->WaitReady()) << ps[i]->Stderr();
  }

  // The first few faults of each kind: saves refused, files read meanwhile.
  std::mutex m;
  std::vector<std::string> faults[2];
  auto fault = [&](int kind, std::string why) {
    std::lock_guard<std::mutex> lock(m);
    if (faults[kind].size() < 3) faults[kind].push_back(std::move(why));
  };
  std::vector<std::atomic<std::int64_t>> sent(kInstances);
  std::atomic<bool> stop{false}, killed{false};  // killed: instance 0
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    sent[i] = 0;
    threads.emplace_back([&, i] {
      for (std::int64_t s = (i + 1) * kSeeds + 1; !stop && !(i == 0 && killed); ++s) {
        sent[i] = s;
        e2e::Answer a = e2e::Fetch(ps[i]->Port(), "POST", "/api/config/settings", load::SettingsBody(s), 10s);
        if (a.status != 202 && !(i == 0 && killed))
          fault(0, fmt::format("save {} of instance {}: {} {}", s, i, a.status, a.body));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      std::string why;
      const std::string text = ps[0]->ReadFile("zorvik_settings.json");
      ++reads;
      auto held = load::FirstValueSeed(text, defaults, &why);
      if (!held) fault(1, why);
      else if (*held != 0 && (*held / kSeeds < 1 || *held / kSeeds > kInstances || *held > sent[*held / kSeeds - 1]))
        fault(1, fmt::format("record {} was never posted", *held));
    }
  });
  std::this_thread::sleep_for(1500ms);
  killed = true;
  ps[0]->Kill(SIGKILL);
  std::this_thread::sleep_for(500ms);  // the others go on beside what the kill left
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ps[0]->Wait(), 128 + SIGKILL);
  for (const auto& kind : faults)
    for (const auto& f : kind) ADD_FAILURE() << f;

  std::string why;
  const auto held = load::FirstValueSeed(ps[0]->ReadFile("zorvik_settings.json"), defaults, &why);
  ASSERT_TRUE(held) << why;
  EXPECT_LE(Leftovers(ps[0]->Dir()), 1);
  std::cout << fmt::format("{} instances: saves sent {}, {}, {}; {} reads; {} temporary files left\n", kInstances,
                           sent[0] % kSeeds, sent[1] % kSeeds, sent[2] % kSeeds, reads.load(), Leftovers(ps[0]->Dir()));
  ps[0]->Start({"-server"});
  ASSERT_TRUE(ps[0]->WaitReady()) << ps[0]->Stderr();
  e2e::Answer live = ps[0]->Get("/api/config/settings");
  EXPECT_EQ(load::BodySeed(live.body, defaults, &why), *held) << why;
}

}  // namespace
