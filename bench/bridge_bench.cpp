// Big records through the bridge, in the real engine under Xvfb with openbox:
// a page's save_game_data of a 10 MB and a 50 MB record and load of the same,
// timed in the page, against the engine's own floor measured in the same run
// by a bare web view in this process: posting the same JSON text through the
// engine's message channel (answered by a small script), and posting a small
// message answered by evaluating a script of the same size. Prints each time,
// the ratios (goal: at most 2), and the peak resident memory of a launcher
// started afresh during a 50 MB save over the record's text (goal: at most 4).
//
// Usage: vtl_bridge_bench [rounds]   (default 3)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace vtl;

constexpr std::size_t kSizes[] = {10u << 20, 50u << 20};

double best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// --- The floor: a bare web view and its message channel ------------------------

const char kFloorPage[] = R"html(<!doctype html><html><body><script>
"use strict";
let t0 = 0;
const post = (m) => window.webkit.messageHandlers.floor.postMessage(m);
window.__reply = (text) => { post("done " + (performance.now() - t0) + " " + text.length); };
// kind "post": the record's JSON text goes to the host, a small script comes
// back; kind "reply": a small message goes, a script as big as the text comes.
window.__run = (kind, n) => {
  const text = JSON.stringify([{blob: "x".repeat(n)}]);
  setTimeout(() => { t0 = performance.now(); post(kind === "post" ? text : "small"); }, 0);
};
post("ready");
</script></body></html>)html";

struct Floor {
  struct Step {
    bool post;
    std::size_t size;
  };
  std::vector<Step> steps;
  std::size_t next = 0;
  std::vector<double> post_ms[2];
  std::vector<double> reply_ms[2];
  WebKitWebView* view = nullptr;

  static int index(std::size_t size) { return size == kSizes[0] ? 0 : 1; }

  void run_next() {
    if (next == steps.size()) {
      gtk_main_quit();
      return;
    }
    const Step& s = steps[next];
    const std::string script =
        std::string("__run('") + (s.post ? "post" : "reply") + "', " + std::to_string(s.size) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    Floor& f = *static_cast<Floor*>(data);
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string_view message(text);
    if (message == "ready") {
      f.run_next();
    } else if (message.starts_with("done ")) {
      const Step& s = f.steps[f.next++];
      const double ms = std::atof(text + 5);
      (s.post ? f.post_ms : f.reply_ms)[index(s.size)].push_back(ms);
      f.run_next();
    } else {
      // The timed message: answer it as the host answers a call.
      const Step& s = f.steps[f.next];
      std::string script = "__reply(";
      if (s.post) {
        script += "\"true\"";
      } else {
        script += '"';
        script.append(s.size, 'x');
        script += '"';
      }
      script += ")";
      webkit_web_view_evaluate_javascript(f.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
    g_free(text);
  }
};

void measure_floor(const e2e::XSession& x, Floor& floor) {
  setenv("DISPLAY", x.display().c_str(), 1);
  gtk_init(nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(Floor::on_message), &floor);
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  floor.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor.view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(floor.view, kFloorPage, "http://127.0.0.1/");
  gtk_main();
  gtk_widget_destroy(window);
}

// --- The launcher ---------------------------------------------------------------

long status_kb(int pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string_view(field).size());
  }
  return -1;
}

