# Windows builds: native with MSVC and vcpkg, or cross with MinGW-w64 and run
# under Wine on Linux. Included before the dependencies are looked up.

# The WebView2 engine needs the WebView2 SDK: vcpkg's webview2 port in the
# native build; in the cross build the Microsoft.Web.WebView2 NuGet package,
# downloaded and unzipped by hand, named by VTL_WEBVIEW2_SDK (a cache variable
# or the environment's). Without it the cross build makes and tests the
# launcher's window with a stand-in engine, and Vantorel.exe is not built.
if(MSVC)
  option(VTL_WEBVIEW2 "Build Vantorel.exe with the WebView2 engine (needs the WebView2 SDK)" ON)
else()
  set(VTL_WEBVIEW2_SDK "$ENV{VTL_WEBVIEW2_SDK}" CACHE PATH
      "The unpacked Microsoft.Web.WebView2 package (holding build/native/include and build/native/x64)")
  # The player's package (the mingw-release preset) is nothing without the
  # program: it asks for the engine.
  option(VTL_REQUIRE_WEBVIEW2 "Fail the configure step when the WebView2 SDK is not there" OFF)
  if(VTL_WEBVIEW2_SDK)
    # The headers, the loader DLL that ships beside the program, and its
    # import library, which the tests that call the loader link.
    foreach(file build/native/include/WebView2.h build/native/x64/WebView2Loader.dll
                 build/native/x64/WebView2Loader.dll.lib)
      if(NOT EXISTS ${VTL_WEBVIEW2_SDK}/${file})
        message(FATAL_ERROR "VTL_WEBVIEW2_SDK=${VTL_WEBVIEW2_SDK} is no whole unpacked Microsoft.Web.WebView2 "
                            "package: ${file} is missing. Unzip the whole .nupkg into that folder.")
      endif()
    endforeach()
    # The SDK's version, from the runtime version its headers target
    # (120.0.2210.55 is SDK 1.0.2210.55). The program is written for 1.0.2210.55
    # and takes any later SDK; an older one lacks interfaces it uses.
    set(options_header ${VTL_WEBVIEW2_SDK}/build/native/include/WebView2EnvironmentOptions.h)
    set(sdk_version "")
    if(EXISTS ${options_header})
      file(STRINGS ${options_header} target_line REGEX "define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
      if(target_line MATCHES "L\"[0-9]+\\.[0-9]+\\.([0-9]+\\.[0-9]+)\"")
        set(sdk_version 1.0.${CMAKE_MATCH_1})
      endif()
    endif()
    if(sdk_version STREQUAL "")
      message(WARNING "VTL_WEBVIEW2_SDK=${VTL_WEBVIEW2_SDK}: no SDK version found in ${options_header}; "
                      "the program needs 1.0.2210.55 or later")
    elseif(sdk_version VERSION_LESS 1.0.2210.55)
      message(FATAL_ERROR "VTL_WEBVIEW2_SDK=${VTL_WEBVIEW2_SDK} holds the WebView2 SDK ${sdk_version}; the "
                          "program needs 1.0.2210.55 or later: unzip a later Microsoft.Web.WebView2 package.")
    endif()
    set(VTL_WEBVIEW2 ON)
    message(STATUS "WebView2 engine: built against the SDK ${sdk_version} in ${VTL_WEBVIEW2_SDK}")
  elseif(VTL_REQUIRE_WEBVIEW2)
    message(FATAL_ERROR "The Windows package needs Vantorel.exe, and Vantorel.exe needs the WebView2 SDK: unzip "
                        "the Microsoft.Web.WebView2 package from nuget.org into a folder outside the repository "
                        "and name it in VTL_WEBVIEW2_SDK (docs/windows.md, \"Cross build on Linux\").")
  else()
    set(VTL_WEBVIEW2 OFF)
    message(STATUS "WebView2 engine left out, and with it Vantorel.exe: VTL_WEBVIEW2_SDK names no WebView2 "
                   "SDK (the unpacked Microsoft.Web.WebView2 package)")
  endif()
endif()

enable_language(RC)  # icon, version information and manifest

# The program's .ico: the launcher's own, or the one that
# vtl_write_resource_script makes from VTL_ICON.
function(vtl_program_icon out)
  if(VTL_ICON STREQUAL "${PROJECT_SOURCE_DIR}/packaging/linux/vantorel.png")
    set(${out} ${PROJECT_SOURCE_DIR}/program/res/vantorel.ico PARENT_SCOPE)
  else()
    set(${out} ${PROJECT_BINARY_DIR}/program/program.ico PARENT_SCOPE)
  endif()
endfunction()

# Writes the program's resource script to `rc`: the game's icon, its version
# information (name, maker, copyright and version from cmake/Game.cmake) and
# the manifest. Called once the whole project has been read
# (program/CMakeLists.txt defers it).
function(vtl_write_resource_script rc)
  # A quote inside a resource script's string is written twice.
  string(REPLACE "\"" "\"\"" VTL_RC_PRODUCT_NAME "${VTL_PRODUCT_NAME}")
  string(REPLACE "\"" "\"\"" VTL_RC_PROGRAM_FILE "${VTL_PROGRAM_NAME}.exe")
  string(REPLACE "\"" "\"\"" VTL_RC_APP_ID "${VTL_APP_ID}")
  string(REPLACE "\"" "\"\"" VTL_RC_COMPANY_NAME "${VTL_COMPANY_NAME}")
  string(REPLACE "\"" "\"\"" VTL_RC_COPYRIGHT "${VTL_COPYRIGHT}")
  set(VTL_RC_VERSION ${PROJECT_VERSION})
  set(numbers "")
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(value "${PROJECT_VERSION_${part}}")
    if(value STREQUAL "")
      set(value 0)
    endif()
    list(APPEND numbers ${value})
  endforeach()
  list(JOIN numbers ", " VTL_RC_VERSION_NUMBERS)
  list(JOIN numbers "." VTL_RC_VERSION_DOTTED)
  set(res ${PROJECT_SOURCE_DIR}/program/res)
  get_filename_component(out ${rc} DIRECTORY)

  # The manifest's identity is the game's: its id and version. XML wants &,
  # < and > written as entities.
  set(VTL_RC_DESCRIPTION "${VTL_PRODUCT_NAME}")
  foreach(pair "&;&amp;" "<;&lt;" ">;&gt;")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REPLACE "${from}" "${to}" VTL_RC_DESCRIPTION "${VTL_RC_DESCRIPTION}")
  endforeach()
  set(VTL_RC_MANIFEST ${out}/program.manifest)
  configure_file(${res}/vantorel.manifest ${VTL_RC_MANIFEST} @ONLY)

  # The icon: the launcher's own, or one made from VTL_ICON's PNG at every
  # size that Windows shows (the taskbar, Explorer's views, the Start menu at
  # each display scaling), 256 kept as PNG, the smaller ones as bitmaps.
  vtl_program_icon(VTL_RC_ICON)
  if(NOT VTL_RC_ICON STREQUAL "${res}/vantorel.ico")
    find_program(VTL_ICOTOOL icotool)
    if(NOT VTL_ICOTOOL OR NOT VTL_CONVERT)
      message(FATAL_ERROR "VTL_ICON=${VTL_ICON}: making the program's .ico from it needs icotool (Debian's "
                          "icoutils) and ImageMagick's convert (imagemagick): scripts/deps.sh package")
    endif()
    set(sizes 16 20 24 32 40 48 64 256)
    execute_process(COMMAND ${CMAKE_COMMAND} -DICON=${VTL_ICON} -DSOURCE_SIZE=${VTL_ICON_WIDTH} "-DSIZES=${sizes}"
                            -DOUTPUT=${out}/icon-sizes -DCONVERT=${VTL_CONVERT}
                            -P ${PROJECT_SOURCE_DIR}/cmake/Icons.cmake RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "VTL_ICON=${VTL_ICON}: the program's icon was not made")
    endif()
    list(REMOVE_ITEM sizes 256)
    list(TRANSFORM sizes PREPEND ${out}/icon-sizes/)
    list(TRANSFORM sizes APPEND .png)
    execute_process(COMMAND ${VTL_ICOTOOL} -c -o ${VTL_RC_ICON} ${sizes} --raw=${out}/icon-sizes/256.png
                    RESULT_VARIABLE failed ERROR_VARIABLE why)
    if(failed)
      message(FATAL_ERROR "VTL_ICON=${VTL_ICON}: no .ico made of it: ${why}")
    endif()
  endif()
  configure_file(${res}/vantorel.rc.in ${rc} @ONLY)
