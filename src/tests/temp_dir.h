#pragma once
// A fresh folder under /tmp, removed with the object.
#include "platform/testing/temp_dir.h"

namespace test {
using TempDir = platform::testing::TempDir;
}  // namespace test
