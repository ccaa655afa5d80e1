// Build-time generator of the built-in file tree's content.
//
//   distfs_gen <tree.txt> <app folder> <out.cpp> <out.d>
//
// Reads the directory manifest, checks it (every listed directory has a row, every row but the
// root is listed in its parent, entries in listing order), compresses each file with data from
// the app folder into one gzip member, and writes the C++ source that embedded.h declares,
// plus a depfile naming every input so the build reruns it when a file changes.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "platform/error.h"
#include "platform/exit/exit.h"

namespace {

namespace fs = std::filesystem;
using plat::Error;

struct Entry {
  char kind;  // 'd' subdirectory, 'f' file with data, '-' entry without data
  std::string name;
};

struct Row {
  std::string path;
  std::vector<Entry> entries;
  int line = 0;
};

[[noreturn]] void fail(const Error& e) { plat::Fatal({plat::Errorf("distfs_gen: {}", e), 1}); }

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Listing order: by name, letters compared as upper case; ties keep the exact order.
bool listsBefore(const std::string& a, const std::string& b) {
  auto up = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    return s;
  };
  std::string ua = up(a), ub = up(b);
  return ua != ub ? ua < ub : a < b;
}

// The manifest: a directory line holds its full path; its entries follow, each indented by
// two blanks, a kind letter and a blank. '#' starts a comment line.
plat::Result<std::vector<Row>> readManifest(const std::string& path) {
  std::ifstream in(path);
  if (!in) return plat::Failf("cannot read {}", path);
  std::vector<Row> rows;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '/') {
      rows.push_back(Row{line, {}, n});
      continue;
    }
    bool shaped = line.size() > 4 && line.compare(0, 2, "  ") == 0 && line[3] == ' ' &&
                  (line[2] == 'd' || line[2] == 'f' || line[2] == '-');
    std::string name = shaped ? line.substr(4) : "";
    if (!shaped || rows.empty() || name.find('/') != std::string::npos)
      return plat::Failf("{}:{}: not a directory line nor an entry: {:?}", path, n, line);
    rows.back().entries.push_back(Entry{line[2], name});
  }
  return rows;
}

plat::Status checkTree(const std::vector<Row>& rows) {
  std::map<std::string, const Row*> byPath;
  for (const Row& r : rows) {
    if (r.path != "/" && r.path.back() == '/') return plat::Failf("line {}: {} ends in /", r.line, r.path);
    if (!byPath.emplace(r.path, &r).second) return plat::Failf("line {}: {} listed twice", r.line, r.path);
  }
  if (!byPath.contains("/")) return plat::Failf("no row for the root /");
  std::set<std::string> listedDirs;
  for (const Row& r : rows) {
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      const Entry& e = r.entries[i];
      if (i > 0 && !listsBefore(r.entries[i - 1].name, e.name))
        return plat::Failf("{}: {} is out of listing order", r.path, e.name);
      std::string full = join(r.path, e.name);
      if (e.kind == 'd') {
        if (!byPath.contains(full)) return plat::Failf("{}: directory {} has no row", r.path, full);
        listedDirs.insert(full);
      } else if (byPath.contains(full)) {
        return plat::Failf("{}: {} has a row but is not listed as a directory", r.path, full);
      }
    }
  }
  for (const Row& r : rows)
    if (r.path != "/" && !listedDirs.contains(r.path))
      return plat::Failf("line {}: {} is not listed in its parent", r.line, r.path);
  return {};
}

plat::Result<std::string> gzipFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return plat::Failf("{} is missing: run scripts/setup, which lays the front-end libraries out under app/", file.string());
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  z_stream zs{};
  // windowBits 15 + 16: a gzip member (header and trailer), not a bare zlib stream.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return plat::Failf("deflateInit2 failed");
  std::string out(deflateBound(&zs, raw.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return plat::Failf("compressing {} failed", file.string());
  return out;
}

std::string cString(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string depfileEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

plat::Status writeIfChanged(const std::string& path, const std::string& text) {
  std::ifstream old(path, std::ios::binary);
  if (old && std::string((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>()) == text)
    return {};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) return plat::Failf("cannot write {}", path);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) fail(Error{"usage: distfs_gen <tree.txt> <app folder> <out.cpp> <out.d>"});
  const std::string manifest = argv[1], outCpp = argv[3], outDep = argv[4];
  const fs::path app = argv[2];

  auto rows = readManifest(manifest);
  if (!rows) fail(rows.error());
  if (auto ok = checkTree(*rows); !ok) fail(Error{manifest + ": " + ok.error().text});

  std::ostringstream src;
  src << "// Generated by distfs_gen from " << manifest << " and " << app.string() << ": do not edit.\n"
      << "#include \"distfs/embedded.h\"\n\nnamespace distfs::embedded {\nnamespace {\n\n";
  std::vector<std::string> members, dirs, deps{manifest};
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const Row& row = (*rows)[r];
    src << "const char* const d" << r << "[] = {";
    for (const Entry& e : row.entries) src << "\n    " << cString(join(row.path, e.name)) << ",";
    src << (row.entries.empty() ? "nullptr};\n" : "\n};\n");
    dirs.push_back(fmt::format("    {{{}, d{}, {}}},\n", cString(row.path), r, row.entries.size()));

    for (const Entry& e : row.entries) {
      if (e.kind != 'f') continue;
      std::string path = join(row.path, e.name);
      fs::path file = app / path.substr(1);
      auto gz = gzipFile(file);
      if (!gz) fail(gz.error());
      deps.push_back(file.string());
      std::size_t id = members.size();
      src << "\n// " << path << "\nconst unsigned char m" << id << "[] = {";
      for (std::size_t i = 0; i < gz->size(); ++i)
        src << (i % 24 == 0 ? "\n" : "") << static_cast<unsigned>(static_cast<unsigned char>((*gz)[i])) << ",";
      src << "\n};\n";
      members.push_back(fmt::format("    {{{}, m{}, sizeof m{}}},\n", cString(path), id, id));
    }
  }
  src << "\n}  // namespace\n\nconst Member kMembers[] = {\n";
  for (const auto& m : members) src << m;
  src << "};\n\nconst DirRow kDirRows[] = {\n";
  for (const auto& d : dirs) src << d;
  src << "};\n\nstd::span<const Member> Members() { return kMembers; }\n"
      << "std::span<const DirRow> DirRows() { return kDirRows; }\n\n}  // namespace distfs::embedded\n";

  std::string dep = depfileEscape(outCpp) + ":";
  for (const auto& d : deps) dep += " \\\n  " + depfileEscape(d);
  if (auto ok = writeIfChanged(outCpp, src.str()); !ok) fail(ok.error());
  if (auto ok = writeIfChanged(outDep, dep + "\n"); !ok) fail(ok.error());
  plat::Exit(0);
}
