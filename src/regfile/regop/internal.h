// Helpers shared by the commands' Execute and Encode.
#pragma once

#include "regfile/regop/regop.h"

namespace regop::internal {

// Advances the block when the command's Execute or Encode returns, on every way out.
class Stepper {
 public:
  explicit Stepper(RegCmdBlock& block) : block(block) {}
  Stepper(const Stepper&) = delete;
  Stepper& operator=(const Stepper&) = delete;
  ~Stepper() { block.Advance(); }

 private:
  RegCmdBlock& block;
};

// The error of a command that has no block to report to or to advance.
inline plat::Error UnlinkedError(const RegCmd& cmd) {
  return plat::Errorf("Instruction at line {} is not linked to a block", cmd.Line);
}

}  // namespace regop::internal
