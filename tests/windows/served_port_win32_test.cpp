// The remembered port's file on Windows: only a file on a disk holds a port;
// a folder in its place, or a name that is a device, counts as none.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "program/served_port.h"

namespace vtl {
namespace {

namespace fs = std::filesystem;

TEST(PortFile, OnlyAFileOnADiskHoldsAPort) {
  const fs::path dir =
      fs::temp_directory_path() / (L"vantorel-port-" + std::to_wstring(::GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir / L"folder" / L"server_port" / L"inside");
  const fs::path file = dir / L"profile" / L"server_port";
  ASSERT_TRUE(write_port_file(file, 8123));
  EXPECT_EQ(read_port_file(file), 8123);
  EXPECT_EQ(read_port_file(dir / L"folder" / L"server_port"), std::nullopt);
  EXPECT_EQ(read_port_file(L"NUL"), std::nullopt);
  fs::remove_all(dir);
}

// A pipe holds a reader until its other end writes: never read.
TEST(PortFile, APipeIsNeverWaitedOn) {
  const std::wstring name = L"\\\\.\\pipe\\vantorel-port-" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE server =
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto read = std::async(std::launch::async, [&] { return read_port_file(name); });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits on the pipe";
    DWORD written = 0;
    ::WriteFile(server, "8123", 4, &written, nullptr);  // lets it go
  }
  EXPECT_EQ(read.get(), std::nullopt);
  ::CloseHandle(server);
}

}  // namespace
}  // namespace vtl
