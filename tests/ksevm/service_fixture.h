// The board service behind a registry of its own, with scripted boards put straight into its
// board table, requests served in memory and the log lines collected.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksevm/ksevm.h"
#include "platform/http/fakes.h"
#include "platform/log/log.h"

namespace ksevmtest {

// A board whose transfers and parameter calls answer as a test scripts them.
class FakeBoard final : public ksevm::EvmOps {
 public:
  explicit FakeBoard(std::string id) { rec.Id = std::move(id); }

  ksevm::Evm& EvmObj() override { return rec; }
  plat::Status FlashFirmware(std::string_view, std::istream&) override { return {}; }
  plat::Result<std::string> GetFWVersion() override { return "fake"; }
  regop::RegXfer Read(const regop::RegAddr& a, std::span<std::uint8_t> buf) override {
    reads.push_back({a, buf.size()});
    for (std::size_t i = 0; i < buf.size() && i < readBytes.size(); ++i) buf[i] = readBytes[i];
    return answer(buf.size());
  }
  plat::Result<ksevm::EvmParams> ReadParams(std::uint8_t saddr) override {
    paramAddrs.push_back(saddr);
    if (paramsErr) return std::unexpected(*paramsErr);
    return params;
  }
  plat::Status SetPrimaryParams(std::string_view, std::string_view, int) override { return {}; }
  plat::Status SetSecondaryFWID(std::string_view) override { return {}; }
  regop::RegXfer Write(const regop::RegAddr& a, std::span<const std::uint8_t> buf) override {
    writes.push_back({a, std::vector<std::uint8_t>(buf.begin(), buf.end())});
    return answer(buf.size());
  }
  plat::Status WriteParams(std::uint8_t saddr, const ksevm::EvmParams& p) override {
    paramAddrs.push_back(saddr);
    written = p;
    if (paramsErr) return std::unexpected(*paramsErr);
    return {};
  }

  ksevm::Evm rec;
  // Scripted answers: count (-1: the whole buffer) and error of every transfer.
  std::int64_t count = -1;
  std::optional<plat::Error> err;
  std::vector<std::uint8_t> readBytes;
  ksevm::EvmParams params;
  std::optional<plat::Error> paramsErr;
  // What reached the board.
  std::vector<std::pair<regop::RegAddr, std::size_t>> reads;
  std::vector<std::pair<regop::RegAddr, std::vector<std::uint8_t>>> writes;
  std::vector<std::uint8_t> paramAddrs;
  std::optional<ksevm::EvmParams> written;

 private:
  regop::RegXfer answer(std::size_t n) { return {count < 0 ? static_cast<std::int64_t>(n) : count, err}; }
};

using RecordingWriter = httptest::Recorder;

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    registry.Register(svc);
    plat::log::SetObserverForTest([this](std::string_view l) { logged.emplace_back(l); });
  }
  ~ServiceTest() override { plat::log::SetObserverForTest({}); }

  FakeBoard& AddBoard(const std::string& id) {
    boards.push_back(std::make_unique<FakeBoard>(id));
    ksevm::EVMControl::AccessForTest::Table(*svc)[id] = boards.back().get();
    return *boards.back();
  }

  // Serves one request; path is below "/api/ksevm" and percent-encoded.
  RecordingWriter Serve(const std::string& method, const std::string& path, const std::string& body = "") {
    plat::http::Request r = httptest::MakeRequest(method, "/api/ksevm" + path);
    r.body = body;
    RecordingWriter w;
    registry.Serve(w, r);
    return w;
  }

  // Whether a whole log line (after its date and time) is text and its one line end.
  bool Logged(std::string text) const {
    if (text.empty() || text.back() != '\n') text += '\n';
    constexpr std::size_t kPrefix = sizeof "2006/01/02 15:04:05 " - 1;
    for (const std::string& l : logged)
      if (l.size() > kPrefix && l.compare(kPrefix, std::string::npos, text) == 0) return true;
    return false;
  }

  plat::rest::Registry registry;
  std::shared_ptr<ksevm::EVMControl> svc = std::make_shared<ksevm::EVMControl>();
  std::vector<std::unique_ptr<FakeBoard>> boards;
  std::vector<std::string> logged;
};

}  // namespace ksevmtest
