#pragma once
// The fixture that the end-to-end suites share: one display for the whole
// suite (`Display`: an X session with its window manager, or a Wayland
// compositor), started before its first test and ended after its last; a
// temp folder, a page driver and a launcher run for each test. A failed test
// prints the launcher's output, and leaves a screenshot in its artifacts
// folder where the display can take one.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "tests/e2e/harness.h"

namespace vtl::e2e {

template <class Display, class Base = testing::Test>
class OnDisplay : public Base {
 protected:
  static void SetUpTestSuite() { start_display(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  // For a suite whose display takes more than its logs folder: called from
  // its own SetUpTestSuite with the rest of the display's arguments.
  template <class... Args>
  static void start_display(Args&&... args) {
    display_ = new Display(
        artifacts(std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()) + "-display"),
        std::forward<Args>(args)...);
  }

  // A suite's own TearDown calls this one last.
  void TearDown() override {
    if (testing::Test::HasFailure()) {
      if constexpr (requires(const Display& d) { d.screenshot(std::filesystem::path()); })
        display_->screenshot(shots() / "failure.png");
      std::cerr << "--- launcher output ---\n" << log() << "---\n";
    }
    run_.reset();
  }

  // This test's artifacts folder.
  static std::filesystem::path shots() {
    return artifacts(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string log() const { return test::read_file(dir_.path() / "launcher.log"); }

  inline static Display* display_ = nullptr;
  test::TempDir dir_;
  PageDriver driver_;
  std::unique_ptr<LauncherRun> run_;
};

template <class Base = testing::Test>
using OnXSession = OnDisplay<XSession, Base>;

}  // namespace vtl::e2e
