# The Windows package: a zip with the game's program (<Name>.exe), its save
# tool (<name>-save.exe), the WebView2 loader DLL (cross build),
# THIRD-PARTY-NOTICES.txt, a README.txt for the player and, when VTL_GAME_DIR
# names a game's folder, every file of that folder beside the program. Made by
# `cpack` in the build folder (`cpack -C Release` with Visual Studio), or the
# build's `package` target.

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

set(texts ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(program_file "${VTL_PROGRAM_NAME}.exe")
set(save_tool_file "${VTL_PACKAGE_NAME}-save.exe")

# The notices of what the cross build's programs carry, from their linker maps
# (cmake/Notices.cmake); made with every build, so that the tests can read
# them without the SDK.
if(MINGW)
  set(maps "")
  set(linked_programs "")
  foreach(program vantorel vantorel-save)
    if(TARGET ${program})
      set(map ${CMAKE_CURRENT_BINARY_DIR}/${program}.map)
      target_link_options(${program} PRIVATE "LINKER:-Map=${map}")
      list(APPEND maps ${map})
      list(APPEND linked_programs ${program})
    endif()
  endforeach()
  list(JOIN maps "|" maps)
  set(notice_arguments "-DMAPS=${maps}")
  if(TARGET vantorel)
    if(NOT EXISTS "${VTL_WEBVIEW2_SDK}/LICENSE.txt")
      message(FATAL_ERROR "VTL_WEBVIEW2_SDK=${VTL_WEBVIEW2_SDK} holds no LICENSE.txt, the licence that the "
                          "WebView2 loader's notice must carry: unzip the whole .nupkg there")
    endif()
    list(APPEND notice_arguments "-DWEBVIEW2_LICENCE=${VTL_WEBVIEW2_SDK}/LICENSE.txt")
  endif()
  file(GLOB notice_parts ${PROJECT_SOURCE_DIR}/packaging/notices/*.txt)
  add_custom_command(OUTPUT ${texts}/THIRD-PARTY-NOTICES.txt
                     COMMAND ${CMAKE_COMMAND} -DOUTPUT=${texts}/THIRD-PARTY-NOTICES.txt
                             -DPARTS=${PROJECT_SOURCE_DIR}/packaging/notices ${notice_arguments}
                             -P ${PROJECT_SOURCE_DIR}/cmake/Notices.cmake
                     DEPENDS ${linked_programs} ${PROJECT_SOURCE_DIR}/cmake/Notices.cmake ${notice_parts}
                     COMMENT "Notices of what the programs carry" VERBATIM)
  add_custom_target(vtl_notices ALL DEPENDS ${texts}/THIRD-PARTY-NOTICES.txt)
  if(VTL_BUILD_TESTS)
    # Every program here links printf's and strtod's number conversions
    # (gdtoa) and the threads (winpthreads): their notices must be there.
    add_test(NAME windows_notices
             COMMAND sh -c "grep -q 'David M. Gay' \"$1\" && grep -q 'winpthreads' \"$1\"" notices
                     ${texts}/THIRD-PARTY-NOTICES.txt)
    set_tests_properties(windows_notices PROPERTIES LABELS "windows;unit")
  endif()
endif()

if(NOT TARGET vantorel)
  # Without the WebView2 SDK there is no program to package: say so when a
  # package is asked for, instead of packing an empty zip.
  set(refusal ${CMAKE_CURRENT_BINARY_DIR}/packaging/no-package.cmake)
  file(WRITE ${refusal}
       "message(FATAL_ERROR \"No Windows package without the game's program, which needs the WebView2 SDK: "
       "configure again with VTL_WEBVIEW2_SDK naming the unpacked Microsoft.Web.WebView2 package "
       "(docs/windows.md, \\\"Cross build on Linux\\\").\")\n")
  set(CPACK_PRE_BUILD_SCRIPTS ${refusal})
  include(CPack)
  return()
endif()

# The game's own files, checked now rather than found wrong in the zip.
if(VTL_GAME_DIR)
  if(NOT IS_DIRECTORY "${VTL_GAME_DIR}" OR NOT EXISTS "${VTL_GAME_DIR}/game.html")
    message(FATAL_ERROR "VTL_GAME_DIR=${VTL_GAME_DIR} is no game's folder: it holds no game.html")
  endif()
  foreach(own "${program_file}" "${save_tool_file}" WebView2Loader.dll THIRD-PARTY-NOTICES.txt README.txt)
    if(EXISTS "${VTL_GAME_DIR}/${own}")
      message(FATAL_ERROR "VTL_GAME_DIR=${VTL_GAME_DIR} holds ${own}, which the package brings itself: "
                          "rename or remove it there")
    endif()
  endforeach()
endif()

# MSVC's build, whose runtime asks for no notice, carries the WebView2 SDK's
# loader: its notice, with the licence of vcpkg's port.
if(NOT MINGW)
  set(webview2_licence ${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/share/webview2/copyright)
  if(NOT EXISTS "${webview2_licence}")
    message(FATAL_ERROR "No Windows package without the WebView2 SDK's licence, which its notice must carry: "
                        "${webview2_licence} is missing")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DOUTPUT=${texts}/THIRD-PARTY-NOTICES.txt
                          -DPARTS=${PROJECT_SOURCE_DIR}/packaging/notices -DWEBVIEW2_LICENCE=${webview2_licence}
                          -P ${PROJECT_SOURCE_DIR}/cmake/Notices.cmake)
endif()

# Signing: a command of the developer's own, run on each of the programs
# before the zip is packed, and on the installer and its uninstaller
# (cmake/Sign.cmake says how it is called).
set(VTL_SIGN_COMMAND "" CACHE STRING
    "A command that signs a Windows program: @in@ names the program, @out@ the signed file where the command writes one (osslsigncode); empty: not signed")
# The installer: beside the zip when NSIS' makensis is there.
set(VTL_WEBVIEW2_INSTALLER "" CACHE FILEPATH
    "The WebView2 Runtime's installer (the Evergreen bootstrapper or standalone installer) that the game's installer runs where the runtime is missing; empty: it offers the download page")
if(VTL_WEBVIEW2_INSTALLER AND NOT EXISTS "${VTL_WEBVIEW2_INSTALLER}")
  message(FATAL_ERROR "VTL_WEBVIEW2_INSTALLER=${VTL_WEBVIEW2_INSTALLER}: no such file")
endif()
find_program(VTL_MAKENSIS makensis)
set(CPACK_PRE_BUILD_SCRIPTS "")
if(VTL_SIGN_COMMAND)
  set(sign_script ${texts}/sign.cmake)
  file(WRITE ${sign_script} "set(SIGN_COMMAND [==[${VTL_SIGN_COMMAND}]==])\ninclude(\"${PROJECT_SOURCE_DIR}/cmake/Sign.cmake\")\n")
  set(sign_programs ${texts}/sign-programs.cmake)
  file(WRITE ${sign_programs} "\
foreach(program [==[${program_file}]==] [==[${save_tool_file}]==])
  file(GLOB_RECURSE found \"\${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*\${program}\")
  foreach(file IN LISTS found)
    execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DFILE=\${file}\" -P \"${sign_script}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"\${file} was not signed\")
    endif()
  endforeach()
endforeach()
")
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${sign_programs})
  set(CPACK_VTL_SIGN_SCRIPT ${sign_script})
endif()
vtl_program_icon(CPACK_VTL_ICON)
set(CPACK_VTL_MAKENSIS "${VTL_MAKENSIS}")
set(CPACK_VTL_CMAKE "${CMAKE_COMMAND}")
set(CPACK_VTL_INSTALLER_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi.in)
set(CPACK_VTL_WEBVIEW2_INSTALLER "${VTL_WEBVIEW2_INSTALLER}")
set(CPACK_VTL_PRODUCT_NAME "${VTL_PRODUCT_NAME}")
set(CPACK_VTL_PROGRAM_FILE "${program_file}")
set(CPACK_VTL_APP_ID "${VTL_APP_ID}")
set(CPACK_VTL_COMPANY_NAME "${VTL_COMPANY_NAME}")
set(CPACK_VTL_COPYRIGHT "${VTL_COPYRIGHT}")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/Installer.cmake)

# The player's README.txt, with Windows line ends for the player's editor.
set(VTL_PROGRAM_FILE "${program_file}")
set(VTL_SAVE_TOOL_FILE "${save_tool_file}")
file(READ ${PROJECT_SOURCE_DIR}/packaging/README.txt readme)
file(CONFIGURE OUTPUT ${texts}/README.txt CONTENT "${readme}" @ONLY NEWLINE_STYLE CRLF)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/README.txt)

install(TARGETS vantorel vantorel-save RUNTIME DESTINATION .)
get_property(loader_dll GLOBAL PROPERTY VTL_WEBVIEW2_LOADER_DLL)
if(loader_dll)
  install(FILES ${loader_dll} DESTINATION .)  # the cross build's loader, beside the program
endif()
install(FILES ${texts}/THIRD-PARTY-NOTICES.txt ${texts}/README.txt DESTINATION .)
if(VTL_GAME_DIR)
  vtl_game_files(game_excludes game_dir)  # cmake/Game.cmake: the game alone, no dot-files
  install(DIRECTORY "${game_dir}/" DESTINATION . ${game_excludes})
endif()

include(CPack)
