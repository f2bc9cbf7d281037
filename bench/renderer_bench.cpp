// What each of the Linux engine's renderers costs, from outside: the real
// launcher in a real window under Xvfb with openbox (the e2e harness), forced
// onto one renderer at a time through the engine's own variables, as a player
// would. For each run it prints the time from exec to the page's load event
// and to its first animation frame, and the frames per second of a WebGL
// scene on a 1280 x 800 canvas (this machine's software GL); then, per
// renderer, the medians (start-up over the warm rounds, from the second on)
// and the ratios to the default. Renderers alternate
// from run to run, so that a busy moment of the machine falls on all of them.
//
// Usage: vtl_renderer_bench [rounds] [seconds of WebGL per run]   (default 3, 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace vtl;
using namespace vtl::bench;

struct Renderer {
  const char* name;
  std::vector<std::string> wrapper;  // the engine's variables, as a player sets them
};

// A scene that keeps the GPU path busy: a full-canvas fragment shader and a
// few thousand moving triangles, redrawn every frame; returns the frames per
// second over `seconds`.
std::string webgl_scene(int seconds) {
  return R"js(
    const canvas = document.createElement('canvas');
    canvas.width = 1280; canvas.height = 800;
    canvas.style = 'position:fixed;left:0;top:0;width:1280px;height:800px';
    document.body.appendChild(canvas);
    const gl = canvas.getContext('webgl');
    if (!gl) return 'no-webgl';
    const shader = (type, text) => { const s = gl.createShader(type); gl.shaderSource(s, text); gl.compileShader(s); return s; };
    const program = gl.createProgram();
    gl.attachShader(program, shader(gl.VERTEX_SHADER,
      'attribute vec2 p; uniform float t; varying vec2 v;' +
      'void main() { v = p; gl_Position = vec4(p.x + 0.1 * sin(t + p.y * 9.0), p.y, 0.0, 1.0); }'));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER,
      'precision mediump float; uniform float t; varying vec2 v;' +
      'void main() { gl_FragColor = vec4(0.5 + 0.5 * sin(v.x * 6.0 + t), 0.4, 0.5 + 0.5 * cos(v.y * 5.0 - t), 1.0); }'));
    gl.linkProgram(program);
    gl.useProgram(program);
    const points = [-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1];
    for (let i = 0; i < 3000; i++) {
      const x = Math.random() * 2 - 1, y = Math.random() * 2 - 1;
      points.push(x, y, x + 0.05, y, x, y + 0.05);
    }
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(points), gl.STATIC_DRAW);
    const where = gl.getAttribLocation(program, 'p');
    gl.enableVertexAttribArray(where);
    gl.vertexAttribPointer(where, 2, gl.FLOAT, false, 0, 0);
    const time = gl.getUniformLocation(program, 't');
    let frames = 0;
    const began = performance.now();
    await new Promise((done) => {
      const frame = (now) => {
        gl.uniform1f(time, now / 1000);
        gl.drawArrays(gl.TRIANGLES, 0, points.length / 2);
        ++frames;
        if (now - began < )js" +
         std::to_string(seconds * 1000) + R"js() requestAnimationFrame(frame); else done();
      };
      requestAnimationFrame(frame);
    });
    return (frames * 1000 / (performance.now() - began)).toFixed(1);
  )js";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::vector<Renderer> renderers = {
      {"dmabuf", {}},
      {"shared-memory", {"/usr/bin/env", "WEBKIT_DISABLE_DMABUF_RENDERER=1"}},
      {"no-compositing", {"/usr/bin/env", "WEBKIT_DISABLE_COMPOSITING_MODE=1"}},
      // Not one of the launcher's: the DMA-BUF renderer held to shared-memory
      // buffers, for comparison (what the default does anyway on a machine
      // without a GPU render node, such as Xvfb).
      {"dmabuf-shm", {"/usr/bin/env", "WEBKIT_DMABUF_RENDERER_FORCE_SHM=1"}},
  };
  e2e::XSession x(e2e::artifacts("renderer-bench"));
  e2e::PageDriver driver;
  const std::string page = driver.page(R"js(
    window.addEventListener('load', () => {
      const load = performance.timeOrigin + performance.now();
      requestAnimationFrame(() => {
        report('timing', load.toFixed(1) + ' ' + (performance.timeOrigin + performance.now()).toFixed(1));
      });
    });)js");

  std::map<std::string, test::TempDir> roots;
  for (const Renderer& r : renderers) roots[r.name];
  std::map<std::string, std::vector<double>> loads, frames, fps;
  std::printf("%-15s %5s %10s %12s %8s   (ms from exec; WebGL 1280x800)\n", "renderer", "round", "load",
              "first frame", "fps");
  for (int round = 1; round <= rounds; ++round) {
    for (const Renderer& r : renderers) {
      // A profile of its own per renderer: cold in the first round, warm
      // from then on, as for a player.
      const double exec = epoch_ms();
      e2e::LauncherRun run(x, roots.at(r.name).path(), page, r.wrapper);
      const auto timing = driver.take_report("timing", 60s);
      double load = 0, frame = 0;
      if (!timing || std::sscanf(timing->c_str(), "%lf %lf", &load, &frame) != 2) {
        std::fprintf(stderr, "%s: the page did not report its first frame\n", r.name);
        return 1;
      }
      const std::string result =
          driver.eval("return " + std::string("await (async () => {") + webgl_scene(seconds) + "})()",
                      std::chrono::seconds(seconds + 30));
      const double rate = result.rfind("ok:", 0) == 0 ? std::atof(result.c_str() + 3) : 0;
      if (round > 1 || rounds == 1) {
        loads[r.name].push_back(load - exec);
        frames[r.name].push_back(frame - exec);
      }
      fps[r.name].push_back(rate);
      std::printf("%-15s %5d %10.1f %12.1f %8.1f%s\n", r.name, round, load - exec, frame - exec, rate,
                  rate > 0 ? "" : ("   (" + result + ")").c_str());
      std::fflush(stdout);
      driver.eval("return await vantorel.api.exit()", 10s);
      run.process().wait(20s);
      while (driver.take_report("start", 0s) || driver.take_report("load", 0s)) {
      }
    }
  }
  std::printf("\nmedians (start-up: warm rounds)   load  first frame      fps   fps / dmabuf's\n");
  const double base = median(fps["dmabuf"]);
  for (const Renderer& r : renderers) {
    const double rate = median(fps[r.name]);
    std::printf("%-15s %13.1f %12.1f %8.1f %10.2f\n", r.name, median(loads[r.name]), median(frames[r.name]),
                rate, base > 0 ? rate / base : 0.0);
  }
  return 0;
}
