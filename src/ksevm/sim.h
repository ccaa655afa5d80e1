// Simulated boards, whose registers live in memory: three chip boards (one chip at 0x30 each,
// book/page/register addressing checked against a map of the ranges that exist) and one
// virtual-register-map board. Built once at start-up and kept out of the board table.
//
// The boards themselves and their tables are the module's own (sim_internal.h).
//
//   ksevm::buildSimEvms();  ksevm::resetSimRegisters();
#pragma once

namespace ksevm {

// Creates simEvms and vrmEvms anew with the four boards; chip devices get no register table.
void buildSimEvms();
// Gives every chip device of simEvms a new, empty register table.
void resetSimRegisters();

}  // namespace ksevm
