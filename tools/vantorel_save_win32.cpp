// The save tool's entry on Windows: the arguments arrive as UTF-16 (a save
// folder's name need not fit the ANSI code page) and go on as UTF-8; standard
// input and output carry the save text's bytes unchanged (no CR LF, no end at
// Ctrl+Z).

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/utf16.h"

// The portable main of vantorel_save.cpp, renamed for Windows by the build.
int vtl_save_main(int argc, char** argv);

int wmain(int argc, wchar_t** argv) {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.push_back(vtl::narrow(argv[i]));
  }
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return vtl_save_main(argc, pointers.data());
}
