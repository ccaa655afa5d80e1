// The compiler service under "/api/regcontrol/": compiles register-file text into register
// commands (PUT "/compile") and runs it on a board of the board service (POST
// "/evms/{EvmId}/execute"). Its reply record is also the message sink of the compile and run.
//
//   regcompile::registerCompilerControl(plat::rest::Default());   // after the board service
//   PUT /api/regcontrol/compile  {"SrcFormat":"cfg","Source":"w 30 10 aa\n"}
//   -> {"RegModel":"",...,"Status":"OK","Messages":[],"Instructions":[{"Line":1,...}]}
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/rest/rest.h"
#include "regfile/regop/regop.h"

namespace regcompile {

// The header of request and reply. Params["inputFile"] names the source in messages.
struct CompilerHdr {
  std::string RegModel;   // not used
  std::string SrcFormat;  // "cfg" is compiled
  std::string DstFormat;  // not used
  plat::json::Map<std::string> Params;
};

// The request body of both operations.
struct CompilerSource : CompilerHdr {
  std::string Source;
};

// The reply of one request; its header stays empty. AddMsg may be called from any thread.
struct CompilerObject : CompilerHdr, regop::RegMsgs {
  std::string Status;                 // "OK" or the error that ended the compile or the run
  std::vector<std::string> Messages;  // "<level>:<line>: <text>"
  regop::RegCmdList Instructions;     // null unless a "cfg" source was compiled

  // Formats the message as "<level>:<line>: <text>" (no file name), logs it and appends it.
  void AddMsg(regop::RegMsgLvl lvl, std::string_view file, std::int64_t line, std::string_view text) override;

  std::mutex msgMutex;  // guards Messages
};

class CompilerControl : public plat::rest::Service {
 public:
  // Finds the board service in registry when a request needs a board.
  explicit CompilerControl(plat::rest::Registry& registry);

  // PUT "/compile": replies 200 with the reply record, commands included (500 for a source
  // format that is known but not implemented).
  plat::Status Compile(Context& c, CompilerSource& src);
  // POST "/evms/{EvmId:string}/execute": compiles and runs src on the board under the board
  // service's lock. Replies 200 with the reply record without commands; 404 for an unknown id.
  plat::Status Execute(Context& c, CompilerSource& src);

  // End of public API.
 private:
  plat::rest::Registry& registry;
};

// Creates the service and registers it with registry.
void registerCompilerControl(plat::rest::Registry& registry);

// Compiles src into reply.Instructions, its messages into reply.Messages. Returns the error
// that ended the compile, or "unimplemented" for the formats not built yet.
plat::Status compileRegFile(const CompilerSource& src, CompilerObject& reply);

// Runs reply.Instructions on board. Returns "Empty compile" without commands, else the run's error.
plat::Status executeInstructions(CompilerObject& reply, regop::RegDevice& board);

BOOST_DESCRIBE_STRUCT(CompilerHdr, (), (RegModel, SrcFormat, DstFormat, Params))
BOOST_DESCRIBE_STRUCT(CompilerSource, (CompilerHdr), (Source))
BOOST_DESCRIBE_STRUCT(CompilerObject, (CompilerHdr), (Status, Messages, Instructions))

}  // namespace regcompile
