# The Linux packages of the game (cmake/Game.cmake names it), made by cpack in
# the build folder, or by scripts/package.sh:
#   <name>-<version>-linux-x86_64.tar.gz  a folder to unpack anywhere: the
#       program, the save tool, the game's files, an icon, a menu entry, a
#       script that lists the game in the desktop's menu and a README for the
#       player naming the packages the program needs;
#   <name>_<version>_<arch>.deb  the program and the game's files in
#       /usr/lib/<name>, /usr/bin/<name> and <name>-save, the menu entry
#       /usr/share/applications/<app id>.desktop, the icon in the hicolor
#       theme, the copyright and changelog that Debian's tools look for, and
#       Depends on the runtime.
# Two install components, one per layout: "portable" for the archive,
# "system" for the .deb. The programs are installed as targets, so that
# CPACK_STRIP_FILES strips them.

set(pkg ${VTL_PACKAGE_NAME})
set(gen ${PROJECT_BINARY_DIR}/packaging)
set(VTL_SYSTEM_DIR lib/${pkg})  # under /usr

install(TARGETS vantorel vantorel-save RUNTIME DESTINATION . COMPONENT portable)
install(TARGETS vantorel RUNTIME DESTINATION ${VTL_SYSTEM_DIR} COMPONENT system)
install(TARGETS vantorel-save RUNTIME DESTINATION bin COMPONENT system)

# The game's files, beside the program: it serves the folder it lies in.
# Readable by all, whatever modes they had where the developer keeps them;
# neither dot-files nor what the game's .vantorelignore names.
if(VTL_GAME_DIR)
  vtl_game_files(game_excludes game_dir)  # cmake/Game.cmake: the game alone, no dot-files
  foreach(component portable system)
    if(component STREQUAL portable)
      set(destination .)
    else()
      set(destination ${VTL_SYSTEM_DIR})
    endif()
    install(DIRECTORY "${game_dir}/" DESTINATION ${destination} COMPONENT ${component}
            FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
            DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE
            ${game_excludes})
  endforeach()
endif()

# Menu entries. The archive's starts the program beside it where a file
# manager launches it (%k: where the entry lies); its install-menu-entry.sh
# writes one with the folder's absolute paths, beside the program and in the
# player's menu, for launchers that give no %k (gio launch) and for the menu.
# The package's starts /usr/bin/<name>.
set(VTL_DESKTOP_ICON ${VTL_APP_ID})
set(VTL_DESKTOP_EXEC "sh -c \"exec \\\\\"\\\\$(dirname \\\\\"\\\\$0\\\\\")/${pkg}\\\\\"\" %k")
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/game.desktop.in ${gen}/portable/${pkg}.desktop @ONLY)
set(VTL_DESKTOP_EXEC ${pkg})
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/game.desktop.in ${gen}/system/${VTL_APP_ID}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/README.txt.in ${gen}/README.txt @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/install-menu-entry.sh.in ${gen}/install-menu-entry.sh @ONLY)
file(CREATE_LINK ../${VTL_SYSTEM_DIR}/${pkg} ${gen}/system/${pkg} SYMBOLIC)

install(FILES ${gen}/README.txt DESTINATION . COMPONENT portable)
install(PROGRAMS ${gen}/portable/${pkg}.desktop ${gen}/install-menu-entry.sh DESTINATION . COMPONENT portable)
install(FILES ${VTL_ICON} DESTINATION . RENAME ${pkg}.png COMPONENT portable)
install(FILES ${gen}/system/${pkg} DESTINATION bin COMPONENT system)
# Debian keeps games' programs in /usr/games, where its tools (lintian) look for
# them in a package of the games section: the same link there.
file(MAKE_DIRECTORY ${gen}/system/games)
file(CREATE_LINK ../lib/${pkg}/${pkg} ${gen}/system/games/${pkg} SYMBOLIC)
install(FILES ${gen}/system/games/${pkg} DESTINATION games COMPONENT system)
install(FILES ${gen}/system/${VTL_APP_ID}.desktop DESTINATION share/applications COMPONENT system)
install(FILES ${VTL_ICON} DESTINATION share/icons/hicolor/256x256/apps RENAME ${VTL_APP_ID}.png COMPONENT system)

