// Prints the X server's own screen saver as the server tells it
// (XScreenSaverQueryInfo): "on", "off" or "disabled", and the server's idle
// time in milliseconds, e.g. "off 5210".
//
// Usage: saver_state   (DISPLAY names the display)

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  int event_base = 0;
  int error_base = 0;
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) return 1;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr || !XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) return 1;
  const char* state = info->state == ScreenSaverOn    ? "on"
                      : info->state == ScreenSaverOff ? "off"
                                                      : "disabled";
  std::printf("%s %lu\n", state, info->idle);
  XFree(info);
  XCloseDisplay(display);
  return 0;
}
