// The REST routing layer (Registry::Serve) over arbitrary requests, with services shaped like
// the system's own: typed path parameters, JSON bodies and results, final statuses, replies an
// operation writes itself, failures. The harness knows what each request should reach: in
// "built" mode it percent-encodes the decoded path it was given, so the layer must decode it
// back exactly; in "raw" mode the path goes in as received and the harness decodes it itself,
// simply. A request must reach the first endpoint whose method and segments fit, with the
// segments as its parameters and the body it carried, or else get the layer's own 400 or 404;
// each way of answering keeps its status.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/check.h"
#include "platform/http/fakes.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/rest/rest.h"

namespace {

namespace http = plat::http;
using plat::Error;

struct Item {
  std::string Name;
  std::int64_t Count = 0;
  std::uint8_t Flags = 0;
  plat::json::List<std::int64_t> Values;
  plat::json::Map<std::string> Tags;
};
BOOST_DESCRIBE_STRUCT(Item, (), (Name, Count, Flags, Values, Tags))

struct Route {
  std::string_view method, name, path;
};
struct ServiceSpec {
  std::string_view root;
  std::vector<Route> routes;
};

// The system's templates, and two that overlap: the first declared wins.
const std::vector<ServiceSpec>& Specs() {
  static const std::vector<ServiceSpec> specs = {
      {"/api/ksevm/",
       {{"GET", "evms", "/evms"},
        {"GET", "evm", "/evms/{Id:string}"},
        {"GET", "read", "/evms/{EvmId:string}/read/address/{Address:string}/length/{Length:int}"},
        {"POST", "write", "/evms/{EvmId:string}/address/{Address:string}/write"},
        {"POST", "writeParams", "/evms/{EvmId:string}/address/{Address:int}/params"},
        {"GET", "readParams", "/evms/{EvmId:string}/address/{Address:int}/params"}}},
      {"/api/regcontrol/", {{"PUT", "compile", "/compile"}, {"POST", "execute", "/evms/{EvmId:string}/execute"}}},
      {"/api/config/", {{"POST", "saveUserConfig", "/settings"}, {"GET", "loadUserConfig", "/settings"}}},
      {"/api/nw/",
       {{"GET", "check", "/check"},
        {"GET", "item", "/items/{Id:string}"},
        {"GET", "count", "/items/count"},
        {"PUT", "at", "/items/{N:int}/{Name:string}"}}},
  };
  return specs;
}

// How an operation answers, chosen by the input.
enum class Way { Result, Final, Fail, Own, Late, kCount };

// What the last request's operation saw.
struct Call {
  std::string name;
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::int64_t, std::less<>> ints;
  std::optional<Item> body;
};
std::optional<Call> call;
Way way = Way::Result;
int finalStatus = 404;

// What a GET operation returns.
Item Result(std::string_view name) {
  Item r;
  r.Name = name;
  r.Count = 7;
  return r;
}

// The answer an operation gives, the same for every endpoint.
template <class R>
plat::Result<R> Answer(plat::rest::Context& c, std::string_view name, std::optional<Item> body, R result) {
  using Params = plat::rest::Context::AccessForTest;
  call = Call{std::string(name), Params::Strings(c), Params::Ints(c), std::move(body)};
  switch (way) {
    case Way::Final: c.SetStatus(finalStatus, true); break;
    case Way::Fail: return std::unexpected(Error{"operation failed"});
    case Way::Own:
      c.Header().Set("Content-Type", "application/json");
      c.SetStatus(finalStatus);
      c.Write("{\"own\":true}");
      break;
    case Way::Late:
      c.Write("{}");
      return std::unexpected(Error{"failed after its reply"});
    default: break;
  }
  return result;
}

template <int N>
struct FuzzService : plat::rest::Service {
  FuzzService() : Service(std::string(Specs()[N].root)) {
    for (const Route& rt : Specs()[N].routes) {
      std::string name(rt.name), path(rt.path);
      if (rt.method == "GET") {
        Get<Item>(name, path, [name](Context& c) { return Answer(c, name, std::nullopt, Result(name)); });
      } else {
        auto op = [name](Context& c, Item& body) -> plat::Status {
          auto r = Answer(c, name, body, 0);
          if (!r) return std::unexpected(r.error());
          return {};
        };
        if (rt.method == "POST") Post<Item>(name, path, op);
        else Put<Item>(name, path, op);
      }
    }
  }
};

plat::rest::Registry& TheRegistry() {
  static plat::rest::Registry* registry = [] {
    auto* r = new plat::rest::Registry;
    r->Register(std::make_shared<FuzzService<0>>());
    r->Register(std::make_shared<FuzzService<1>>());
    r->Register(std::make_shared<FuzzService<2>>());
    r->Register(std::make_shared<FuzzService<3>>());
    return r;
  }();
  return *registry;
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Percent-encodes all but letters, digits and "/-._~"; a blank becomes "+".
std::string Encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') out += char(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The text with its escapes and "+" decoded; nullopt when a "%" does not start two hex digits.
std::optional<std::string> Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      if (s.size() - i < 3 || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        return std::nullopt;
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// A decimal int64 as the layer must accept it: an optional "-" and digits, in range.
std::optional<std::int64_t> Decimal(std::string_view s) {
  bool neg = s.starts_with('-');
  if (neg) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    if (v > (unsigned __int128)INT64_MAX + 1) return std::nullopt;
  }
  if (!neg && v > INT64_MAX) return std::nullopt;
  return neg ? std::int64_t(-v) : std::int64_t(v);
}

struct Expect {
  const Route* route = nullptr;
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::int64_t, std::less<>> ints;
  std::optional<std::string> badParam;  // "Name: value" of an int parameter that does not read
};

// The first endpoint that fits method and segments, and its parameters.
Expect Match(std::string_view method, const std::vector<std::string>& segs) {
  Expect e;
  for (const ServiceSpec& spec : Specs()) {
    for (const Route& rt : spec.routes) {
      std::vector<std::string> tmpl = Segments(spec.root);
      for (auto& s : Segments(rt.path)) tmpl.push_back(s);
      if (rt.method != method || tmpl.size() != segs.size()) continue;
      bool fits = true;
      for (std::size_t i = 0; i < segs.size() && fits; ++i)
        fits = tmpl[i].starts_with('{') || tmpl[i] == segs[i];
      if (!fits) continue;
      e.route = &rt;
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if (!tmpl[i].starts_with('{')) continue;
        std::string_view p = std::string_view(tmpl[i]).substr(1, tmpl[i].size() - 2);
        std::string name(p.substr(0, p.find(':')));
        if (!p.ends_with(":int")) {
          e.strings[name] = segs[i];
        } else if (auto n = Decimal(segs[i])) {
          e.ints[name] = *n;
        } else if (!e.badParam) {
          e.badParam = name + ": " + segs[i];
        }
      }
      return e;
    }
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::log::SwitchToFile("/dev/null");  // the layer logs every failed operation
  (void)TheRegistry();
  return 0;
}

// Input: a first byte (method: bits 0-1; way of answering: bits 2-4; raw path: bit 5; final
// status 400 instead of 404: bit 6), then the path up to a line feed, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  const std::string method = kMethods[data[0] & 3];
  way = static_cast<Way>((data[0] >> 2 & 7) % static_cast<int>(Way::kCount));
  const bool raw = data[0] & 0x20;
  finalStatus = data[0] & 0x40 ? 400 : 404;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nl = rest.find('\n');
  const std::string pathText(rest.substr(0, nl));
  const std::string body(nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));

