// A private path root for a whole test program, for programs whose code files things under
// $QK_ROOT on its own (traces of errors and of failed callbacks) without a test asking for a
// root: set before the first test and removed after the last, so that nothing lands in the
// machine's own directories. The trace file is fixed when the trace library first starts, so
// it starts here, under this root, and not under the root of whichever test traces first
// (that root goes away with its test, and a later trace would create it again). The program
// links the trace library. Declare once per program at namespace scope:
//   const auto* const kRoot = qk::testing::ProgramRoot::install();
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/tr/tr.h"
#include "testing/temp_root.h"

namespace qk::testing {

class ProgramRoot : public ::testing::Environment {
 public:
  static ProgramRoot* install() {
    auto* env = new ProgramRoot;
    ::testing::AddGlobalTestEnvironment(env);
    return env;
  }
  void SetUp() override {
    root_ = std::make_unique<TempRoot>();
    (void)tr_get_size_1();
  }
  void TearDown() override { root_.reset(); }
  // The root while the tests run.
  const std::string& dir() const { return root_->dir(); }

 private:
  std::unique_ptr<TempRoot> root_;
};

}  // namespace qk::testing
