// The in-memory JSON file tree served at "/jsonfs/". Its table stays empty, so the tree is its
// root directory alone, "/jsonfs" (also reached as "/jsonfs/").
//
//   mux.Handle("/jsonfs/", plat::http::FileServer(std::make_shared<JsonFS>()));
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/http/http.h"

namespace kscbend {

class JsonFS : public plat::http::FileSystem {
 public:
  // Opens a path of the table, or the root directory; else logs "-->Not found >>%s<<" and
  // returns the error "File not found".
  plat::Result<std::shared_ptr<plat::http::File>> Open(const std::string& name) override;

  std::map<std::string, std::string> files;  // path -> contents; nothing adds to it
};

}  // namespace kscbend
