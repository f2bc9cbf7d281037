// Others' code as the corpus: engines and frameworks published on npm,
// installed at build time with npm ci from this folder's lock file (their
// code lands in the build folder, never in the source tree), each in the
// smallest scene a game would make (scenes/). Each runs in the real launcher
// under Xvfb, on a display of its own, and is checked as a player would
// check it: the scene drawn (its background and the square at its centre, on
// a screenshot; dark scenes and light ones), a key and a click reaching the
// engine through its own input, its audio context running without a click,
// the count of starts in its storage kept over a restart, and the page's
// flush at the close written to the save file.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/screen.h"
#include "tests/support/child_process.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "^Vantorel$";
constexpr int kMiddleX = XSession::kWidth / 2;
constexpr int kMiddleY = XSession::kHeight / 2;

struct Engine {
  const char* name;  // of its scene, scenes/<name>.html
  // What the scene needs of the installed packages, each linked into the
  // game's folder at the same place under node_modules/.
  std::vector<const char*> files;
  Rgb background;  // the scene's, all round the square
  Rgb square;      // 200 x 200 at the middle
  bool input;      // the engine takes keys and clicks (a Flash movie without script does not)
  bool audio;      // the engine makes an audio context
};

// Scenes alternate dark and light.
const Engine kEngines[] = {
    {"phaser", {"phaser/dist/phaser.min.js"}, {0x1d, 0x2b, 0x53}, {0xff, 0x00, 0x4d}, true, true},
    {"pixi", {"pixi.js/dist/pixi.min.js"}, {0xf0, 0xe6, 0xd2}, {0x1e, 0x90, 0xff}, true, false},
    {"three", {"three/build"}, {0x10, 0x18, 0x20}, {0xf2, 0xaa, 0x4c}, true, true},
    {"babylon", {"babylonjs/babylon.js"}, {0xe8, 0xf4, 0xf8}, {0xc0, 0x39, 0x2b}, true, true},
    {"playcanvas",
     {"playcanvas/build/playcanvas.min.js"},
     {0x2d, 0x1b, 0x3d},
     {0x3d, 0xdc, 0x97},
     true,
     true},
    {"excalibur", {"excalibur/build/esm"}, {0xff, 0xf5, 0xe1}, {0x6a, 0x0d, 0xad}, true, true},
    {"kaplay", {"kaplay/dist"}, {0x0b, 0x3d, 0x2e}, {0xff, 0xd1, 0x66}, true, true},
    {"littlejs", {"littlejsengine/dist"}, {0xdf, 0xe7, 0xfd}, {0xef, 0x47, 0x6f}, true, true},
    {"melonjs", {"melonjs/build"}, {0x3a, 0x0c, 0xa3}, {0xf7, 0x25, 0x85}, true, true},
    {"ruffle", {"@ruffle-rs/ruffle"}, {0xff, 0xe0, 0x66}, {0x20, 0x40, 0xc0}, false, true},
    {"rapier", {"@dimforge/rapier2d-compat/dist"}, {0x20, 0x20, 0x20}, {0x00, 0xbb, 0xf9}, true, false},
};

void PrintTo(const Engine& engine, std::ostream* out) {
  *out << engine.name;
}

// Why the corpus cannot run here, or "" when its engines are installed.
std::string not_installed() {
  const fs::path status = fs::path(VTL_CORPUS_BUILD_DIR) / "corpus-status.txt";
  if (!fs::exists(status))
    return "the corpus's engines were never installed (build the vtl_corpus_engines target)";
  const std::string text = test::read_file(status);
  return text.rfind("ok", 0) == 0 ? "" : text;
}

// --- A Flash movie ------------------------------------------------------------

// Bits, most significant first, as SWF packs them.
class Bits {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<char>(0x80 >> used_);
      used_ = (used_ + 1) % 8;
    }
  }
  void put_signed(std::int32_t value, int count) { put(static_cast<std::uint32_t>(value), count); }
  void align() { used_ = 0; }
  void byte(int value) {
    align();
    bytes_.push_back(static_cast<char>(value));
  }
  void u16(int value) {
    byte(value & 0xff);
    byte((value >> 8) & 0xff);
  }
  void rect(int x0, int x1, int y0, int y1) {  // twips
    align();
    put(16, 5);
    for (int v : {x0, x1, y0, y1}) put_signed(v, 16);
    align();
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  int used_ = 0;
};