# What Debian asks of every package in /usr/share/doc/<name>: the copyright
# (the game's line, then the notices of what the program carries) and a
# changelog, compressed and the same for the same sources (gzip -n, the date
# from SOURCE_DATE_EPOCH when set).
file(STRINGS ${ASIO_INCLUDE_DIR}/asio.hpp VTL_ASIO_COPYRIGHT REGEX "Copyright \\(c\\)" LIMIT_COUNT 1)
string(REGEX REPLACE "^[/ ]+" "" VTL_ASIO_COPYRIGHT "${VTL_ASIO_COPYRIGHT}")
file(READ ${PROJECT_SOURCE_DIR}/packaging/notices/linux.txt linux_notices)
string(CONFIGURE "${linux_notices}" linux_notices @ONLY)
file(WRITE ${gen}/system/copyright
     "${VTL_PRODUCT_NAME} ${PROJECT_VERSION}\n\n${VTL_COPYRIGHT}\n\n\n${linux_notices}")
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${gen}/system/changelog
     "${pkg} (${PROJECT_VERSION}) unstable; urgency=medium\n\n  * ${VTL_PRODUCT_NAME} ${PROJECT_VERSION}.\n\n"
     " -- ${VTL_MAINTAINER}  ${changelog_date}\n")
execute_process(COMMAND gzip -9nf ${gen}/system/changelog RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip could not compress the .deb's changelog")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/notices/linux.txt
                                                               ${PROJECT_SOURCE_DIR}/packaging/linux/README.txt.in
                                                               ${PROJECT_SOURCE_DIR}/packaging/linux/game.desktop.in
                                                               ${PROJECT_SOURCE_DIR}/packaging/linux/install-menu-entry.sh.in
                                                               ${VTL_ICON})
install(FILES ${gen}/system/copyright ${gen}/system/changelog.gz DESTINATION share/doc/${pkg} COMPONENT system)

set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_PACKAGE_NAME ${pkg})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${VTL_COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VTL_SUMMARY}")
set(CPACK_PACKAGE_CONTACT "${VTL_MAINTAINER}")
set(CPACK_PACKAGE_FILE_NAME ${pkg}-${PROJECT_VERSION}-linux-x86_64)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VTL_MAINTAINER}")
# The longer text, below the summary, in lines of at most 79 characters (dpkg
# shows it on a terminal; cpack puts the space before each line).
string(REGEX REPLACE "[ \t\r\n]+" ";" words "${VTL_DESCRIPTION}")
set(description "")
set(line "")
foreach(word ${words})
  string(LENGTH "${line} ${word}" length)
  if(NOT line STREQUAL "" AND length GREATER 78)
    string(APPEND description "${line}\n")
    set(line "${word}")
  elseif(line STREQUAL "")
    set(line "${word}")
  else()
    string(APPEND line " ${word}")
  endif()
endforeach()
string(APPEND description "${line}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${description}")  # after CPACK_PACKAGE_DESCRIPTION_SUMMARY
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program loads at run time beyond what it links: the codecs that
# WebKitGTK plays sound and video with (H.264 and AAC among them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libwebkit2gtk-4.1-0, libgtk-3-0, gstreamer1.0-plugins-good, gstreamer1.0-libav, gstreamer1.0-plugins-bad, gstreamer1.0-gl")
# Each generator takes its own layout: the archive unpacks into a folder of
# its own, the .deb's files lie at the root.
file(WRITE ${gen}/CPackGenerators.cmake [=[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL system)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_COMPONENTS_ALL portable)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
]=])
set(CPACK_PROJECT_CONFIG_FILE ${gen}/CPackGenerators.cmake)
include(CPack)
