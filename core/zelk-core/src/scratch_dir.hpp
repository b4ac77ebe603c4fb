#pragma once
// Test support: the scratch directory and file helpers of the file tests,
// under this component's test namespace.

#include "zelk/files/testing/scratch_dir.hpp"

namespace zelk::core::testing {

using files::testing::mode_of;
using files::testing::read_file;
using files::testing::returns_beside_fifo;
using files::testing::ScratchDir;
using files::testing::write_file;

}  // namespace zelk::core::testing