std::string tag(int code, const std::string& body) {
  Bits head;
  if (body.size() < 63) {
    head.u16(code << 6 | static_cast<int>(body.size()));
  } else {
    head.u16(code << 6 | 0x3f);
    for (int i = 0; i < 4; ++i) head.byte(static_cast<int>(body.size() >> (8 * i)) & 0xff);
  }
  return head.bytes() + body;
}

// A movie of the screen's size: its stage in `background`, one square of
// 200 x 200 pixels in `square` at its middle. No script.
std::string flash_movie(Rgb background, Rgb square) {
  constexpr int kTwips = 20;
  const int x0 = (kMiddleX - 100) * kTwips, y0 = (kMiddleY - 100) * kTwips, side = 200 * kTwips;
  Bits shape;
  shape.u16(1);  // the shape's id
  shape.rect(x0, x0 + side, y0, y0 + side);
  shape.byte(1);  // one fill style: solid
  shape.byte(0x00);
  for (int c : {square.r, square.g, square.b}) shape.byte(c);
  shape.byte(0);  // no line styles
  shape.put(1, 4);
  shape.put(0, 4);
  shape.put(0b00101, 6);  // a style change: fill style 1, move to
  shape.put(16, 5);
  shape.put_signed(x0, 16);
  shape.put_signed(y0, 16);
  shape.put(1, 1);
  for (const auto& [dx, dy] : {std::pair{side, 0}, {0, side}, {-side, 0}, {0, -side}}) {
    shape.put(0b11, 2);  // a straight edge
    shape.put(12, 4);    // of 14 bits a delta
    shape.put(1, 1);     // both deltas
    shape.put_signed(dx, 14);
    shape.put_signed(dy, 14);
  }
  shape.put(0, 6);  // the end of the shape
  shape.align();

  Bits place;
  place.byte(0x02);  // a character, at the identity matrix
  place.u16(1);      // depth
  place.u16(1);      // the shape
  Bits colour;
  for (int c : {background.r, background.g, background.b}) colour.byte(c);

  Bits header;
  header.rect(0, XSession::kWidth * kTwips, 0, XSession::kHeight * kTwips);
  header.u16(30 << 8);  // frames a second, 8.8
  header.u16(1);        // frames
  const std::string body = header.bytes() + tag(9, colour.bytes()) + tag(2, shape.bytes()) +
                           tag(26, place.bytes()) + tag(1, "") + tag(0, "");
  const std::size_t length = 8 + body.size();
  std::string movie = "FWS";
  movie += static_cast<char>(10);  // version
  for (int i = 0; i < 4; ++i) movie += static_cast<char>((length >> (8 * i)) & 0xff);
  return movie + body;
}

// --- The suite ------------------------------------------------------------------

class Corpus : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const std::string why = not_installed();
    if (!why.empty()) GTEST_SKIP() << "the corpus is skipped: " << why;
    // A display of this test's own, so that the engines run side by side.
    display_ = std::make_unique<XSession>(artifacts(name() + "-display"));
  }

  void TearDown() override {
    if (HasFailure() && display_) {
      display_->screenshot(artifacts(name()) / "failure.png");
      std::cerr << "--- launcher output ---\n" << test::read_file(dir_.path() / "launcher.log") << "---\n";
    }
    run_.reset();
    display_.reset();
  }

  static std::string name() { return testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // The game's folder: the scene as its game.html, the scene's files, and
  // the engine's, linked from the installed packages.
  void lay_out_game(const Engine& engine) {
    const fs::path app = dir_.path() / "app";
    const fs::path scenes = fs::path(VTL_CORPUS_SOURCE_DIR) / "scenes";
    fs::create_directories(app);
    std::string page = test::read_file(scenes / (std::string(engine.name) + ".html"));
    const std::string mark = "<!--driver-->";
    page.replace(page.find(mark), mark.size(), "<script>\n" + driver_.script() + "</script>");
    test::write_file(app / "game.html", page);
    fs::copy_file(scenes / "corpus.js", app / "corpus.js", fs::copy_options::overwrite_existing);
    for (const char* file : engine.files) {
      const fs::path link = app / "node_modules" / file;
      fs::create_directories(link.parent_path());
      if (!fs::exists(link)) fs::create_symlink(fs::path(VTL_CORPUS_BUILD_DIR) / "node_modules" / file, link);
    }
    if (std::string(engine.name) == "ruffle")
      test::write_file(app / "scene.swf", flash_movie(engine.background, engine.square));
  }

  // Starts the game on the laid-out folder; the scene's count of starts once
  // it has drawn.
  std::string start() {
    run_.reset();
    // The harness writes game.html from its page argument: the scene's.
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(),
                                         test::read_file(dir_.path() / "app" / "game.html"));
    return driver_.take_report("drawn", 90s).value_or("(not drawn)");
  }

  std::unique_ptr<XSession> display_;
  test::TempDir dir_;
  PageDriver driver_;
  std::unique_ptr<LauncherRun> run_;
};

