// Writes a short tone in one audio format, for the tests that load a game's
// sounds: make_audio "<GStreamer encoder and muxer>" <file>, for instance
// make_audio "vorbisenc ! oggmux" a.ogg. GStreamer is the one the web engine
// plays with, loaded at run time, so that the tests need none of its
// development files. Exits 0 once the file is written, 2 without GStreamer,
// 1 when the pipeline fails (an encoder missing).

#include <dlfcn.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_audio \"<encoder ! muxer>\" <file>\n", stderr);
    return 2;
  }
  void* gst = dlopen("libgstreamer-1.0.so.0", RTLD_NOW);
  if (gst == nullptr) {
    std::fprintf(stderr, "make_audio: no GStreamer: %s\n", dlerror());
    return 2;
  }
  using Init = void (*)(int*, char***);
  using Parse = void* (*)(const char*, void**);
  using SetState = int (*)(void*, int);
  using GetBus = void* (*)(void*);
  using Pop = void* (*)(void*, unsigned long long, int);
  using Structure = const void* (*)(void*);
  const auto init = reinterpret_cast<Init>(dlsym(gst, "gst_init"));
  const auto parse = reinterpret_cast<Parse>(dlsym(gst, "gst_parse_launch"));
  const auto set_state = reinterpret_cast<SetState>(dlsym(gst, "gst_element_set_state"));
  const auto get_bus = reinterpret_cast<GetBus>(dlsym(gst, "gst_element_get_bus"));
  const auto pop = reinterpret_cast<Pop>(dlsym(gst, "gst_bus_timed_pop_filtered"));
  const auto structure = reinterpret_cast<Structure>(dlsym(gst, "gst_message_get_structure"));
  if (!init || !parse || !set_state || !get_bus || !pop || !structure) return 2;

  constexpr int kNull = 1, kPlaying = 4;          // GstState
  constexpr int kEos = 1 << 0, kError = 1 << 1;   // GstMessageType
  constexpr unsigned long long kForever = ~0ull;  // GST_CLOCK_TIME_NONE
  init(nullptr, nullptr);
  const std::string description = "audiotestsrc num-buffers=20 ! audioconvert ! audioresample ! " +
                                  std::string(argv[1]) + " ! filesink location=\"" + argv[2] + "\"";
  void* error = nullptr;
  void* pipeline = parse(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "make_audio: cannot make %s\n", description.c_str());
    return 1;
  }
  set_state(pipeline, kPlaying);
  void* message = pop(get_bus(pipeline), kForever, kEos | kError);
  // An end of stream carries no structure; an error does.
  const bool failed = message == nullptr || structure(message) != nullptr;
  set_state(pipeline, kNull);
  if (failed) std::fprintf(stderr, "make_audio: %s failed\n", description.c_str());
  return failed ? 1 : 0;
}
