#include <algorithm>

#include "platform/os/os.h"

namespace plat::os {

namespace {

bool isSlash(char c) { return c == '/'; }
bool isWindowsSlash(char c) { return c == '/' || c == '\\'; }

// The output of a lexical clean. diverged tells whether it stopped being a prefix of the input
// at some point, with a lazily copied buffer; Windows cleaning needs that for its last rule.
class Cleaner {
 public:
  Cleaner(std::string_view path, char sep, bool (*isSep)(char)) : path_(path), sep_(sep), isSep_(isSep) {}

  // The rules of a lexical clean; the dot-dot handling keeps a relative path's leading "..".
  std::string Run() {
    const std::string_view p = path_;
    const std::size_t n = p.size();
    const bool rooted = n > 0 && isSep_(p[0]);
    std::size_t r = 0, dotdot = 0;  // dotdot: how far ".." may back up
    if (rooted) {
      append(sep_);
      r = dotdot = 1;
    }
    while (r < n) {
      if (isSep_(p[r])) {
        ++r;
      } else if (p[r] == '.' && (r + 1 == n || isSep_(p[r + 1]))) {
        ++r;
      } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || isSep_(p[r + 2]))) {
        r += 2;
        if (out_.size() > dotdot) {
          std::size_t w = out_.size() - 1;
          while (w > dotdot && !isSep_(out_[w])) --w;
          out_.resize(w);
        } else if (!rooted) {
          if (!out_.empty()) append(sep_);
          append('.');
          append('.');
          dotdot = out_.size();
        }
      } else {
        if ((rooted && out_.size() != 1) || (!rooted && !out_.empty())) append(sep_);
        for (; r < n && !isSep_(p[r]); ++r) append(p[r]);
      }
    }
    if (out_.empty()) append('.');
    return out_;
  }

  bool Diverged() const { return diverged_; }

 private:
  void append(char c) {
    if (out_.size() >= path_.size() || path_[out_.size()] != c) diverged_ = true;
    out_ += c;
  }

  std::string_view path_;
  char sep_;
  bool (*isSep_)(char);
  std::string out_;
  bool diverged_ = false;
};

}  // namespace

std::string CleanPath(std::string_view path) { return Cleaner(path, '/', isSlash).Run(); }

std::size_t WindowsVolumeNameLen(std::string_view path) {
  const std::size_t l = path.size();
  if (l < 2) return 0;
  const char c = path[0];
  if (path[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  // A share: two separators, a host name, one separator, a share name.
  if (l >= 5 && isWindowsSlash(path[0]) && isWindowsSlash(path[1]) && !isWindowsSlash(path[2]) && path[2] != '.') {
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (!isWindowsSlash(path[n])) continue;
      ++n;
      if (isWindowsSlash(path[n]) || path[n] == '.') break;
      while (n < l && !isWindowsSlash(path[n])) ++n;
      return n;
    }
  }
  return 0;
}

std::string CleanWindowsPath(std::string_view path) {
  const std::size_t volLen = WindowsVolumeNameLen(path);
  const std::string_view rest = path.substr(volLen);
  std::string out;
  if (rest.empty()) {
    // A share stands alone; a bare drive "C:" means its current folder.
    out = std::string(path);
    if (!(volLen > 1 && isWindowsSlash(path[0]) && isWindowsSlash(path[1]))) out += '.';
  } else {
    Cleaner c(rest, '\\', isWindowsSlash);
    out = std::string(path.substr(0, volLen)) + c.Run();
    // A colon in the first element of a changed relative path would turn it into a drive
    // ("a/../c:" into "c:"): keep it relative.
    if (volLen == 0 && c.Diverged()) {
      const std::size_t first = out.find_first_of("\\/");
      if (out.substr(0, first).find(':') != std::string::npos) out.insert(0, ".\\");
    }
  }
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace plat::os
