// Test doubles for the HTTP module: requests as the server would hand them over, a
// ResponseWriter that records the answer, and a small in-memory file tree that behaves like the program's built-in one (names keep their leading
// "/", "//" folds to "/", entries that cannot be opened drop out of listings).
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace httptest {

using plat::http::Time;

// The path is used for both the decoded and the raw form, so pass one that needs no escapes. The
// target gets a "?" only when there is a query.
inline plat::http::Request MakeRequest(const std::string& method, const std::string& path,
                                       const std::string& query = "") {
  plat::http::Request r;
  r.method = method;
  r.path = path;
  r.rawPath = path;
  r.rawQuery = query;
  r.target = query.empty() ? path : path + "?" + query;
  return r;
}

// Status 0 means that nothing has been sent yet. As with a real server, the first status stands
// and a body written without one implies 200.
struct Recorder : plat::http::ResponseWriter {
  plat::http::Header h;
  int status = 0;
  std::string body;

  // Hands out the stored headers themselves, so tests see whatever the handler set, even after the
  // status was written.
  plat::http::Header& header() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view b) override {
    if (status == 0) status = 200;
    body.append(b);
  }
  bool HeaderWritten() const override { return status != 0; }
};

// 1970-11-10 23:00:00 UTC
inline const Time kModTime = Time(std::chrono::seconds(27126000));

struct Node {
  std::string data;
  bool dir = false;
  // Holds names only; an entry may have no node of its own, and then opening it fails.
  std::vector<std::string> children;  // full paths, in listing order
  Time mod = kModTime;
  // A read that would cross this offset is cut short there, and the next one fails. The default,
  // npos, never triggers.
  std::size_t failAfter = std::string::npos;  // reads past this offset fail
};

class MemFS : public plat::http::FileSystem {
 public:
  // Keyed by full path with single slashes. Open files keep references to the nodes, which a
  // std::map leaves valid when others are added.
  std::map<std::string, Node> nodes;
  // Also gains a name for each entry that Readdir opens, so listings lengthen it.
  std::vector<std::string> opened;  // every name asked for, as given
  // Summed over all files until a test resets it.
  int sizeCalls = 0;

  void AddFile(const std::string& path, std::string data, Time mod = kModTime) {
    nodes[path] = Node{std::move(data), false, {}, mod};
    Link(path);
  }
  void AddDir(const std::string& path) {
    // Only sets the flag, so children linked earlier survive. The root is not linked, or it would
    // be its own child.
    nodes[path].dir = true;
    if (path != "/") Link(path);
  }

  plat::Result<std::shared_ptr<plat::http::File>> Open(const std::string& name) override;

 private:
  // Enters the path in its direct parent: "/odd/z.txt" goes under "/odd", and "/notes" leaves an
  // empty parent, which becomes "/". The parent itself is not entered further up; AddDir does
  // that.
  void Link(const std::string& path) {
    std::string parent = path.substr(0, path.rfind('/'));
    if (parent.empty()) parent = "/";
    nodes[parent].dir = true;
    auto& c = nodes[parent].children;
    // Adding a path again keeps its one entry and its old place in the listing.
    if (std::find(c.begin(), c.end(), path) == c.end()) c.push_back(path);
  }
};

class MemFile : public plat::http::File,
                public plat::http::FileInfo,
                public std::enable_shared_from_this<MemFile> {
 public:
  MemFile(MemFS& fs, std::string name, const Node& node) : fs_(fs), name_(std::move(name)), node_(node) {}

  plat::Status Close() override { return {}; }
  plat::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (node_.dir) return std::unexpected(plat::Error{"Read from data"});
    if (pos_ >= node_.failAfter) return std::unexpected(plat::Error{"disk on fire"});
    std::size_t end = std::min({node_.data.size(), pos_ + buf.size(), node_.failAfter});
    if (end <= pos_) return std::unexpected(plat::EOFError());
    std::memcpy(buf.data(), node_.data.data() + pos_, end - pos_);
    std::size_t n = end - pos_;
    pos_ = end;
    return n;
  }
  plat::Result<std::vector<std::shared_ptr<plat::http::FileInfo>>> Readdir(int count) override {
    if (!node_.dir) return std::unexpected(plat::Error{"Not a directory"});
    std::vector<std::shared_ptr<plat::http::FileInfo>> out;
    while (listed_ < node_.children.size() && (count <= 0 || static_cast<int>(out.size()) < count)) {
      auto f = fs_.Open(node_.children[listed_++]);
      if (f) out.push_back(std::dynamic_pointer_cast<MemFile>(*f));
    }
    if (out.empty()) return std::unexpected(plat::EOFError());
    return out;
  }
  plat::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<std::int64_t>(pos_) : Len();
    if (whence < 0 || whence > 2 || base + offset < 0 || base + offset > Len())
      return std::unexpected(plat::Error{"Seek() beyond file size"});
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }
  plat::Result<std::shared_ptr<plat::http::FileInfo>> Stat() override { return shared_from_this(); }

  bool IsDir() const override { return node_.dir; }
  Time ModTime() const override { return node_.mod; }
  std::uint32_t Mode() const override { return node_.dir ? plat::http::ModeDir | 0777 : 0777; }
  // Cuts from the last slash and keeps it: "/odd/z.txt" gives "/z.txt".
  std::string Name() const override { return name_.substr(name_.rfind('/')); }
  std::int64_t Size() override {
    ++fs_.sizeCalls;
    return Len();
  }
  const void* Sys() const override { return nullptr; }

 private:
  std::int64_t Len() const { return node_.dir ? 0 : static_cast<std::int64_t>(node_.data.size()); }
  MemFS& fs_;
  std::string name_;
  const Node& node_;
  std::size_t pos_ = 0;
  std::size_t listed_ = 0;
};

inline plat::Result<std::shared_ptr<plat::http::File>> MemFS::Open(const std::string& name) {
  opened.push_back(name);
  std::string n;
  for (std::size_t i = 0; i < name.size(); ++i) {
    n += name[i];
    if (name[i] == '/' && i + 1 < name.size() && name[i + 1] == '/') ++i;
  }
  if (n == "/secret") return plat::Fail({"open /secret: permission denied", plat::ErrorKind::Permission});
  if (n == "/locked") return plat::Fail({"open /locked: access is denied", plat::ErrorKind::Permission});
  if (n == "/lying") return plat::Fail({"open /lying: permission denied", plat::ErrorKind::NotFound});
  if (n == "/busy") return plat::Fail({"open /busy: permission denied", plat::ErrorKind::Unavailable});
  auto it = nodes.find(n);
  if (it == nodes.end()) return plat::Fail({"File not found", plat::ErrorKind::NotFound});
  return std::make_shared<MemFile>(*this, n, it->second);
}

}  // namespace httptest
