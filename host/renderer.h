#pragma once
// How the Linux engine (WebKitGTK) draws the page. Its fast renderer shares
// GPU buffers with the window (DMA-BUF); on some graphics stacks those
// buffers never show, and the player sees a blank window while the page
// runs. The engine reads its choice from the environment, once, when its
// processes start: so the launcher chooses before GTK and the engine start,
// watches the first page for something drawn, and when the page's frames
// never reach the window, starts again one renderer down, on trial, and
// remembers that one in the profile folder once it has drawn. Linux only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vtl {

// From the fastest down.
enum class Renderer {
  dmabuf,          // the engine's default: GPU buffers shared with the window
  shared_memory,   // WEBKIT_DISABLE_DMABUF_RENDERER=1: the page's pixels in shared memory
  no_compositing,  // WEBKIT_DISABLE_COMPOSITING_MODE=1 as well: no accelerated compositing at all
};

// "dmabuf", "shared-memory", "no-compositing": the names of the profile's
// file and of the test seam below.
std::string_view renderer_name(Renderer renderer);
std::optional<Renderer> renderer_named(std::string_view name);
// The next renderer down; nullopt below the last.
std::optional<Renderer> renderer_below(Renderer renderer);

inline constexpr char DMABUF_VARIABLE[] = "WEBKIT_DISABLE_DMABUF_RENDERER";
inline constexpr char COMPOSITING_VARIABLE[] = "WEBKIT_DISABLE_COMPOSITING_MODE";
// The renderer that the next start tries, from a start whose page drew
// nothing to the program started again in its place; read and taken out of
// the environment as the next start settles its renderer.
inline constexpr char TRIAL_VARIABLE[] = "VTL_RENDERER_TRIAL";

// A renderer that drew the page, or the one to try after the one above drew
// nothing, on the graphics stack named by `stack` (the engine's and the
// driver's versions).
struct RememberedRenderer {
  Renderer renderer = Renderer::dmabuf;
  std::string stack;
  bool operator==(const RememberedRenderer&) const = default;
};

// The file in the profile folder: the renderer's name on the first line, the
// stack on the second.
inline constexpr std::string_view RENDERER_FILE_NAME = "renderer";
// nullopt when the file is missing, not a regular file, or holds anything else.
std::optional<RememberedRenderer> read_renderer_file(const std::filesystem::path& file);
bool write_renderer_file(const std::filesystem::path& file, const RememberedRenderer& remembered);

// What the choice depends on.
struct RendererFacts {
  bool nvidia = false;  // NVIDIA's proprietary kernel module is loaded
  bool x11 = false;     // GTK will use its X11 backend (otherwise Wayland)
  // The engine's variables as the player set them; nullopt when unset.
  std::optional<std::string> player_dmabuf;
  std::optional<std::string> player_compositing;
  std::optional<RememberedRenderer> remembered;
  // The renderer on trial: the start before this one, in the same process,
  // found that the one above it drew nothing. nullopt when none.
  std::optional<Renderer> trial;
  std::string stack;  // this machine's engine and driver versions
};

struct RendererChoice {
  enum class Why {
    fresh,       // nothing known against the default
    known_bad,   // a stack where the public reports say the default shows nothing
    remembered,  // what drew the page on this same stack
    trial,       // the one above drew nothing in the start before: tried, and remembered once it draws
    player,      // the player set the engine's variables: theirs stands, and stays
  };
  Renderer renderer = Renderer::dmabuf;
  Why why = Why::fresh;
  bool operator==(const RendererChoice&) const = default;
};

// The renderer of this start. The player's own setting wins; then the one on
// trial; then what is remembered for this same stack; a stack that has changed since (a newer
// engine or driver) gets one fresh try, as a profile without a remembered
// renderer does: the default, but shared memory where the default is known
// to show nothing (NVIDIA's driver under X11).
RendererChoice choose_renderer(const RendererFacts& facts);

// The line that tells the player which renderer draws the page when it is
// not the default, and why; empty for the default.
std::string renderer_note(const RendererChoice& choice);

// --- Probing (Linux) ------------------------------------------------------------

// Whether NVIDIA's proprietary kernel module is loaded: `sys_module`/nvidia
// exists (nouveau, the free driver, has another name).
bool nvidia_module_loaded(const std::filesystem::path& sys_module = "/sys/module");
// The loaded module's version ("550.54.14"); empty when none or unreadable.
std::string nvidia_driver_version(const std::filesystem::path& sys_module = "/sys/module");
// Whether GTK 3 will open an X11 display, from its variables (null when
// unset): GDK_BACKEND's first entry when it names one, otherwise Wayland
// when WAYLAND_DISPLAY is set, otherwise X11.
bool gtk_uses_x11(const char* gdk_backend, const char* wayland_display);

// The renderer of this run, as settled at its start.
struct RendererStart {
  RendererChoice choice;
  std::optional<RememberedRenderer> remembered;  // as read at the start
  std::string stack;
  std::filesystem::path file;  // the remembered renderer's file
};

// At the start of the GUI, before GTK and the engine, while no other thread
// reads the environment: reads the facts (the environment, /sys/module, the
// file in `profile_dir`), chooses, and sets the engine's variables for it
// unless the player set them. Tells the player on standard error when the
// renderer is not the default. `engine` names the engine's version.
RendererStart settle_renderer(const std::filesystem::path& profile_dir, std::string_view engine);

// The page drew: remembers the renderer for this stack when the launcher
// chose it and the file does not say so already.
void remember_renderer(const RendererStart& start);

// The page's frames never reached the window: the next renderer down, to be
// tried by the next start (and remembered only once it has drawn there).
// Nothing is written. nullopt when the player chose the renderer or when
// there is none lower.
std::optional<Renderer> step_down_renderer(const RendererStart& start);

// Before the program starts again: takes the engine's variables that
// settle_renderer set for `start` out of the environment again, so that the
// next start finds it as the player gave it, and names `trial` (when given)
// as the renderer that start tries.
void take_back_renderer_variables(const RendererStart& start, std::optional<Renderer> trial = std::nullopt);

}  // namespace vtl
