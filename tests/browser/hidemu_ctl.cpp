// Plugs emulated boards in and out and reads their primary parameter memory back, for the
// browser tests (which run in node and so cannot link the emulator's helper library).
//
//   hidemu_ctl attach DIR NAME [fwid=TEXT] [swid=TEXT] [rate=N] [features=N] [nomem]
//   hidemu_ctl detach DIR NAME
//   hidemu_ctl show DIR NAME      prints "fwid", "swid", "rate", "features", "exchanges" lines
//   hidemu_ctl fault DIR NAME KIND [addr=N] [count=N]   adds a fault (hidemu.h)
//
// "nomem" attaches a board without a parameter memory at 0xa0: it lists, but every
// parameter write to it fails. Exit status 0 on success, 1 on failure, 2 on a bad command.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hidemu/hidemu.h"

namespace {

constexpr uint8_t kPrimary = 0xa0;

int Usage() {
  std::fputs("usage: hidemu_ctl attach|detach|show DIR NAME [fwid=TEXT swid=TEXT rate=N features=N nomem]\n"
             "       hidemu_ctl fault DIR NAME KIND [addr=N] [count=N]\n",
             stderr);
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "hidemu_ctl: %s\n", what.c_str());
  return 1;
}

// Reads "key=value" words into id; false on an unknown word or a bad number.
bool ParseIdentity(int argc, char** argv, hidemu::Identity& id, bool& memory) {
  for (int i = 4; i < argc; ++i) {
    std::string_view w = argv[i];
    if (w == "nomem") {
      memory = false;
      continue;
    }
    auto eq = w.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key(w.substr(0, eq)), value(w.substr(eq + 1));
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 0);
    bool number = !value.empty() && *end == '\0';
    if (key == "fwid") id.fwid = value;
    else if (key == "swid") id.swid = value;
    else if (key == "rate" && number) id.sampleRate = static_cast<int32_t>(n);
    else if (key == "features" && number && n >= 0 && n <= 0xff) id.features = static_cast<uint8_t>(n);
    else return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string cmd = argv[1], dir = argv[2], name = argv[3];

  if (cmd == "attach") {
    hidemu::Identity id;
    bool memory = true;
    if (!ParseIdentity(argc, argv, id, memory)) return Usage();
    hidemu::Board b;
    if (memory) hidemu::PutIdentity(b.AddMemory(kPrimary), id);
    return hidemu::Attach(dir, name, b) ? 0 : Fail("cannot write board " + name + " in " + dir);
  }
  if (cmd == "fault") {
    if (argc < 5) return Usage();
    hidemu::Fault f{argv[4]};
    for (int i = 5; i < argc; ++i) {
      std::string_view w = argv[i];
      char* end = nullptr;
      long n = std::strtol(w.substr(w.find('=') + 1).data(), &end, 0);
      if (w.starts_with("addr=") && *end == '\0' && n >= 0 && n <= 0xff) f.addr = static_cast<int>(n);
      else if (w.starts_with("count=") && *end == '\0' && n > 0) f.count = n;
      else return Usage();
    }
    // The board's own parser decides whether the kind is one.
    std::string why;
    hidemu::Board probe;
    probe.faults.push_back(f);
    if (!hidemu::Parse(hidemu::Format(probe), &why)) return Usage();
    return hidemu::Update(dir, name, [&](hidemu::Board& b) { b.faults.push_back(f); })
               ? 0
               : Fail("no board " + name + " in " + dir);
  }
  if (argc != 4) return Usage();
  if (cmd == "detach") return hidemu::Detach(dir, name) ? 0 : Fail("no board " + name + " in " + dir);
  if (cmd == "show") {
    auto b = hidemu::Load(dir, name);
    if (!b) return Fail("no board " + name + " in " + dir);
    auto mem = b->mems.find(kPrimary);
    if (mem == b->mems.end()) return Fail("board " + name + " has no memory at 0xa0");
    hidemu::Identity id = hidemu::GetIdentity(mem->second);
    std::printf("fwid %s\nswid %s\nrate %d\nfeatures %u\nexchanges %llu\n", id.fwid.c_str(), id.swid.c_str(),
                id.sampleRate, unsigned(id.features), static_cast<unsigned long long>(b->exchanges));
    return 0;
  }
  return Usage();
}
