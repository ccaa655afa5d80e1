// The shell installation lookup: the shell's executable beside the program (Windows) or in
// the root's folder nw, in a version folder "node-webkit-v<version><platform suffix>".
// The configured version "0" takes the greatest installed one, versions compared as text.
//
//   auto exe = nw::findNodeWebkit();   // "./nw/node-webkit-v0.9.2-linux-x64/nw"
#pragma once

#include <expected>
#include <string>

#include "platform/error.h"

namespace nw {

// The shell's executable path for the configured Root and NwVersion, joined with "/".
// Nothing checks that it exists. Returns the path, or the Error that ends the process (the
// session watcher writes its text to standard error, status 2).
plat::Result<std::string> findNodeWebkit();

// End of public API.  Implementation details follow.

// The lookup itself: the path, or the Error.
plat::Result<std::string> lookupNodeWebkit(const std::string& root, const std::string& version);

}  // namespace nw
