// Decodes one REST body record (FUZZ_RECORD: UserConfig, EvmData, EvmParams or
// CompilerSource) from arbitrary bytes, as the routing layer and the settings file read it,
// and checks that whatever decodes is written, compact and indented, in a form that reads
// back to the same record: a record the system accepted must survive its own file and replies.
// The first value read in pieces (as start-up reads the file) decodes as from the whole text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "fuzz/check.h"
#include "ksevm/evm.h"
#include "platform/json/json.h"
#include "regfile/regcompile/regcompile.h"

namespace {

using Record = FUZZ_RECORD;

// The compact text of the record that text reads back as; it must read back.
std::string Reread(const std::string& text, std::string_view form) {
  Record back{};
  auto st = plat::json::Unmarshal(text, back);
  FUZZ_CHECK(st, "the {} form {} does not read back: {}", form, fuzz::Quote(text), st.error().text);
  return plat::json::Marshal(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Record first{};
  const plat::Status st = plat::json::DecodeFirst(text, first);
  Record whole{};
  const plat::Status wst = plat::json::Unmarshal(text, whole);
  if (wst) {
    // A whole document is also a first value, read the same way.
    FUZZ_CHECK(st, "the whole text decodes but its first value does not: {}", st.error().text);
    FUZZ_CHECK(plat::json::Marshal(whole) == plat::json::Marshal(first), "whole and first value differ");
  }
  // In pieces of a size the data's first byte chooses, the same outcome and the same text.
  const std::size_t pieceSize = size ? data[0] % 7 + 1 : 1;
  std::size_t at = 0;
  const plat::json::PieceReader read = [&]() -> plat::Result<std::string_view> {
    const auto piece = text.substr(std::min(at, text.size()), pieceSize);
    at += pieceSize;
    return piece;
  };
  Record pieced{};
  const plat::Status pst = plat::json::DecodeFirstFrom(read, std::size_t{1} << 20, pieced);
  FUZZ_CHECK(bool(pst) == bool(st), "in pieces of {}: {} but whole: {}", pieceSize, pst ? "decodes" : pst.error().text,
             st ? "decodes" : st.error().text);
  if (pst) FUZZ_CHECK(plat::json::Marshal(pieced) == plat::json::Marshal(first), "in pieces another record");
  else FUZZ_CHECK(pst.error().text == st.error().text, "in pieces {} but whole {}", pst.error().text, st.error().text);
  if (!st) {
    FUZZ_CHECK(!st.error().text.empty(), "a failure without a text");
    return 0;
  }

  const std::string compact = plat::json::Marshal(first);
  // Written straight from the record, the text is the document tree's.
  const std::string tree = plat::json::Serialize(plat::json::ToValue(first));
  FUZZ_CHECK(compact == tree, "written {} but the tree gives {}", fuzz::Quote(compact), fuzz::Quote(tree));
  std::string back = Reread(compact, "compact");
  FUZZ_CHECK(back == compact, "compact {} reads back as {}", fuzz::Quote(compact), fuzz::Quote(back));
  // The settings file's form.
  back = Reread(plat::json::MarshalIndent(first, "    "), "indented");
  FUZZ_CHECK(back == compact, "indented form reads back as {}, not {}", fuzz::Quote(back), fuzz::Quote(compact));
  return 0;
}
