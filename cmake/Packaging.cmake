# The Windows package: a zip with Vantorel.exe, the WebView2 loader DLL (cross
# build), THIRD-PARTY-NOTICES.txt, README.txt telling where game.html goes and,
# when VTL_GAME_DIR names a game's folder, every file of that folder beside
# the program. Made by `cpack` in the build folder (`cpack -C Release` with
# Visual Studio), or the build's `package` target.

# Named as the Linux packages are (cmake/Game.cmake): the game's name in lower
# case with dashes, its version and the platform. The zip unpacks into a
# folder of the same name.
string(REGEX REPLACE "[\"\\]" "" vendor "${VTL_COMPANY_NAME}")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME "${VTL_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "${vendor}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_PACKAGE_FILE_NAME "${VTL_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x64")

if(NOT TARGET vantorel)
  # Without the WebView2 SDK there is no program to package: say so when a
  # package is asked for, instead of packing an empty zip.
  set(refusal ${CMAKE_CURRENT_BINARY_DIR}/packaging/no-package.cmake)
  file(WRITE ${refusal}
       "message(FATAL_ERROR \"No Windows package without Vantorel.exe, and Vantorel.exe needs the WebView2 SDK: "
       "configure again with VTL_WEBVIEW2_SDK naming the unpacked Microsoft.Web.WebView2 package "
       "(README.md, \\\"Cross build on Linux\\\").\")\n")
  set(CPACK_PRE_BUILD_SCRIPTS ${refusal})
  include(CPack)
  return()
endif()

# The game's own files, checked now rather than found wrong in the zip.
if(VTL_GAME_DIR)
  if(NOT IS_DIRECTORY "${VTL_GAME_DIR}" OR NOT EXISTS "${VTL_GAME_DIR}/game.html")
    message(FATAL_ERROR "VTL_GAME_DIR=${VTL_GAME_DIR} is no game's folder: it holds no game.html")
  endif()
  foreach(own Vantorel.exe WebView2Loader.dll THIRD-PARTY-NOTICES.txt README.txt)
    if(EXISTS "${VTL_GAME_DIR}/${own}")
      message(FATAL_ERROR "VTL_GAME_DIR=${VTL_GAME_DIR} holds ${own}, which the package brings itself: "
                          "rename or remove it there")
    endif()
  endforeach()
endif()

# The WebView2 SDK's licence, which its loader's notice repeats: taken from
# the SDK the build uses (unpacked by hand, or vcpkg's port), never copied here.
if(VTL_WEBVIEW2_SDK)
  set(webview2_licence ${VTL_WEBVIEW2_SDK}/LICENSE.txt)
else()
  set(webview2_licence ${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/share/webview2/copyright)
endif()
if(NOT EXISTS "${webview2_licence}")
  message(FATAL_ERROR "No Windows package without the WebView2 SDK's licence, which its notice must carry: "
                      "${webview2_licence} is missing")
endif()

# The texts, with Windows line ends for the player's editor.
set(texts ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(notice_parts ${PROJECT_SOURCE_DIR}/packaging/notices/intro.txt
                 ${PROJECT_SOURCE_DIR}/packaging/notices/webview2.txt ${webview2_licence})
if(MINGW)
  list(APPEND notice_parts ${PROJECT_SOURCE_DIR}/packaging/notices/mingw-w64.txt)
endif()
set(notices "")
foreach(part ${notice_parts})
  file(READ ${part} text)
  string(STRIP "${text}" text)
  if("${part}" STREQUAL "${webview2_licence}")
    string(APPEND notices "\n\n")  # the licence follows the loader's paragraph
  elseif(NOT notices STREQUAL "")
    string(APPEND notices "\n\n\n")
  endif()
  string(APPEND notices "${text}")
endforeach()
string(APPEND notices "\n")
file(CONFIGURE OUTPUT ${texts}/THIRD-PARTY-NOTICES.txt CONTENT "${notices}" @ONLY NEWLINE_STYLE CRLF)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${notice_parts}
                                                               ${PROJECT_SOURCE_DIR}/packaging/README.txt)
file(READ ${PROJECT_SOURCE_DIR}/packaging/README.txt readme)
file(CONFIGURE OUTPUT ${texts}/README.txt CONTENT "${readme}" @ONLY NEWLINE_STYLE CRLF)

install(TARGETS vantorel RUNTIME DESTINATION .)
get_property(loader_dll GLOBAL PROPERTY VTL_WEBVIEW2_LOADER_DLL)
if(loader_dll)
  install(FILES ${loader_dll} DESTINATION .)  # the cross build's loader, beside the program
endif()
install(FILES ${texts}/THIRD-PARTY-NOTICES.txt ${texts}/README.txt DESTINATION .)
if(VTL_GAME_DIR)
  install(DIRECTORY "${VTL_GAME_DIR}/" DESTINATION . PATTERN ".git" EXCLUDE PATTERN ".DS_Store" EXCLUDE)
endif()

include(CPack)
