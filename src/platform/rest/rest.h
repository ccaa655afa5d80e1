// The REST routing layer: services declare endpoints (method, path template with typed
// parameters, request body or result record) and register once in a registry, keyed by their
// type, which serves every registered service below one HTTP route.
//
//   struct EVMControl : plat::rest::Service {
//     EVMControl() : Service("/api/ksevm/") {
//       Get<std::vector<Evm>>("evms", "/evms", [this](Context& c) { return Evms(c); });
//     }
//   };
//   registry.Register(std::make_shared<EVMControl>());
//   mux.Handle("/api/", registry.Handler());
//
// Answers: an undecodable URI 400, an unmatched path 404, an undecodable body or path
// parameter 400, each with a short reason text; an operation that fails 500 with no body and a
// log line. Without a status from the operation a POST answers 202 and other methods 200; a
// result is written as JSON; a status set as final is answered with no body. An operation may
// set headers and write its own reply; the status goes out before the first body byte.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace plat::rest {

// The state of one request: its path parameters, the status an operation sets, and the
// writer for a reply the operation writes itself.
class Context {
 public:
  Context(http::ResponseWriter& w, const http::Request& r) : w_(w), r_(r) {}

  // Sets the answer's status; a final status is answered with no body.
  void SetStatus(int code, bool final = false) { status_ = code; final_ = final; }
  int Status() const { return status_; }
  bool Final() const { return final_; }

  // Headers of the reply; set them before the first Write.
  http::Header& Header() { return w_.header(); }
  // Writes reply bytes; the first call sends the status (the one set, else 200) first.
  void Write(std::string_view bytes);
  bool Written() const { return w_.HeaderWritten(); }

  // Path parameters as converted by their declared type.
  const std::string& String(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;

  const http::Request& Request() const { return r_; }

  // For tests: the path parameters as the routing layer stored them.
  struct AccessForTest {
    static const auto& Strings(const Context& c) { return c.strings; }
    static const auto& Ints(const Context& c) { return c.ints; }
  };

 private:
  friend class Registry;  // stores the path parameters of the endpoint it matched

  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::int64_t, std::less<>> ints;
  http::ResponseWriter& w_;
  const http::Request& r_;
  int status_ = 0;
  bool final_ = false;
};

// An operation's result: nothing (the answer follows the status) or the JSON text of a result.
using Outcome = Result<std::optional<std::string>>;

// The base of every REST service: its root ("/api/ksevm/") and its endpoint declarations.
class Service {
 public:
  explicit Service(std::string root);
  virtual ~Service();
  const std::string& Root() const { return root_; }

 protected:
  using Context = rest::Context;

  // GET with a result written as JSON (unless the operation set a final status or wrote).
  template <class R, class F>
  void Get(std::string name, std::string path, F op) {
    Declare("GET", std::move(name), std::move(path), [op](Context& c) -> Outcome {
      Result<R> r = op(c);
      if (!r) return std::unexpected(r.error());
      return std::optional<std::string>(json::Marshal(*r));
    });
  }

  // GET whose operation writes its own reply (Content-Type and status before the first byte).
  template <class F>
  void GetWritten(std::string name, std::string path, F op) {
    Declare("GET", std::move(name), std::move(path), [op](Context& c) -> Outcome {
      if (Status st = op(c); !st) return std::unexpected(st.error());
      return std::optional<std::string>();
    });
  }

  // A method with a JSON request body of record type B decoded into a new, empty B.
  template <class B, class F>
  void WithBody(std::string method, std::string name, std::string path, F op) {
    Declare(std::move(method), std::move(name), std::move(path), [op](Context& c) -> Outcome {
      B body{};
      if (auto st = json::DecodeFirst(c.Request().body, body); !st) return BadBody(c, st.error());
      if (Status st = op(c, body); !st) return std::unexpected(st.error());
      return std::optional<std::string>();
    });
  }
  template <class B, class F>
  void Post(std::string name, std::string path, F op) { WithBody<B>("POST", std::move(name), std::move(path), op); }
  template <class B, class F>
  void Put(std::string name, std::string path, F op) { WithBody<B>("PUT", std::move(name), std::move(path), op); }

 private:
  friend class Registry;  // routes by the endpoints
  struct Endpoint;        // one declaration (rest.cpp)

  const std::vector<Endpoint>& Endpoints() const { return endpoints_; }
  static Outcome BadBody(Context& c, const Error& e);  // answers 400 for a body that did not decode
  void Declare(std::string method, std::string name, std::string path, std::function<Outcome(Context&)> f);
  std::string root_;
  std::vector<Endpoint> endpoints_;
};

// The registry of service instances by service type, and the handler that routes to them.
class Registry {
 public:
  // Registers a service once under its type.
  template <class T>
  void Register(std::shared_ptr<T> service) {
    Add(std::type_index(typeid(T)), std::move(service));
  }
  // The registered instance of type T, or null.
  template <class T>
  std::shared_ptr<T> Find() const {
    return std::static_pointer_cast<T>(FindType(std::type_index(typeid(T))));
  }
  // The HTTP handler serving every registered service (mounted at "/api/").
  http::Handler Handler();

  // Handles one request (what Handler's function calls).
  void Serve(http::ResponseWriter& w, const http::Request& r) const;

 private:
  void Add(std::type_index type, std::shared_ptr<Service> service);
  std::shared_ptr<Service> FindType(std::type_index type) const;
  mutable std::mutex mu_;
  std::vector<std::pair<std::type_index, std::shared_ptr<Service>>> services_;
};

// The process-wide registry.
Registry& Default();

}  // namespace plat::rest
