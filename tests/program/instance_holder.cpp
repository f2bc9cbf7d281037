// A copy of the game as a later start meets it, for the one-copy tests:
// claims the profile folder named by its first argument and says "ready" on
// its standard output; with "silent" it then takes every later start's
// request and never answers (hung, as far as they can tell), otherwise it
// says yes to each. It runs until it is ended.

#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "program/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  vtl::SingleInstance owner(argv[1]);
  if (owner.role() != vtl::SingleInstance::Role::owner) return 1;
  const bool silent = argc > 2 && std::string(argv[2]) == "silent";
  std::promise<void> never;
  owner.on_raise([silent, wait = never.get_future().share()](const std::string&) {
    if (silent) wait.wait();
    return true;
  });
  std::puts("ready");
  std::fflush(stdout);
  for (;;) ::pause();
}
