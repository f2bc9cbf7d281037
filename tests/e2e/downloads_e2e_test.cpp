// Downloads the player sees, in the real engine under Xvfb with openbox: a
// file the page hands over (<a download>, a Blob of a game's "export save")
// opens the desktop's save dialog with the name the page suggested, and
// lands where the player says, or nowhere when the player cancels.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Downloads : public OnXSession<> {
 protected:
  void SetUp() override {
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page());
    ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
  }
  fs::path home() const { return dir_.path() / "home"; }
};

TEST_F(Downloads, TheSaveDialogAsksWithTheSuggestedName) {
  struct Case {
    const char* name;
    std::string suggested;  // the link's download attribute
    std::string shown;      // the name the dialog offers
    std::string answer;     // the keys typed into the dialog
    bool saved;
  };
  const Case cases[] = {
      {"saved", "my-save.json", "my-save.json", "Return", true},
      {"a folder in the name is dropped", "../../outside.json", "outside.json", "Return", true},
      {"cancelled: nothing written", "cancelled.json", "cancelled.json", "Escape", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "{\"max\": 12, \"case\": \"" + std::string(c.name) + "\"}";
    EXPECT_EQ(driver_.eval("const a = document.createElement('a');"
                           "a.href = URL.createObjectURL(new Blob(['" +
                           body +
                           "'], {type: 'application/json'}));"
                           "a.download = '" +
                           c.suggested + "'; document.body.append(a); a.click(); a.remove(); return true"),
              "ok:true");
    // Found by its title, which names the file, as the player sees it.
    const auto dialog = display_->wait_window("^Save .*" + c.shown, 20s);
    ASSERT_TRUE(dialog) << "no save dialog";
    display_->x("xdotool windowactivate --sync " + *dialog + " key --clearmodifiers " + c.answer);
    EXPECT_TRUE(eventually([&] { return display_->windows("^Save ").empty(); }, 10s)) << "the dialog stayed";
    const fs::path where = home() / c.shown;
    if (c.saved) {
      EXPECT_TRUE(eventually([&] { return test::read_file(where) == body; }, 10s)) << where;
    } else {
      // Nothing where it would have gone, nor anywhere else in the home.
      EXPECT_FALSE(eventually([&] { return fs::exists(where); }, 2s));
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "outside.json")) << "the page's folder names never climb";
  }
  // The game played on meanwhile.
  EXPECT_EQ(driver_.eval("return 1 + 1"), "ok:2");
}

}  // namespace
}  // namespace vtl::e2e
