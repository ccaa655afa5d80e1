// The static-file handler over a folder on disk (FileServer(Dir(root))), fed arbitrary paths,
// methods, queries and conditional and range headers. Beside the folder, and in a sibling
// whose name starts like it, lie canary files: no answer may ever carry their content or
// their name. Whatever is served whole is one of the folder's files, ranges are pieces of
// one, lengths match bodies, and redirects stay relative to the request.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/http/fakes.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/os/os.h"

namespace {

namespace http = plat::http;

constexpr std::string_view kCanary = "canary: this file lies outside the served folder";
constexpr std::string_view kCanaryName = "outside-canary";

// The served folder's files, by path below it.
const std::map<std::string, std::string>& Files() {
  static const std::map<std::string, std::string> files = {
      {"a.txt", "hello, world\n"},
      {"data.bin", std::string("\x00\x01\x02\xff\xfe binary \x7f", 15)},
      {"empty.js", ""},
      {"sp ace.css", "body { margin: 0 }\n"},
      {"scripts/app.js", "angular.module('app', []);\n"},
      {"styles/main.css", ".x { color: red }\n"},
      {"bower_components/angular/angular.js", "/* angular */\n"},
      {"site/index.html", "<html><body>site</body></html>\n"},
      {"views/main.html", "<div>main</div>\n"},
  };
  return files;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), std::streamsize(data.size()));
  FUZZ_CHECK(out.good(), "cannot write {}", path);
}

// Makes <tmp>/www with the files, and the canaries at <tmp>/outside-canary.txt and
// <tmp>/www2/outside-canary.txt. Returns the served folder.
std::string MakeTree() {
  std::string base = plat::os::TempDir() + "/ksc-fuzz-XXXXXX";
  FUZZ_CHECK(mkdtemp(base.data()) != nullptr, "cannot make a folder under {}", plat::os::TempDir());
  const std::string root = base + "/www";
  for (const char* dir : {"", "/scripts", "/styles", "/bower_components", "/bower_components/angular", "/site", "/views"})
    FUZZ_CHECK(mkdir((root + dir).c_str(), 0755) == 0, "cannot make {}{}", root, dir);
  FUZZ_CHECK(mkdir((base + "/www2").c_str(), 0755) == 0, "cannot make {}/www2", base);
  for (const auto& [name, data] : Files()) WriteFile(root + "/" + name, data);
  WriteFile(base + "/" + std::string(kCanaryName) + ".txt", kCanary);
  WriteFile(base + "/www2/" + std::string(kCanaryName) + ".txt", kCanary);
  return root;
}

std::string treeBase;  // removed at exit

const http::Handler& Handler() {
  static const http::Handler handler = [] {
    std::string root = MakeTree();
    treeBase = root.substr(0, root.size() - 4);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(treeBase, ec);
    });
    return http::FileServer(http::Dir(root));
  }();
  return handler;
}

bool IsFile(std::string_view body) {
  for (const auto& [name, data] : Files())
    if (body == data) return true;
  return false;
}

bool InFile(std::string_view body) {
  for (const auto& [name, data] : Files())
    if (data.find(body) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::log::SwitchToFile("/dev/null");
  (void)Handler();
  return 0;
}

// Input: a first byte choosing the method, then lines: path, Range, If-Modified-Since,
// If-None-Match, If-Range, If-Match, If-Unmodified-Since, query.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "GET"};
  const std::string method = kMethods[data[0] & 3];
  std::vector<std::string> lines(8);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::size_t i = 0; i < lines.size() && !rest.empty(); ++i) {
    std::size_t nl = rest.find('\n');
    lines[i] = std::string(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }

  http::Request r = httptest::MakeRequest(method, lines[0], lines[7]);
  static const char* const kHeaders[] = {"Range", "If-Modified-Since", "If-None-Match", "If-Range", "If-Match",
                                         "If-Unmodified-Since"};
  for (std::size_t i = 0; i < 6; ++i)
    if (!lines[i + 1].empty()) r.header.Set(kHeaders[i], lines[i + 1]);

  httptest::Recorder w;
  try {
    Handler()(w, r);
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, "{} {}: the handler gave up: {}", method, fuzz::Quote(lines[0]), e.what());
  }

  const std::string& body = w.body;
  FUZZ_CHECK(body.find(kCanary) == std::string::npos && body.find(kCanaryName) == std::string::npos,
             "{} {} answered from outside the folder: {}", method, fuzz::Quote(lines[0]), fuzz::Quote(body));
  switch (w.status) {
    case 200: case 206: case 301: case 304: case 404: case 412: case 416: break;
    default: FUZZ_CHECK(false, "{} {} answered {}", method, fuzz::Quote(lines[0]), w.status);
  }
  // The server drops what a handler writes for HEAD, so only these must stay empty.
  if (w.status == 301 || w.status == 304 || w.status == 412)
    FUZZ_CHECK(body.empty(), "{} {} answered {} with a body", method, fuzz::Quote(lines[0]), w.status);
  if (std::string cl = w.h.Get("Content-Length"); !cl.empty() && method != "HEAD")
    FUZZ_CHECK(cl == std::to_string(body.size()), "Content-Length {} for {} bytes", cl, body.size());

  if (w.status == 301) {
    std::string loc = w.h.Get("Location");
    loc = loc.substr(0, loc.find('?'));
    FUZZ_CHECK(!loc.starts_with('/') && loc.find("//") == std::string::npos && loc.find('\\') == std::string::npos,
               "{} redirects to {}", fuzz::Quote(lines[0]), fuzz::Quote(w.h.Get("Location")));
  }
  if (w.status == 200 && method != "HEAD")
    FUZZ_CHECK((body.starts_with("<pre>\n") && body.ends_with("</pre>\n")) || IsFile(body),
               "{} served {}, which is neither a listing nor a file of the folder", fuzz::Quote(lines[0]),
               fuzz::Quote(body));
  if (w.status == 206 && method != "HEAD" && !w.h.Get("Content-Type").starts_with("multipart/"))
    FUZZ_CHECK(InFile(body), "{} served the range {}, which is in no file", fuzz::Quote(lines[0]), fuzz::Quote(body));
  return 0;
}
