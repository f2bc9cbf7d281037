/*
 * Chooses how the web engine draws the page and tells it through environment variables, which must
 * be set before the engine reads them. settle_renderer gathers the facts, lets choose_renderer
 * decide and returns a RendererStart that the later steps work from. A start then either keeps its
 * choice in the profile's file with remember_renderer, or gets the next renderer from
 * step_down_renderer and leaves it for the following start through take_back_renderer_variables.
 * These later steps leave a choice made by the player alone.
 */
#include "host/renderer.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "host/test_switches.h"
#include "save_store/small_file.h"

namespace vtl {
namespace {

// Keeps unset apart from set but empty, since choose_renderer takes a variable that is set at all
// as the player's choice.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// As the engine reads its variables: set, and anything but "0".
bool turns_on(const std::optional<std::string>& value) {
  return value && *value != "0";
}

std::string trimmed_line(std::string_view text) {
  const std::size_t end = text.find_first_of("\r\n");
  return std::string(text.substr(0, end));
}

}  // namespace

std::string_view renderer_name(Renderer renderer) {
  switch (renderer) {
    case Renderer::dmabuf:
      return "dmabuf";
    case Renderer::shared_memory:
      return "shared-memory";
    case Renderer::no_compositing:
      return "no-compositing";
  }
  return "dmabuf";
}

std::optional<Renderer> renderer_named(std::string_view name) {
  // Searching by renderer_name keeps both directions in step for the file and the trial variable;
  // a renderer left out of this list could be written but not read back.
  for (const Renderer r : {Renderer::dmabuf, Renderer::shared_memory, Renderer::no_compositing}) {
    if (renderer_name(r) == name) return r;
  }
  return std::nullopt;
}

std::optional<Renderer> renderer_below(Renderer renderer) {
  switch (renderer) {
    case Renderer::dmabuf:
      return Renderer::shared_memory;
    case Renderer::shared_memory:
      return Renderer::no_compositing;
    case Renderer::no_compositing:
      break;
  }
  return std::nullopt;
}

std::optional<RememberedRenderer> read_renderer_file(const std::filesystem::path& file) {
  try {
    const std::optional<std::string> text = store::read_small_regular_file(file, 512);
    if (!text) return std::nullopt;
    const std::size_t first_end = text->find('\n');
    if (first_end == std::string::npos) return std::nullopt;
    const std::optional<Renderer> renderer = renderer_named(trimmed_line(text->substr(0, first_end)));
    const std::string rest = text->substr(first_end + 1);
    std::string stack = trimmed_line(rest);
    // The two spare characters allow for the line's end: with the stack "abc" the rest may be
    // "abc\r\n", five characters, while anything longer makes the whole file count as nothing
    // remembered.
    if (!renderer || stack.empty() || rest.size() > stack.size() + 2) return std::nullopt;
    return RememberedRenderer{*renderer, std::move(stack)};
  } catch (...) {
    return std::nullopt;
  }
}

bool write_renderer_file(const std::filesystem::path& file, const RememberedRenderer& remembered) {
  // Refuses what read_renderer_file could not read back: an empty stack, or one that a line break
  // would cut short.
  if (remembered.stack.empty() || remembered.stack.find_first_of("\r\n") != std::string::npos) return false;
  return store::write_small_file(
      file, std::string(renderer_name(remembered.renderer)) + "\n" + remembered.stack + "\n");
}

RendererChoice choose_renderer(const RendererFacts& facts) {
  using Why = RendererChoice::Why;
  if (facts.player_dmabuf || facts.player_compositing) {
    // Either variable set, to whatever value: the player's (or the game
    // developer's) own choice, "0" included, which asks for the default.
    if (turns_on(facts.player_compositing)) return {Renderer::no_compositing, Why::player};
    if (turns_on(facts.player_dmabuf)) return {Renderer::shared_memory, Why::player};
    return {Renderer::dmabuf, Why::player};
  }
  // What the start before this one handed over: the start that proves it
  // draws is the one that remembers it.
  if (facts.trial) return {*facts.trial, Why::trial};
  // A remembered renderer counts only for the very stack it was stored with; on any difference the
  // rules below decide anew.
  if (facts.remembered && facts.remembered->stack == facts.stack)
    return {facts.remembered->renderer, Why::remembered};
  // WebKit bug 261874 and the framework reports (Tauri 7910, 9394; Wails
  // 2977, 4985): with NVIDIA's driver under X11 the DMA-BUF renderer shows
  // nothing ("Failed to create GBM buffer"). Elsewhere (KWin, some Mesa
  // stacks) the failure is not told by anything known before the start: the
  // blank window's check finds it.
  if (facts.nvidia && facts.x11) return {Renderer::shared_memory, Why::known_bad};
  return {Renderer::dmabuf, Why::fresh};
}

std::string renderer_note(const RendererChoice& choice) {
  if (choice.renderer == Renderer::dmabuf) return {};
  std::string line = "vantorel: the page is drawn with ";
  line += choice.renderer == Renderer::shared_memory ? "shared memory (WEBKIT_DISABLE_DMABUF_RENDERER=1)"
                                                     : "compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1)";
  switch (choice.why) {
    case RendererChoice::Why::player:
      line += ", as set in the environment";
      break;
    case RendererChoice::Why::known_bad:
      line += ": the GPU's DMA-BUF renderer shows nothing with NVIDIA's driver under X11";
      break;
    case RendererChoice::Why::remembered:
    case RendererChoice::Why::trial:
      line += ": the faster renderer showed nothing on this machine";
      break;
    case RendererChoice::Why::fresh:
      break;
  }
  return line;
}

bool nvidia_module_loaded(const std::filesystem::path& sys_module) {
  std::error_code error;
  return std::filesystem::exists(sys_module / "nvidia", error);
}

std::string nvidia_driver_version(const std::filesystem::path& sys_module) {
  try {
    const std::optional<std::string> text =
        store::read_small_regular_file(sys_module / "nvidia" / "version", 64);
    return text ? trimmed_line(*text) : std::string();
  } catch (...) {
    return {};
  }
}

bool gtk_uses_x11(const char* gdk_backend, const char* wayland_display) {
  if (gdk_backend != nullptr) {
    const std::string_view list(gdk_backend);
    // Only the first backend in the list decides: "x11,wayland" is X11. With another first name,
    // such as "*", the answer rests on whether a Wayland display is named.
    const std::string_view first = list.substr(0, list.find(','));
    if (first == "x11") return true;
    if (first == "wayland") return false;
  }
  return wayland_display == nullptr || *wayland_display == '\0';
}

RendererStart settle_renderer(const std::filesystem::path& profile_dir, std::string_view engine) {
  RendererStart start;
  try {
    start.file = profile_dir / RENDERER_FILE_NAME;
    RendererFacts facts;
    facts.nvidia = nvidia_module_loaded();
    facts.x11 = gtk_uses_x11(std::getenv("GDK_BACKEND"), std::getenv("WAYLAND_DISPLAY"));
    facts.player_dmabuf = variable(DMABUF_VARIABLE);
    facts.player_compositing = variable(COMPOSITING_VARIABLE);
    facts.stack = std::string(engine);
    // With engine "E" and driver "1.2" the stack is "E nvidia 1.2", so a driver update alone makes
    // the remembered renderer lapse.
    if (facts.nvidia) facts.stack += " nvidia " + nvidia_driver_version();
    // What a test switch makes the check see holds for the starts with the
    // same switch only: a start without it finds another stack remembered.
    if (const std::string blank = test_switches::blank_renderer(); !blank.empty())
      facts.stack += " (test: " + blank + " draws nothing)";
    facts.remembered = read_renderer_file(start.file);
    if (const std::optional<std::string> trial = variable(TRIAL_VARIABLE))
      facts.trial = renderer_named(*trial);
    start.remembered = facts.remembered;
    start.stack = facts.stack;
    start.choice = choose_renderer(facts);
  } catch (...) {
    // The trial is meant for one start, so it is removed on this way out too.
    unsetenv(TRIAL_VARIABLE);
    return start;  // the default, as before
  }
  // Neither the engine's processes nor a later start of this one see it.
  unsetenv(TRIAL_VARIABLE);
  // The player's variables are in the environment already. For the other reasons neither was set,
  // so nothing of the player's is overwritten here. no_compositing sets both variables.
  if (start.choice.why != RendererChoice::Why::player) {
    // What take_back_renderer_variables takes out again.
    if (start.choice.renderer != Renderer::dmabuf) setenv(DMABUF_VARIABLE, "1", 1);
    if (start.choice.renderer == Renderer::no_compositing) setenv(COMPOSITING_VARIABLE, "1", 1);
  }
  // In a try of its own: the variables are set by now, and a failure to build the text must not
  // lose the choice that describes them.
  try {
    const std::string note = renderer_note(start.choice);
    if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  } catch (...) {
  }
  return start;
}

void remember_renderer(const RendererStart& start) {
  if (start.choice.why == RendererChoice::Why::player) return;
  const RememberedRenderer now{start.choice.renderer, start.stack};
  // Spares the disk when the file held this renderer for this stack already. A trial of another
  // renderer, or a changed stack, makes the two differ, and the file is written anew.
  if (start.remembered == now) return;
  (void)write_renderer_file(start.file, now);
}

// A start on dmabuf answers shared_memory, which can go to take_back_renderer_variables as the
// trial. nullopt means that no renderer is left below, or that the player chose this one.
std::optional<Renderer> step_down_renderer(const RendererStart& start) {
  if (start.choice.why == RendererChoice::Why::player) return std::nullopt;
  return renderer_below(start.choice.renderer);
}

void take_back_renderer_variables(const RendererStart& start, std::optional<Renderer> trial) {
  if (start.choice.why == RendererChoice::Why::player) return;
  // A process started from this one inherits its environment. Left in place, these variables would
  // pass for the player's own there, and choose_renderer would answer Why::player before it came
  // to the trial.
  if (start.choice.renderer != Renderer::dmabuf) unsetenv(DMABUF_VARIABLE);
  if (start.choice.renderer == Renderer::no_compositing) unsetenv(COMPOSITING_VARIABLE);
  if (trial) setenv(TRIAL_VARIABLE, std::string(renderer_name(*trial)).c_str(), 1);
}

}  // namespace vtl
