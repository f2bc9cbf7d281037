# Third-party packages, all from the system (Debian) or vcpkg on Windows.
find_package(Threads REQUIRED)

# Standalone asio: header only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vtl_asio INTERFACE)
target_include_directories(vtl_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vtl_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vtl_asio INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(vtl_asio INTERFACE ws2_32 mswsock)
endif()

if(VTL_BUILD_LAUNCHER AND NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
endif()

if(VTL_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING AND WIN32 AND EXISTS /usr/src/googletest/CMakeLists.txt)
    # No GoogleTest for the target system: build Debian's source package
    # (googletest) with the cross compiler.
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    vtl_whole_gtest_binaries()  # cmake/Windows.cmake
  endif()
endif()
if(VTL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