// The highest private (anonymous) resident memory of `pid` seen while it
// lives, sampled every millisecond: what the process holds of its own, the
// shared libraries' and fonts' pages left out.
class AnonPeak {
 public:
  explicit AnonPeak(int pid)
      : sampler_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), status_kb(pid, "RssAnon:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  AnonPeak(const AnonPeak&) = delete;
  AnonPeak& operator=(const AnonPeak&) = delete;
  ~AnonPeak() { stop(); }
  long stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  e2e::XSession x(e2e::artifacts("bridge-bench"));

  Floor floor;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t size : kSizes) {
      floor.steps.push_back({true, size});
      floor.steps.push_back({false, size});
    }
  }
  measure_floor(x, floor);

  test::TempDir root;
  e2e::PageDriver driver;
  e2e::LauncherRun run(x, root.path(), driver.page());
  if (!driver.take_report("load", 60s)) {
    std::fprintf(stderr, "the launcher's page did not load\n");
    return 1;
  }
  const long empty_kb = status_kb(run.process().pid(), "VmRSS:");
  std::vector<double> save_ms[2];
  std::vector<double> load_ms[2];
  // Each size in rounds of its own, so that every save replaces a record of
  // its own size.
  for (int i = 0; i < 2; ++i) {
    for (int r = 0; r < rounds; ++r) {
      const std::size_t size = kSizes[i];
      const std::string saved = driver.eval(
          "const data = {blob: 'x'.repeat(" + std::to_string(size) +
              ")}; const t0 = performance.now(); const ok = await vantorel.api.save_game_data(data);"
              "return (performance.now() - t0) + ' ' + ok",
          300s);
      const std::string loaded = driver.eval(
          "const t0 = performance.now(); const r = await vantorel.api.load(); const ms = performance.now() - "
          "t0;"
          "return ms + ' ' + (r && r.blob ? r.blob.length : JSON.stringify(r).length)",
          300s);
      std::printf("round %d, %zu MB: save_game_data %s; load %s\n", r, size >> 20, saved.c_str(),
                  loaded.c_str());
      if (saved.rfind("ok:", 0) == 0) save_ms[i].push_back(std::atof(saved.c_str() + 3));
      if (loaded.rfind("ok:", 0) == 0) load_ms[i].push_back(std::atof(loaded.c_str() + 3));
    }
  }

  for (int i = 0; i < 2; ++i) {
    const double fs = best(floor.post_ms[i]);
    const double fl = best(floor.reply_ms[i]);
    const double s = best(save_ms[i]);
    const double l = best(load_ms[i]);
    std::printf("%zu MB: save_game_data %.0f ms, floor (post the text) %.0f ms: ratio %.2f (goal <= 2)\n",
                kSizes[i] >> 20, s, fs, fs > 0 ? s / fs : 0);
    std::printf("%zu MB: load %.0f ms, floor (evaluate a reply as big) %.0f ms: ratio %.2f (goal <= 2)\n",
                kSizes[i] >> 20, l, fl, fl > 0 ? l / fl : 0);
  }
  std::printf("launcher resident at rest with no record: %.0f MB\n", static_cast<double>(empty_kb) / 1024);
  // Memory, in a launcher of its own: started on a save folder that holds a
  // 50 MB record, so that the save replaces one of its size, as above.
  const std::size_t size = kSizes[1];
  test::TempDir fresh;
  {
    const std::string old = "{\"blob\": \"" + std::string(size, 'y') + "\"}";
    std::filesystem::create_directories(fresh.path() / "saves" / "Vantorel");  // LauncherRun's save folder
    std::ofstream(fresh.path() / "saves" / "Vantorel" / "GameData.json", std::ios::binary) << old;
  }
  e2e::PageDriver fresh_driver;
  e2e::LauncherRun fresh_run(x, fresh.path(), fresh_driver.page());
  if (!fresh_driver.take_report("load", 60s)) {
    std::fprintf(stderr, "the second launcher's page did not load\n");
    return 1;
  }
  const long at_rest_kb = status_kb(fresh_run.process().pid(), "VmHWM:");
  const long resident_kb = status_kb(fresh_run.process().pid(), "VmRSS:");
  const long anon_at_rest_kb = status_kb(fresh_run.process().pid(), "RssAnon:");
  AnonPeak anon(fresh_run.process().pid());
  const std::string saved =
      fresh_driver.eval("const data = {blob: 'x'.repeat(" + std::to_string(size) +
                            ")}; return String(await vantorel.api.save_game_data(data));",
                        300s);
  const long peak_kb = status_kb(fresh_run.process().pid(), "VmHWM:");
  const long anon_peak_kb = anon.stop();
  const double text_mb = static_cast<double>(size) / (1 << 20);
  std::printf(
      "launcher peak memory during a 50 MB save (%s): %.0f MB = %.2fx the record's text (goal <= 4); %.0f MB "
      "resident before it (%.0f MB at most, reading the record at start), so the save added %.0f MB = "
      "%.2fx\n",
      saved.c_str(), static_cast<double>(peak_kb) / 1024, static_cast<double>(peak_kb) / 1024 / text_mb,
      static_cast<double>(resident_kb) / 1024, static_cast<double>(at_rest_kb) / 1024,
      static_cast<double>(peak_kb - at_rest_kb) / 1024,
      static_cast<double>(peak_kb - at_rest_kb) / 1024 / text_mb);
  std::printf(
      "  of it private (anonymous) memory: %.0f MB at most during the save = %.2fx the record's text; %.0f "
      "MB "
      "before it\n",
      static_cast<double>(anon_peak_kb) / 1024, static_cast<double>(anon_peak_kb) / 1024 / text_mb,
      static_cast<double>(anon_at_rest_kb) / 1024);
  return 0;
}
