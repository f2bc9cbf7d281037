#pragma once
// What the page's bridge calls reach: the program's bridge object, behind
// the host's checks (our own script, the window's own origin, the page now in
// the window).

#include <functional>
#include <optional>
#include <string_view>

#include "json/json_value.h"

namespace vtl {

class PageBridge {
 public:
  // Runs the public operation `op` with the page's arguments (an array,
  // taken over). nullopt when `op` names no public operation. On one of the
  // host's bridge workers; never throws.
  virtual std::optional<json::Document> call(std::string_view op, json::Document args) = 0;
  // Hands over an operation that answers later (the saves, which go to the
  // disk together with those handed over while one is written) and returns at
  // once: `answer` gets its answer on another thread. False, with nothing
  // handed over and `args` untouched, when `op` is not such an operation.
  virtual bool submit(std::string_view op, json::Document& args, std::function<void(bool)> answer) = 0;
  // Whether `op` is window control, which the host serves in a lane of its
  // own so that it never waits behind the saves. Any thread.
  virtual bool is_window_control(std::string_view op) const = 0;

 protected:
  ~PageBridge() = default;
};

}  // namespace vtl