  http::Request r;
  r.method = method;
  r.rawPath = raw ? pathText : Encode(pathText);
  r.path = r.rawPath;
  r.target = r.rawPath;
  r.body = body;
  call.reset();
  httptest::Recorder w;
  TheRegistry().Serve(w, r);
  const std::string where = fmt::format("{} {}", method, fuzz::Quote(r.rawPath));

  const std::optional<std::string> decoded = raw ? Decode(pathText) : pathText;
  if (!decoded) {
    FUZZ_CHECK(w.status == 400 && w.body.starts_with("Invalid URI"), "{}: bad escapes answered {}", where, w.status);
    FUZZ_CHECK(!call, "{}: bad escapes reached {}", where, call->name);
    return 0;
  }

  const Expect e = Match(method, Segments(*decoded));
  if (!e.route) {
    FUZZ_CHECK(w.status == 404 && w.body == "No REST endpoint for " + method + " " + *decoded + "\n",
               "{}: fits no endpoint, answered {} {}", where, w.status, fuzz::Quote(w.body));
    FUZZ_CHECK(!call, "{}: fits no endpoint, reached {}", where, call->name);
    return 0;
  }
  if (e.badParam) {
    FUZZ_CHECK(w.status == 400 && w.body == "Invalid path parameter " + *e.badParam + "\n",
               "{}: bad parameter answered {} {}", where, w.status, fuzz::Quote(w.body));
    FUZZ_CHECK(!call, "{}: bad parameter reached {}", where, call->name);
    return 0;
  }
  const bool withBody = e.route->method != "GET";
  Item sent{};
  if (withBody && !plat::json::DecodeFirst(body, sent)) {
    FUZZ_CHECK(w.status == 400 && w.body.starts_with("Error decoding the request body: "),
               "{}: bad body answered {} {}", where, w.status, fuzz::Quote(w.body));
    FUZZ_CHECK(!call, "{}: bad body reached {}", where, call->name);
    return 0;
  }

  FUZZ_CHECK(call.has_value(), "{}: reached no operation, answered {} {}", where, w.status, fuzz::Quote(w.body));
  FUZZ_CHECK(call->name == e.route->name, "{}: reached {}, not {}", where, call->name, e.route->name);
  FUZZ_CHECK(call->strings == e.strings && call->ints == e.ints, "{}: parameters differ", where);
  if (withBody)
    FUZZ_CHECK(call->body && plat::json::Marshal(*call->body) == plat::json::Marshal(sent), "{}: body differs",
               where);

  const bool get = method == "GET";
  switch (way) {
    case Way::Result:
      if (get)
        FUZZ_CHECK(w.status == 200 && w.body == plat::json::Marshal(Result(call->name)), "{}: result answered {}",
                   where, w.status);
      else
        FUZZ_CHECK(w.status == (method == "POST" ? 202 : 200) && w.body.empty(), "{}: answered {}", where, w.status);
      break;
    case Way::Final:
      FUZZ_CHECK(w.status == finalStatus && w.body.empty(), "{}: final status answered {}", where, w.status);
      break;
    case Way::Fail:
      FUZZ_CHECK(w.status == 500 && w.body.empty(), "{}: failure answered {}", where, w.status);
      break;
    case Way::Own:
      FUZZ_CHECK(w.status == finalStatus && w.body == "{\"own\":true}", "{}: own reply answered {}", where, w.status);
      break;
    case Way::Late:
      FUZZ_CHECK(w.status == 200 && w.body == "{}", "{}: late failure answered {}", where, w.status);
      break;
    default: break;
  }
  return 0;
}
