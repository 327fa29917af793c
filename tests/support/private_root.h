// A temporary folder made the program's root (tu::GetPaths()) for the
// lifetime of the object; the previous paths come back when it goes.
#pragma once

#include "helpers/paths.h"
#include "support/temp_dir.h"

namespace tutest {

class PrivateRoot : public TempDir {
 public:
  PrivateRoot() : previous_(tu::GetPaths()) { tu::SetPaths(tu::Paths(path())); }
  ~PrivateRoot() { tu::SetPaths(previous_); }

 private:
  tu::Paths previous_;
};

}  // namespace tutest