TEST_P(Corpus, RunsAsAPlayerSeesIt) {
  const Engine& engine = GetParam();
  lay_out_game(engine);
  ASSERT_EQ(start(), "1") << "the scene did not draw (or kept no count)";
  const auto window = display_->wait_window(kTitle, 10s);
  ASSERT_TRUE(window.has_value());

  // The scene drawn: the square at the middle, the background all round it.
  const XSession::Box around[] = {{40, 40, 300, 200},
                                  {XSession::kWidth - 340, 40, 300, 200},
                                  {40, kMiddleY - 60, 300, 120},
                                  {XSession::kWidth - 340, kMiddleY - 60, 300, 120}};
  const XSession::Box middle{kMiddleX - 80, kMiddleY - 80, 160, 160};
  std::optional<Screen> screen;
  const bool drawn = eventually(
      [&] {
        screen = Screen::take(*display_);
        if (!screen || screen->share(middle, engine.square) < 0.95) return false;
        for (const auto& box : around)
          if (screen->share(box, engine.background) < 0.95) return false;
        return true;
      },
      20s);
  Screen::take(*display_, artifacts(name()) / "scene.png");
  EXPECT_TRUE(drawn) << "the middle is " << (screen ? hex(screen->at(kMiddleX, kMiddleY)) : "not seen")
                     << " and the top left " << (screen ? hex(screen->at(100, 100)) : "not seen")
                     << "; the scene's square is " << hex(engine.square) << " on " << hex(engine.background);

  // Its audio, running though nobody has clicked or pressed a key yet.
  if (engine.audio) {
    std::string audio;
    EXPECT_TRUE(eventually(
        [&] { return (audio = driver_.eval("return corpus.audio()")).find("ok:running") == 0; }, 10s))
        << audio;
  }

  // A key and a click, through the engine's own input.
  if (engine.input) {
    display_->key("space");
    display_->x("xdotool mousemove " + std::to_string(kMiddleX) + " " + std::to_string(kMiddleY) +
                " click 1");
    std::string heard;
    EXPECT_TRUE(eventually(
        [&] {
          heard = driver_.eval("return corpus.keys.join(' ') + ' / ' + corpus.clicks.join(' ')");
          return heard.rfind("ok:space / ", 0) == 0 && heard.size() > 11;
        },
        10s))
        << heard;
    const auto slash = heard.find(" / ");
    if (slash != std::string::npos) {
      int x = -1, y = -1;
      std::sscanf(heard.c_str() + slash + 3, "%d,%d", &x, &y);
      EXPECT_NEAR(x, kMiddleX, 3) << heard;
      EXPECT_NEAR(y, kMiddleY, 3) << heard;
    }
  }

  // The close through the window manager: the page's flush lands in the save file.
  display_->close(*window);
  const test::Ending ending = run_->process().wait(20s);
  EXPECT_TRUE(ending.exited);
  const std::string saved = test::read_file(run_->save_file());
  EXPECT_NE(saved.find("\"engine\": \"" + std::string(engine.name) + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"starts\": \"1\""), std::string::npos) << saved;

  // Started again: its storage kept the first start's count.
  EXPECT_EQ(start(), "2") << "the scene's storage was not kept over a restart";
  EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
  EXPECT_TRUE(run_->process().wait(20s).exited);
}

INSTANTIATE_TEST_SUITE_P(Engines, Corpus, testing::ValuesIn(kEngines),
                         [](const testing::TestParamInfo<Engine>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vtl::e2e
