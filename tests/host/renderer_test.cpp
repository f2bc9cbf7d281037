// The choice of the engine's renderer: the table of what it depends on, the
// profile's file, and the probes of the machine, on real files in temporary
// folders.

#include "host/renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "host/test_switches.h"
#include "tests/support/child_process.h"

namespace vtl {
namespace {

namespace fs = std::filesystem;
using Why = RendererChoice::Why;

// The stack is compared as text: a remembered renderer counts only if the stack stored with it is
// the one in the facts. These two differ in the version alone, which is enough to make a memory
// stale.
constexpr char kStack[] = "webkitgtk 2.50.6";
constexpr char kOlderStack[] = "webkitgtk 2.48.1";

// The order under test: a variable set by the player, then a renderer remembered for this very
// stack, then shared memory for NVIDIA under X11, and else DMA-BUF as on a fresh profile. No trial
// is set here; the next test puts one into this order.
TEST(RendererChoice, FollowsThePlayerThenTheRememberedThenTheKnownStacks) {
  const RememberedRenderer shm_here{Renderer::shared_memory, kStack};
  const RememberedRenderer none_here{Renderer::no_compositing, kStack};
  // The only memory from the older stack. It has to be passed over, so its rows expect the same
  // choices as rows with nothing remembered.
  const RememberedRenderer shm_before{Renderer::shared_memory, kOlderStack};
  const RememberedRenderer dmabuf_here{Renderer::dmabuf, kStack};
  struct Case {
    const char* name;
    bool nvidia, x11;
    // Unset and empty are different things here, hence the optional. An empty DMA-BUF value still
    // counts as the player's word and turns DMA-BUF off, just as 1 does, while 0 keeps it on.
    std::optional<std::string> player_dmabuf, player_compositing;
    std::optional<RememberedRenderer> remembered;
    RendererChoice expected;
  };
  const std::optional<std::string> unset;
  // One variable set by the player is enough to put the memory aside: compositing set to 0 over a
  // remembered shared memory gives DMA-BUF, with the player as the reason. If both are set,
  // compositing off decides, since it is the lowest step.
  const Case cases[] = {
      {"a fresh profile", false, true, unset, unset, std::nullopt, {Renderer::dmabuf, Why::fresh}},
      {"a fresh profile on Wayland",
       false,
       false,
       unset,
       unset,
       std::nullopt,
       {Renderer::dmabuf, Why::fresh}},
      {"NVIDIA under X11", true, true, unset, unset, std::nullopt, {Renderer::shared_memory, Why::known_bad}},
      // Nothing known against it: the blank window's check is the net.
      {"NVIDIA under Wayland", true, false, unset, unset, std::nullopt, {Renderer::dmabuf, Why::fresh}},
      {"remembered on this stack",
       false,
       true,
       unset,
       unset,
       shm_here,
       {Renderer::shared_memory, Why::remembered}},
      {"the last one remembered",
       false,
       false,
       unset,
       unset,
       none_here,
       {Renderer::no_compositing, Why::remembered}},
      {"the default remembered on NVIDIA",
       true,
       true,
       unset,
       unset,
       dmabuf_here,
       {Renderer::dmabuf, Why::remembered}},
      // A newer engine or driver: one fresh try, as on a fresh profile.
      {"remembered on an older stack", false, true, unset, unset, shm_before, {Renderer::dmabuf, Why::fresh}},
      {"remembered on an older stack, NVIDIA under X11",
       true,
       true,
       unset,
       unset,
       shm_before,
       {Renderer::shared_memory, Why::known_bad}},
      // The player's variables, whatever else holds.
      {"the player's DMA-BUF off",
       false,
       true,
       "1",
       unset,
       std::nullopt,
       {Renderer::shared_memory, Why::player}},
      {"the player's DMA-BUF on, NVIDIA under X11",
       true,
       true,
       "0",
       unset,
       std::nullopt,
       {Renderer::dmabuf, Why::player}},
      {"the player's compositing off",
       false,
       true,
       unset,
       "1",
       shm_here,
       {Renderer::no_compositing, Why::player}},
      {"the player's compositing off wins over DMA-BUF on",
       false,
       true,
       "0",
       "1",
       std::nullopt,
       {Renderer::no_compositing, Why::player}},
      {"the player's empty value",
       true,
       true,
       "",
       unset,
       std::nullopt,
       {Renderer::shared_memory, Why::player}},
      {"the player's compositing on, remembered shared memory",
       false,
       true,
       unset,
       "0",
       shm_here,
       {Renderer::dmabuf, Why::player}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that no fact is carried over from the row before.
    RendererFacts facts;
    facts.nvidia = c.nvidia;
    facts.x11 = c.x11;
    facts.player_dmabuf = c.player_dmabuf;
    facts.player_compositing = c.player_compositing;
    facts.remembered = c.remembered;
    facts.stack = kStack;
    EXPECT_EQ(choose_renderer(facts), c.expected);
  }
}

// A trial must win over a remembered renderer, because the start that hands it over leaves the
// file as it was: that file may still name the renderer that has just failed to draw.
TEST(RendererChoice, ATrialComesAfterThePlayerAndBeforeWhatIsRemembered) {
  struct Case {
    const char* name;
    std::optional<std::string> player_dmabuf;
    std::optional<RememberedRenderer> remembered;
    bool nvidia;
    RendererChoice expected;
  };
  const Case cases[] = {
      {"a fresh profile", std::nullopt, std::nullopt, false, {Renderer::shared_memory, Why::trial}},
      {"the default remembered",
       std::nullopt,
       RememberedRenderer{Renderer::dmabuf, kStack},
       false,
       {Renderer::shared_memory, Why::trial}},
      {"NVIDIA under X11", std::nullopt, std::nullopt, true, {Renderer::shared_memory, Why::trial}},
      {"the player's choice", "0", std::nullopt, false, {Renderer::dmabuf, Why::player}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RendererFacts facts;
    facts.nvidia = c.nvidia;
    // Held at true, so that the nvidia column alone decides whether the known-bad rule could
    // apply. In that row the renderer would be shared memory either way, and only the reason shows
    // that the trial came first.
    facts.x11 = true;
    facts.player_dmabuf = c.player_dmabuf;
    facts.remembered = c.remembered;
    facts.trial = Renderer::shared_memory;
    facts.stack = kStack;
    EXPECT_EQ(choose_renderer(facts), c.expected);
  }
  // The note tells the renderer and not that it is on trial, so both reasons must give the same
  // text.
  EXPECT_EQ(renderer_note({Renderer::shared_memory, Why::trial}),
            renderer_note({Renderer::shared_memory, Why::remembered}));
}

// The steps go from DMA-BUF to shared memory to no compositing, and end there with nullopt. The
// note for DMA-BUF is empty even when the player chose it, as it is the default.
TEST(RendererChoice, StepsDownOnceAtATimeAndTellsOnlyWhatIsNotTheDefault) {
  EXPECT_EQ(renderer_below(Renderer::dmabuf), Renderer::shared_memory);
  EXPECT_EQ(renderer_below(Renderer::shared_memory), Renderer::no_compositing);
  EXPECT_EQ(renderer_below(Renderer::no_compositing), std::nullopt);
  EXPECT_EQ(renderer_note({Renderer::dmabuf, Why::player}), "");
  // Only the variable and its value are looked for, which leaves the rest of the wording free to
  // change.
  EXPECT_NE(renderer_note({Renderer::shared_memory, Why::known_bad}).find("WEBKIT_DISABLE_DMABUF_RENDERER=1"),
            std::string::npos);
  EXPECT_NE(
      renderer_note({Renderer::no_compositing, Why::remembered}).find("WEBKIT_DISABLE_COMPOSITING_MODE=1"),
      std::string::npos);
}

// The file holds two lines, the renderer's name and the stack. Its folder does not exist before
// the first write, so the writer has to create it.
TEST(RendererFile, ReadsBackWhatItWroteAndNothingElse) {
  test::TempDir dir;
  const fs::path file = dir.path() / "webview_profile" / "renderer";
  const RememberedRenderer written{Renderer::no_compositing, "webkitgtk 2.50.6 nvidia 550.54.14"};
  ASSERT_TRUE(write_renderer_file(file, written));
  EXPECT_EQ(read_renderer_file(file), written);
  // A line break within the stack would make a third line, which the reader refuses, so the writer
  // must turn it down before it touches the file.
  EXPECT_FALSE(write_renderer_file(file, {Renderer::dmabuf, "two\nlines"}));
  EXPECT_EQ(read_renderer_file(file), written) << "a refused write leaves the file alone";

  struct Case {
    const char* name;
    std::string text;
    std::optional<RememberedRenderer> read;
  };
  // Whatever is not exactly a known renderer and a stack reads as nullopt, the same as no memory
  // at all. Carriage returns and a missing last line end are tolerated.
  const Case cases[] = {
      {"Windows line ends", "shared-memory\r\nwebkitgtk 2.50.6\r\n",
       RememberedRenderer{Renderer::shared_memory, kStack}},
      {"no line end at the end", "dmabuf\nwebkitgtk 2.50.6", RememberedRenderer{Renderer::dmabuf, kStack}},
      {"empty", "", std::nullopt},
      {"no stack", "dmabuf\n", std::nullopt},
      {"an unknown renderer", "vulkan\nwebkitgtk 2.50.6\n", std::nullopt},
      {"a third line", "dmabuf\nwebkitgtk 2.50.6\nmore\n", std::nullopt},
      {"too long", "dmabuf\n" + std::string(600, 'x') + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written past write_renderer_file, which could not produce these contents.
    test::write_file(file, c.text);
    EXPECT_EQ(read_renderer_file(file), c.read);
  }
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(read_renderer_file(file), std::nullopt) << "a folder";
}

// What the first page's check leaves for the next start: a renderer that
// drew is remembered; one whose frames never showed hands the next one down
// over, on trial, and writes nothing, so that only a renderer that has drawn
// is ever remembered.
TEST(RendererFile, APageThatDrewIsRememberedAndOneThatDidNotHandsATrialOver) {
  test::TempDir dir;
  RendererStart start;
  start.file = dir.path() / "renderer";
  start.stack = kStack;
  // The memory comes from the older stack and the choice is fresh, so the file written next must
  // carry the current stack and not the remembered one.
  start.remembered = RememberedRenderer{Renderer::dmabuf, kOlderStack};
  start.choice = {Renderer::dmabuf, Why::fresh};

  remember_renderer(start);
  EXPECT_EQ(read_renderer_file(start.file), (RememberedRenderer{Renderer::dmabuf, kStack}));
  // Only the return value names the next renderer. The caller has to hand it to the next start, as
  // the last test of the switch does with take_back_renderer_variables.
  EXPECT_EQ(step_down_renderer(start), Renderer::shared_memory);
  EXPECT_EQ(read_renderer_file(start.file), (RememberedRenderer{Renderer::dmabuf, kStack}))
      << "nothing written";

  start.choice = {Renderer::no_compositing, Why::remembered};
  EXPECT_EQ(step_down_renderer(start), std::nullopt) << "nothing below the last";
  start.choice = {Renderer::shared_memory, Why::player};
  EXPECT_EQ(step_down_renderer(start), std::nullopt) << "the player's choice stays";
  // Removed first, so that a file found afterwards could only come from the call below.
  fs::remove(start.file);
  remember_renderer(start);
  EXPECT_FALSE(fs::exists(start.file)) << "nor is it remembered";

  // The trial that drew is what the next start finds.
  start.choice = {Renderer::shared_memory, Why::trial};
  // A trial is remembered like any other renderer that drew, though a player's choice is not.
  remember_renderer(start);
  EXPECT_EQ(read_renderer_file(start.file), (RememberedRenderer{Renderer::shared_memory, kStack}));
}

// The trial goes from one start to the next through the environment of the
// program started again, and only to that one start.
TEST(RendererFile, ATrialReachesTheNextStartAlone) {
  test::TempDir dir;
  // The stack must match the one given to settle_renderer below, or the entry would be passed over
  // and the choice would not be a remembered one.
  ASSERT_TRUE(write_renderer_file(dir.path() / "renderer", {Renderer::dmabuf, "webkitgtk 9.9.9"}));
  // Values inherited from the shell that runs the tests would count as the player's choice and
  // hide both the file and the trial.
  unsetenv(DMABUF_VARIABLE);
  unsetenv(COMPOSITING_VARIABLE);
  RendererStart first = settle_renderer(dir.path(), "webkitgtk 9.9.9");
  EXPECT_EQ(first.choice, (RendererChoice{Renderer::dmabuf, Why::remembered}));
  // The second argument is the renderer to try next; it travels in TRIAL_VARIABLE. The engine's
  // own variables have to go, since the next start would take them for the player's.
  take_back_renderer_variables(first, Renderer::shared_memory);

  const RendererStart second = settle_renderer(dir.path(), "webkitgtk 9.9.9");
  EXPECT_EQ(second.choice, (RendererChoice{Renderer::shared_memory, Why::trial}));
  EXPECT_EQ(std::getenv(TRIAL_VARIABLE), nullptr) << "taken out as it was read";
  EXPECT_STREQ(std::getenv(DMABUF_VARIABLE), "1") << "the engine's variable for the trial";
  // Without a second argument nothing is handed over, so the start that follows finds neither a
  // trial nor a player's variable and reads the file.
  take_back_renderer_variables(second);
  EXPECT_EQ(std::getenv(DMABUF_VARIABLE), nullptr);

  // A start after one whose trial never drew goes by the file again.
  EXPECT_EQ(settle_renderer(dir.path(), "webkitgtk 9.9.9").choice,
            (RendererChoice{Renderer::dmabuf, Why::remembered}));
}

// What the test switch makes the first page's check see holds only for the
// starts with that switch: a start without it finds nothing remembered for
// its stack, and chooses afresh.
TEST(RendererFile, WhatATestSwitchCausedIsNotRememberedForAStartWithoutIt) {
  if (!test_switches::built_in()) GTEST_SKIP() << "this build reads no test switch";
  test::TempDir dir;
  // One whole start that leaves the environment as it found it, so that calls can follow one
  // another. The starts that hand over or remember a trial are spelled out instead, as they need
  // their RendererStart in between.
  const auto settle = [&] {
    const RendererStart start = settle_renderer(dir.path(), kStack);
    take_back_renderer_variables(start);
    return start;
  };
  ::setenv("VTL_TEST_BLANK_RENDERER", "dmabuf", 1);
  // This plays the start whose page stays blank: DMA-BUF is chosen, shared memory is the step
  // below, and the next start gets it on trial.
  const RendererStart blank = settle_renderer(dir.path(), kStack);
  ASSERT_EQ(blank.choice.renderer, Renderer::dmabuf);
  const std::optional<Renderer> below = step_down_renderer(blank);
  ASSERT_EQ(below, Renderer::shared_memory);
  take_back_renderer_variables(blank, *below);
  const RendererStart trial = settle_renderer(dir.path(), kStack);
  ASSERT_EQ(trial.choice, (RendererChoice{Renderer::shared_memory, Why::trial}));
  remember_renderer(trial);  // the trial drew
  take_back_renderer_variables(trial);
  EXPECT_EQ(settle().choice, (RendererChoice{Renderer::shared_memory, Why::remembered})) << "the same switch";
  ::unsetenv("VTL_TEST_BLANK_RENDERER");
  // The file still says shared memory here, yet the choice is fresh: the stack kept under the
  // switch must differ from the plain one, or this start would find that entry and stay on shared
  // memory.
  const RendererStart without = settle();
  EXPECT_EQ(without.choice, (RendererChoice{Renderer::dmabuf, Why::fresh}));
  // Overwrites the entry made under the switch. Both starts use the same folder, so blank.file is
  // the file read back, now with the plain stack.
  remember_renderer(without);
  EXPECT_EQ(read_renderer_file(blank.file), (RememberedRenderer{Renderer::dmabuf, kStack}));
}

// The probes take the modules' folder as an argument, so a temporary one can stand for the
// system's and the result does not hang on the machine's own driver.
TEST(RendererProbe, FindsNvidiasModuleAndTheDisplayBackend) {
  test::TempDir sys_module;
  EXPECT_FALSE(nvidia_module_loaded(sys_module.path()));
  EXPECT_EQ(nvidia_driver_version(sys_module.path()), "");
  fs::create_directories(sys_module.path() / "nouveau");
  EXPECT_FALSE(nvidia_module_loaded(sys_module.path())) << "the free driver";
  fs::create_directories(sys_module.path() / "nvidia");
  // The version ends in a line break, which must be cut: the driver's version can be part of the
  // stack, and a stack with a line break cannot be written to the file.
  test::write_file(sys_module.path() / "nvidia" / "version", "550.54.14\n");
  EXPECT_TRUE(nvidia_module_loaded(sys_module.path()));
  EXPECT_EQ(nvidia_driver_version(sys_module.path()), "550.54.14");

  struct Case {
    const char* gdk_backend;
    const char* wayland_display;
    bool x11;
  };
  // The first backend named decides, so x11,wayland is X11 even with a Wayland display set. With
  // no backend named, or with *, the Wayland display decides, and an empty one counts as unset.
  const Case cases[] = {
      {nullptr, nullptr, true},        {nullptr, "", true},         {nullptr, "wayland-0", false},
      {"x11", "wayland-0", true},      {"wayland", nullptr, false}, {"x11,wayland", "wayland-0", true},
      {"wayland,x11", nullptr, false}, {"*", "wayland-0", false},   {"broadway", nullptr, true},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be made into a string, so unset values are replaced by a word before
    // the trace is put together.
    SCOPED_TRACE(std::string(c.gdk_backend ? c.gdk_backend : "(unset)") + " / " +
                 (c.wayland_display ? c.wayland_display : "(unset)"));
    EXPECT_EQ(gtk_uses_x11(c.gdk_backend, c.wayland_display), c.x11);
  }
}

}  // namespace
}  // namespace vtl
