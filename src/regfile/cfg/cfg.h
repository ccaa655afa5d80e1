// The register-file language "cfg": a tokenizer on a thread of its own hands tokens one at a
// time to an LALR(1) parser, whose rules build register commands; an address pass then folds
// the page, book and map selection writes into the commands' addresses and links them into
// one command block.
//
//   std::istringstream text("w 30 00 01\nw 30 10 aa\n");
//   cfg::ParseResult r = cfg::parseCfg(params, text, sink);   // messages go to sink
//   if (r.Err) ...r.Err->text == "parse error"...; else regop::EngineRun(r.Cmds.Cmds(), dev, sink);
#pragma once

#include <istream>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/json/json.h"
#include "regfile/regop/regop.h"

namespace cfg {

// The outcome of one parse: the block's command list (present also after a failure, then
// empty) and the error, if any. Must-use, as the error comes only here.
struct [[nodiscard]] ParseResult {
  regop::RegCmdList Cmds;
  std::optional<plat::Error> Err;
};

// Compiles the text of src. params["inputFile"] names the file in messages ("<unknown>"
// without it); every message goes to msgs, from this thread and the tokenizer's, and none
// after the call returns. Returns the resolved commands, or no commands and the error
// "parse error" after a syntax error.
ParseResult parseCfg(const plat::json::Map<std::string>& params, std::istream& src,
                     regop::RegMsgs& msgs);

}  // namespace cfg
