#include "platform/rest/rest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/fakes.h"
#include "platform/log/log.h"

namespace {

using plat::Error;
namespace http = plat::http;

using RecordingWriter = httptest::Recorder;

struct Rec {
  std::string Name;
  std::int64_t N = 0;
};
// Makes the members known by name for the JSON conversion; the bodies expected below spell them
// the same way.
BOOST_DESCRIBE_STRUCT(Rec, (), (Name, N))

// A service touching every way an operation can answer.
struct Demo : plat::rest::Service {
  std::vector<std::string> seen;
  Demo() : Service("/api/demo/") {
    Get<Rec>("item", "/items/{Id:string}/n/{N:int}", [this](Context& c) -> plat::Result<Rec> {
      seen.push_back(c.String("Id"));
      return Rec{c.String("Id"), c.Int("N")};
    });
    Get<Rec>("missing", "/missing", [](Context& c) -> plat::Result<Rec> {
      c.SetStatus(404, true);
      return Rec{};
    });
    Get<Rec>("broken", "/broken", [](Context&) -> plat::Result<Rec> { return std::unexpected(Error{"boom"}); });
    Post<Rec>("save", "/items", [this](Context&, Rec& r) -> plat::Status {
      seen.push_back(r.Name);
      return {};
    });
    Post<Rec>("own", "/own", [](Context& c, Rec& r) -> plat::Status {
      c.Header().Set("Content-Type", "application/json");
      c.SetStatus(400);
      c.Write(plat::json::Marshal(r));
      return {};
    });
    Post<Rec>("refuse", "/refuse", [](Context&, Rec& r) -> plat::Status {
      return std::unexpected(Error{"no room for " + r.Name});
    });
    Put<Rec>("late", "/late", [](Context& c, Rec&) -> plat::Status {
      c.Write("{}");
      return std::unexpected(Error{"too late"});
    });
  }
};

struct Fixture : ::testing::Test {
  plat::rest::Registry registry;
  std::shared_ptr<Demo> demo = std::make_shared<Demo>();
  std::vector<std::string> logged;
  Fixture() {
    registry.Register(demo);
    // The observer holds this fixture's address, so the destructor must remove it before logged
    // goes away.
    plat::log::SetObserverForTest([this](std::string_view l) { logged.emplace_back(l); });
  }
  ~Fixture() override { plat::log::SetObserverForTest({}); }

  // The path is passed still escaped, as decoding it is part of what is tested.
  RecordingWriter Serve(std::string method, std::string rawPath, std::string body = "") {
    http::Request r = httptest::MakeRequest(method, rawPath);
    r.body = std::move(body);
    RecordingWriter w;
    registry.Serve(w, r);
    return w;
  }
};

TEST_F(Fixture, Answers) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string bodyHas;  // "" means the body must be empty
  };
  const std::vector<Case> cases = {
      {"GET", "/api/demo/items/QVR88B_EVM_%231/n/7", "", 200, R"({"Name":"QVR88B_EVM_#1","N":7})"},
      {"GET", "/api/demo/items/a+b/n/-3", "", 200, R"({"Name":"a b","N":-3})"},
      {"GET", "/api/demo/items/x/n/seven", "", 400, "N"},
      {"GET", "/api/demo/items/%zz/n/1", "", 400, "URI"},
      {"GET", "/api/demo/items/x/n/1/more", "", 404, "No REST endpoint"},
      {"DELETE", "/api/demo/items", "", 404, "No REST endpoint"},
      {"GET", "/api/demo/missing", "", 404, ""},
      {"GET", "/api/demo/broken", "", 500, ""},
      {"POST", "/api/demo/items", R"({"name":"x"})", 202, ""},
      {"POST", "/api/demo/items", R"({"N":"text"})", 400, "request body"},
      {"POST", "/api/demo/items", "", 400, "request body"},
      {"POST", "/api/demo/own", R"({"Name":"y","N":1})", 400, R"({"Name":"y","N":1})"},
      {"PUT", "/api/demo/late", "{}", 200, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    RecordingWriter w = Serve(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status);
    // Needs its own branch, since searching for an empty text succeeds in any body.
    if (c.bodyHas.empty())
      EXPECT_EQ(w.body, "");
    else
      EXPECT_NE(w.body.find(c.bodyHas), std::string::npos) << w.body;
  }
}

TEST_F(Fixture, FailureIsLoggedAndOperationSeesDecodedParameters) {
  Serve("GET", "/api/demo/broken");
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("boom"), std::string::npos);

  Serve("POST", "/api/demo/items", R"({"Name":"posted"} trailing)");
  ASSERT_FALSE(demo->seen.empty());
  EXPECT_EQ(demo->seen.back(), "posted");  // only the first value of the body is read
}

// A failure's text may carry what the caller sent; its log line holds 64 KiB of it at most.
TEST_F(Fixture, FailureLogLineIsCut) {
  // The text is 12 + 100000 = 100012 bytes long; 65536 are kept, which leaves the 34476 named at
  // the end of the line. The substr(20) below skips the date and time.
  const std::string name(100000, 'n');
  EXPECT_EQ(Serve("POST", "/api/demo/refuse", R"({"Name":")" + name + R"("})").status, 500);
  ASSERT_FALSE(logged.empty());
  const std::string text = "no room for " + name;
  EXPECT_EQ(logged.back().substr(20), "REST POST refuse failed: " + text.substr(0, 65536) + "... (34476 more bytes)\n");
}

TEST_F(Fixture, RegistryFindsByType) {
  EXPECT_EQ(registry.Find<Demo>(), demo);
  // Derives from Service like Demo but is never registered, so a lookup that ignored the exact
  // type would show up here.
  struct Other : plat::rest::Service {
    Other() : Service("/api/other/") {}
  };
  EXPECT_EQ(registry.Find<Other>(), nullptr);
}

}  // namespace
