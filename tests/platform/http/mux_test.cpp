/*
 * Drives the header fields, the route table and the redirect helper in memory, without a socket: a
 * made-up request goes in and a Recorder keeps the status, fields and body for the checks.
 * Handlers answer with their own name, so the body tells which pattern won. The fixture's table
 * mixes nested, exact and root patterns; tests that need a table without "/" or with a repeated
 * pattern build their own.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/fakes.h"

namespace {

using httptest::MakeRequest;
using httptest::Recorder;
namespace http = plat::http;

http::Handler Named(std::string name) {
  // Captured by value, because the handler runs long after the parameter is gone.
  return [name](http::ResponseWriter& w, const http::Request&) { w.Write(name); };
}

// Get gives the first of several values. Set removes all fields of that name and puts the new one
// last: after Set("x-one", "3") both X-One entries are gone and "x-two" has moved to the front.
TEST(Header, NamesIgnoreCaseAndKeepOrder) {
  http::Header h;
  h.Add("X-One", "1");
  h.Add("x-two", "2");
  h.Add("X-ONE", "again");
  EXPECT_EQ(h.Get("x-one"), "1");
  h.Set("x-one", "3");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].first, "x-two");
  EXPECT_EQ(h.Get("X-One"), "3");
  h.Del("X-TWO");
  EXPECT_EQ(h.Get("x-two"), "");
  EXPECT_EQ(h.Fields().size(), 1u);
}

class ServeMuxTest : public ::testing::Test {
 protected:
  // "/api/" is registered before the longer "/api/nw/", so a table that took the first fit would
  // send /api/nw/check to the wrong handler.
  ServeMuxTest() {
    mux.Handle("/api/", Named("api"));
    mux.Handle("/api/nw/", Named("nw"));
    mux.Handle("/jsonfs/", Named("jsonfs"));
    mux.Handle("/exact", Named("exact"));
    mux.Handle("/", Named("root"));
  }
  Recorder Serve(const std::string& method, const std::string& path, const std::string& query = "") {
    Recorder w;
    mux.ServeHTTP(w, MakeRequest(method, path, query));
    return w;
  }
  http::ServeMux mux;
};

TEST_F(ServeMuxTest, LongestPatternWins) {
  struct Case {
    std::string path, handler;
  } cases[] = {
      {"/api/config/settings", "api"},
      {"/api/nw/check", "nw"},
      {"/api/nw/", "nw"},
      {"/api/", "api"},
      {"/apix", "root"},
      {"/exact", "exact"},
      {"/exact/more", "root"},  // an exact pattern covers no subtree
      {"/jsonfs/", "jsonfs"},
      {"/", "root"},
      {"/index.html", "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder w = Serve("GET", c.path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.handler);
  }
}

// The path is cleaned first and a subtree's missing "/" added after, in one answer: "//jsonfs"
// becomes "/jsonfs", then "/jsonfs/". A final "/" survives the cleaning.
TEST_F(ServeMuxTest, Redirects) {
  struct Case {
    // path is in decoded form and location in escaped form, so a space comes back as %20; the
    // query is carried over after a "?".
    std::string path, query, location;
  } cases[] = {
      {"/api/nw", "", "/api/nw/"},  // subtree asked for without its "/"
      {"/jsonfs", "a=1", "/jsonfs/?a=1"},
      {"//jsonfs", "", "/jsonfs/"},  // one redirect for both faults
      {"//api/x", "", "/api/x"},
      {"//api/x", "q=1", "/api/x?q=1"},
      {"/api//nw/stop/Unknown", "", "/api/nw/stop/Unknown"},
      {"/api/../x", "", "/x"},
      {"/a/./b/", "", "/a/b/"},
      {"/x y//", "", "/x%20y/"},
      {"/caf\xc3\xa9//", "", "/caf%C3%A9/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder w = Serve("GET", c.path, c.query);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.h.Get("Location"), c.location);
    EXPECT_EQ(w.h.Get("Content-Type"), "text/html; charset=utf-8");
    // Plain joining is enough here, as no location in the table holds a character that HTML
    // escapes.
    EXPECT_EQ(w.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
  }
  // Only GET gets the link; HEAD and POST only the Location.
  EXPECT_EQ(Serve("HEAD", "//api/x").body, "");
  Recorder post = Serve("POST", "//api/x");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.h.Get("Content-Type"), "");
}

TEST(ServeMux, UnmatchedPathsAnswer404) {
  http::ServeMux mux;
  mux.Handle("/api/", Named("api"));
  Recorder w;
  mux.ServeHTTP(w, MakeRequest("GET", "/other"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
}

// The second Handle neither replaces the first handler nor throws.
TEST(ServeMux, FirstRegistrationOfAPatternStays) {
  http::ServeMux mux;
  mux.Handle("/api/", Named("first"));
  mux.Handle("/api/", Named("second"));
  Recorder w;
  mux.ServeHTTP(w, MakeRequest("GET", "/api/x"));
  EXPECT_EQ(w.body, "first");
}

// A relative target starts from the directory of the request's path: "../c?x=1" from "/a/b" is
// "/a/../c", so "/c", with its query kept. Targets with a host of their own stay unchanged.
TEST(Redirect, ResolvesRelativeTargets) {
  struct Case {
    std::string path, url, location;
  } cases[] = {
      {"/a/b", "c", "/a/c"},
      {"/a/b", "../c?x=1", "/c?x=1"},
      {"/a/b/", "./", "/a/b/"},
      {"/a/b", "/d//e/", "/d/e/"},
      {"/a", "http://elsewhere/x", "http://elsewhere/x"},
      {"/a", "//elsewhere/x", "//elsewhere/x"},
      {"/a", "/\xc3\xa9", "/%c3%a9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.url);
    Recorder w;
    http::Redirect(w, MakeRequest("GET", c.path), c.url, 302);
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.h.Get("Location"), c.location);
  }
  Recorder w;
  // The target also lands in the HTML body, where it must be escaped so that it cannot open a tag.
  http::Redirect(w, MakeRequest("GET", "/"), "/a?b=<x>&c", 301);
  EXPECT_EQ(w.body, "<a href=\"/a?b=&lt;x&gt;&amp;c\">Moved Permanently</a>.\n\n");
}

}  // namespace
