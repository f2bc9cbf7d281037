// Process to process, in one run: `vantorel-save format FILE` against the same
// job done with RapidJSON (rapidjson_format.cpp) on a 23 MB save record, each
// a fresh process, alternating, several rounds. Prints each program's best
// wall and CPU time and its peak resident memory, then the ratio of the times
// (goal: at least 1) and our peak memory over the size of the text (goal: at
// most 3).
//
// Usage: vtl_json_process_bench [rounds] [our program]
// (the second argument lets an older build of vantorel-save be measured).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/json_record.h"

namespace {

struct Outcome {
  bool ok = false;
  double wall = 0;     // seconds
  double cpu = 0;      // seconds, user + system
  double peak_mb = 0;  // resident, in MB
};

Outcome run(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return {};
  Outcome o;
  o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  o.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  o.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  return o;
}

struct Best {
  Outcome best;
  bool any = false;
  void add(const Outcome& o) {
    if (!o.ok) return;
    if (!any) {
      best = o;
      any = true;
      return;
    }
    best.wall = std::min(best.wall, o.wall);
    best.cpu = std::min(best.cpu, o.cpu);
    best.peak_mb = std::max(best.peak_mb, o.peak_mb);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string ours = argc > 2 ? argv[2] : VTL_SAVE_TOOL;
  const std::string theirs = VTL_RAPIDJSON_FORMAT;

  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("vtl_json_process_bench_" + std::to_string(getpid()) + ".json");
  // Made in a child of its own: a forked child's peak memory counts what its
  // parent held at the fork, so this process stays small.
  const pid_t maker = fork();
  if (maker < 0) return 1;
  if (maker == 0) {
    const std::string text = vtl::bench::record_text(vtl::bench::kRecordBytes);
    std::ofstream out(file, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    _exit(out ? 0 : 1);
  }
  int made = 0;
  if (waitpid(maker, &made, 0) != maker || !WIFEXITED(made) || WEXITSTATUS(made) != 0) return 1;
  const double text_mb = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  std::printf("record: %.1f MB of text; %d rounds; ours: %s\n", text_mb, rounds, ours.c_str());

  Best us;
  Best them;
  for (int i = 0; i < rounds; ++i) {
    const Outcome a = run({ours, "format", file.string()});
    const Outcome b = run({theirs, file.string()});
    if (!a.ok || !b.ok) std::printf("round %d: a program failed (ours %d, RapidJSON %d)\n", i, a.ok, b.ok);
    std::printf("round %d: ours %.0f ms (CPU %.0f ms, %.1f MB), RapidJSON %.0f ms (CPU %.0f ms, %.1f MB)\n",
                i, a.wall * 1e3, a.cpu * 1e3, a.peak_mb, b.wall * 1e3, b.cpu * 1e3, b.peak_mb);
    us.add(a);
    them.add(b);
  }
  std::filesystem::remove(file);
  if (!us.any || !them.any) return 1;
  std::printf(
      "best wall time, read + write: ours %.0f ms (%.1f MB/s), RapidJSON %.0f ms: ratio %.2f (goal >= 1)\n",
      us.best.wall * 1e3, text_mb / us.best.wall, them.best.wall * 1e3, them.best.wall / us.best.wall);
  std::printf("best CPU time, read + write: ours %.0f ms, RapidJSON %.0f ms: ratio %.2f\n", us.best.cpu * 1e3,
              them.best.cpu * 1e3, them.best.cpu / us.best.cpu);
  std::printf("peak memory: ours %.1f MB = %.2fx the text (goal <= 3), RapidJSON %.1f MB = %.2fx\n",
              us.best.peak_mb, us.best.peak_mb / text_mb, them.best.peak_mb, them.best.peak_mb / text_mb);
  return 0;
}
