#pragma once
// The large save record that the JSON benchmarks read and write: the counters
// and mirrors of a real save, and a page's own data of many small entries of
// mixed content (numbers whole and not, text with escapes and letters beyond
// ASCII, literals, nested arrays and objects). Standard JSON only, so that
// every library reads the same document, and the same text on every run.

#include <cstdint>
#include <iterator>
#include <string>

#include "json/json_value.h"
#include "json/json_writer.h"

namespace vtl::bench {

// Deterministic pseudo-random numbers (64-bit LCG).
struct Rng {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::uint64_t next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 17;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

inline std::string make_text(Rng& rng) {
  static const char* const kPieces[] = {"level", "Caf\xC3\xA9",  " \"quoted\" ",     "line\nbreak",
                                        "tab\t", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a/b",
                                        "\\",    "slot"};
  std::string s;
  const std::uint64_t n = 1 + rng.below(5);
  for (std::uint64_t i = 0; i < n; ++i) s += kPieces[rng.below(std::size(kPieces))];
  return s;
}

// One entry of the page's own data: a small object of mixed members.
inline json::Literal make_entry(Rng& rng, std::uint64_t id) {
  using json::Array;
  using json::Object;
  Array scores;
  for (std::uint64_t i = 0, n = rng.below(12); i < n; ++i) {
    scores.push_back(static_cast<std::int64_t>(rng.below(1'000'000)) - 1000);
  }
  Array ratios;
  for (std::uint64_t i = 0, n = rng.below(6); i < n; ++i) {
    ratios.push_back(static_cast<double>(rng.next() % 100000) / 1000.0 + 1e-9 * static_cast<double>(i));
  }
  std::string tag = "v";
  tag += std::to_string(rng.below(100));
  return Object{{"id", static_cast<std::int64_t>(id)},
                {"name", make_text(rng)},
                {"done", rng.below(2) == 0},
                {"hint", nullptr},
                {"scores", std::move(scores)},
                {"ratios", std::move(ratios)},
                {"pos", Object{{"x", static_cast<double>(rng.below(4096)) * 0.25},
                               {"y", static_cast<double>(rng.below(4096)) * -0.125},
                               {"layer", static_cast<std::int64_t>(rng.below(8))}}},
                {"tag", std::move(tag)}};
}

// The text of a save record of about `bytes` bytes in the save text form.
inline std::string record_text(std::size_t bytes) {
  using json::Array;
  using json::Object;
  Rng rng;
  Object levels;
  Array log;
  std::size_t id = 0;
  std::size_t size = 0;
  while (size < bytes) {
    json::Literal entry = make_entry(rng, id);
    size += json::to_text(json::Document(entry)).size() + 4;
    if (id % 3 == 0) {
      log.push_back(std::move(entry));
    } else {
      levels.push_back({"level_" + std::to_string(id), std::move(entry)});
    }
    ++id;
  }
  const json::Document record = Object{{"max", 12},
                                       {"vesk", 3},
                                       {"gameData", Object{{"vtl_prog_v2", "12"},
                                                           {"vtl_vesk_v1", "3"},
                                                           {"levels", std::move(levels)},
                                                           {"log", std::move(log)}}}};
  return json::to_text(record);
}

// The size of the record that the measurements were made with.
inline constexpr std::size_t kRecordBytes = 23u << 20;

}  // namespace vtl::bench
