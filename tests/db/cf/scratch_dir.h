// A directory under the system temp dir, unique to the process and test,
// removed at destruction.
#pragma once

#include <string>

#include "util/test_temp_dir.h"

namespace quorvane::db::cf::testing {

struct ScratchDir {
  ::quorvane::testing::TempDir dir{"cf"};
  std::string path = dir.str();
};

}  // namespace quorvane::db::cf::testing