endfunction()

# Release builds of the programs carry no symbols (MSVC keeps them apart in
# its .pdb files anyway).
if(MINGW)
  add_link_options($<$<CONFIG:Release,MinSizeRel>:-s>)
endif()

# Unicode Win32 API (the W functions) everywhere; no min/max macros.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# GCC 12 warns falsely about std::string's operator+ with a literal at -O2
# (GCC bug 105329); the MinGW-w64 build of Debian 12 is GCC 12.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()

if(CMAKE_CROSSCOMPILING)
  # Standalone asio is header only and the same for every target, but adding
  # the build machine's /usr/include to the search path would put glibc's
  # headers before MinGW's: give the compiler a folder holding asio alone.
  find_path(VTL_HOST_ASIO_DIR asio.hpp PATHS /usr/include /usr/local/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(VTL_HOST_ASIO_DIR AND NOT ASIO_INCLUDE_DIR)
    set(asio_dir ${CMAKE_BINARY_DIR}/asio-include)
    file(MAKE_DIRECTORY ${asio_dir})
    file(CREATE_LINK ${VTL_HOST_ASIO_DIR}/asio ${asio_dir}/asio SYMBOLIC)
    file(CREATE_LINK ${VTL_HOST_ASIO_DIR}/asio.hpp ${asio_dir}/asio.hpp SYMBOLIC)
    set(ASIO_INCLUDE_DIR ${asio_dir} CACHE PATH "Standalone asio headers")
  endif()

  # Built programs run under Wine: quietly, in a Wine prefix of their own
  # inside the build folder (scripts/test.sh creates it before the tests).
  if(VTL_WINE)
    set(VTL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${VTL_WINEPREFIX} ${VTL_WINE})
  endif()
endif()

# Every process under Wine pays for Wine's start, and listing the cases of a
# GoogleTest binary at build time would need Wine in the build: the cross build
# runs each GoogleTest binary as one CTest test, with the properties given.
macro(vtl_whole_gtest_binaries)
  function(gtest_discover_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
                          "WORKING_DIRECTORY;TEST_PREFIX;TEST_SUFFIX;TEST_LIST;DISCOVERY_TIMEOUT;DISCOVERY_MODE;XML_OUTPUT_DIR;TEST_FILTER"
                          "EXTRA_ARGS;PROPERTIES")
    add_test(NAME ${target} COMMAND ${target} ${arg_EXTRA_ARGS})
    # Pairs of name and value; a value may be a list (LABELS "a;b").
    list(LENGTH arg_PROPERTIES count)
    set(i 0)
    while(i LESS count)
      math(EXPR next "${i} + 1")
      list(GET arg_PROPERTIES ${i} name)
      list(GET arg_PROPERTIES ${next} value)
      set_property(TEST ${target} PROPERTY ${name} ${value})
      math(EXPR i "${i} + 2")
    endwhile()
  endfunction()
endmacro()
