#include "platform/rest/rest.h"

#include <charconv>

#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace plat::rest {
namespace {

// Empty pieces are dropped, so "/api//evms/" gives "api" and "evms", and "/" gives no segments.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

struct Param {
  std::string name;
  bool isInt = false;
};

// "{Id:int}" gives an integer parameter "Id"; "{Id}" and a type other than "int" give a text one.
// Nullopt means a literal segment.
std::optional<Param> ParseParam(std::string_view seg) {
  if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}') return std::nullopt;
  std::string_view inner = seg.substr(1, seg.size() - 2);
  std::size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return Param{std::string(inner), false};
  return Param{std::string(inner.substr(0, colon)), inner.substr(colon + 1) == "int"};
}

void Reason(http::ResponseWriter& w, int status, std::string_view text) {
  http::WriteError(w, text, status);
}

}  // namespace

void Context::Write(std::string_view bytes) {
  if (!w_.HeaderWritten()) w_.WriteHeader(status_ ? status_ : 200);
  w_.Write(bytes);
}

const std::string& Context::String(std::string_view name) const {
  // Static because the caller gets a reference, which must stay valid when the name is missing.
  static const std::string empty;
  auto it = strings.find(name);
  return it == strings.end() ? empty : it->second;
}

std::int64_t Context::Int(std::string_view name) const {
  auto it = ints.find(name);
  return it == ints.end() ? 0 : it->second;
}

struct Service::Endpoint {
  std::string method, name;
  std::vector<std::string> segments;  // literal, or "{Name:string}" / "{Name:int}"
  std::function<Outcome(Context&)> invoke;
};

Service::Service(std::string root) : root_(std::move(root)) {}
Service::~Service() = default;

Outcome Service::BadBody(Context& c, const Error& e) {
  c.Header().Set("Content-Type", "text/plain; charset=utf-8");
  c.SetStatus(400, true);
  c.Write("Error decoding the request body: " + e.text + "\n");
  // An empty success, not an error: Serve then finds the reply written and adds neither a 500 nor
  // a log line.
  return std::optional<std::string>();
}

void Service::Declare(std::string method, std::string name, std::string path,
                      std::function<Outcome(Context&)> f) {
  std::vector<std::string> segs = SplitPath(root_);
  for (auto& s : SplitPath(path)) segs.push_back(std::move(s));
  endpoints_.push_back(Endpoint{std::move(method), std::move(name), std::move(segs), std::move(f)});
}

void Registry::Add(std::type_index type, std::shared_ptr<Service> service) {
  std::lock_guard<std::mutex> lock(mu_);
  services_.emplace_back(type, std::move(service));
}

std::shared_ptr<Service> Registry::FindType(std::type_index type) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The first entry of a type wins here, while Serve still routes to later ones.
  for (auto& [t, s] : services_)
    if (t == type) return s;
  return nullptr;
}

http::Handler Registry::Handler() {
  return [this](http::ResponseWriter& w, const http::Request& r) { Serve(w, r); };
}

void Registry::Serve(http::ResponseWriter& w, const http::Request& r) const {
  // "+" reads as a blank here, as in a query: the REST paths have always been decoded so, while
  // the file server's paths keep "+" (a file name may hold one).
  std::optional<std::string> path = strings::PercentDecode(r.rawPath.empty() ? r.path : r.rawPath, true);
  if (!path) return Reason(w, 400, "Invalid URI: bad percent-encoding");
  const std::vector<std::string> segs = SplitPath(*path);

  // The pointers are copied under the lock and used after it, so an operation can call Find or
  // Register without a deadlock.
  std::vector<std::shared_ptr<Service>> services;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [t, s] : services_) services.push_back(s);
  }
  for (auto& svc : services) {
    for (const Service::Endpoint& ep : svc->Endpoints()) {
      if (ep.method != r.method || ep.segments.size() != segs.size()) continue;
      Context c(w, r);
      // Values are converted only after every segment has matched, so a bad integer cannot answer
      // 400 for an endpoint whose later literal differs.
      std::vector<std::pair<Param, std::string>> params;
      bool match = true;
      for (std::size_t i = 0; i < segs.size() && match; ++i) {
        if (auto p = ParseParam(ep.segments[i])) params.emplace_back(*p, segs[i]);
        else match = ep.segments[i] == segs[i];
      }
      if (!match) continue;
      for (auto& [p, v] : params) {
        if (!p.isInt) {
          c.strings[p.name] = v;
          continue;
        }
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole segment must be a number in range: "12a" stops before the "a" and an overflow
        // sets ec, both giving 400.
        if (ec != std::errc() || end != v.data() + v.size())
          return Reason(w, 400, "Invalid path parameter " + p.name + ": " + v);
        c.ints[p.name] = n;
      }

      Outcome out = ep.invoke(c);
      if (!out) {
        log::Printf("REST {} {} failed: {}", ep.method, ep.name, log::Clip(out.error().text));
        // Once the header is out the status cannot change, so a late failure is only logged.
        if (!c.Written()) w.WriteHeader(500);
        return;
      }
      if (c.Written()) return;
      if (c.Final()) return w.WriteHeader(c.Status());
      if (*out) {
        w.header().Set("Content-Type", "application/json");
        return c.Write(**out);
      }
      return w.WriteHeader(c.Status() ? c.Status() : (r.method == "POST" ? 202 : 200));
    }
  }
  Reason(w, 404, "No REST endpoint for " + r.method + " " + *path);
}

Registry& Default() {
  static Registry registry;
  return registry;
}

}  // namespace plat::rest
