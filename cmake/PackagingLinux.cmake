# The Linux packages of the game (cmake/Game.cmake names it), made by cpack in
# the build folder, or by scripts/package.sh:
#   <name>-<version>-linux-x86_64.tar.gz  a folder to unpack anywhere: the
#       program, the save tool, the game's files, an icon, a menu entry, a
#       script that lists the game in the desktop's menu and a README for the
#       player naming the packages the program needs;
#   <name>_<version>_<arch>.deb  the programs and the game's files in
#       /usr/lib/<name>, started as /usr/games/<name> and <name>-save (Debian
#       keeps games there), their manual pages, the menu entry
#       /usr/share/applications/<app id>.desktop, the icon in the hicolor
#       theme at every size, the software centres' metainfo
#       /usr/share/metainfo/<app id>.metainfo.xml, the copyright and changelog
#       that Debian's tools look for; Depends on the runtime, Recommends the
#       codecs that only some games need;
#   <name>-<version>-1.x86_64.rpm  the same files for Fedora and openSUSE, the
#       programs started as /usr/bin/<name> and <name>-save there, the
#       licence in /usr/share/licenses/<name>; Requires the libraries the
#       programs link (rpm finds them), Recommends the same codecs.
# Neither package runs a script when installed or removed: the systems'
# triggers refresh the menu and the icon caches.
#
# Install components, one per layout: "portable" for the archive; "system"
# for what the .deb and the .rpm share, "debian" and "rpm" for what each has
# of its own. The programs are installed as targets, so that
# CPACK_STRIP_FILES strips them.

set(pkg ${VTL_PACKAGE_NAME})
set(gen ${PROJECT_BINARY_DIR}/packaging)
set(VTL_SYSTEM_DIR lib/${pkg})  # under /usr

install(TARGETS vantorel vantorel-save RUNTIME DESTINATION . COMPONENT portable)
install(TARGETS vantorel vantorel-save RUNTIME DESTINATION ${VTL_SYSTEM_DIR} COMPONENT system)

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
# The .deb's starts /usr/games/<name> by its path (a root shell and some
# session managers leave /usr/games out of PATH), the .rpm's <name>.
set(VTL_DESKTOP_ICON ${VTL_APP_ID})
set(VTL_DESKTOP_EXEC "sh -c \"exec \\\\\"\\\\$(dirname \\\\\"\\\\$0\\\\\")/${pkg}\\\\\"\" %k")
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/game.desktop.in ${gen}/portable/${pkg}.desktop @ONLY)
set(VTL_DESKTOP_EXEC /usr/games/${pkg})
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/game.desktop.in ${gen}/debian/${VTL_APP_ID}.desktop @ONLY)
set(VTL_DESKTOP_EXEC ${pkg})
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/game.desktop.in ${gen}/rpm/${VTL_APP_ID}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/README.txt.in ${gen}/README.txt @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/install-menu-entry.sh.in ${gen}/install-menu-entry.sh @ONLY)

install(FILES ${gen}/README.txt DESTINATION . COMPONENT portable)
install(PROGRAMS ${gen}/portable/${pkg}.desktop ${gen}/install-menu-entry.sh DESTINATION . COMPONENT portable)
install(FILES ${VTL_ICON} DESTINATION . RENAME ${pkg}.png COMPONENT portable)

# Where each system starts the programs from: links to /usr/lib/<name>.
foreach(layout debian rpm)
  if(layout STREQUAL debian)
    set(bin games)
  else()
    set(bin bin)
  endif()
  file(MAKE_DIRECTORY ${gen}/${layout}/${bin})
  foreach(program ${pkg} ${pkg}-save)
    file(CREATE_LINK ../${VTL_SYSTEM_DIR}/${program} ${gen}/${layout}/${bin}/${program} SYMBOLIC)
    install(FILES ${gen}/${layout}/${bin}/${program} DESTINATION ${bin} COMPONENT ${layout})
  endforeach()
  install(FILES ${gen}/${layout}/${VTL_APP_ID}.desktop DESTINATION share/applications COMPONENT ${layout})
endforeach()

# The icon at every size of the hicolor theme up to its own, made when the
# packages are (cmake/Icons.cmake), so that a build needs no image tools.
set(VTL_HICOLOR_SIZES 16 22 24 32 48 64 128 256 512)
file(WRITE ${gen}/install-icons.cmake "\
execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DICON=${VTL_ICON}\" -DSOURCE_SIZE=${VTL_ICON_WIDTH}
                        \"-DSIZES=${VTL_HICOLOR_SIZES}\" \"-DOUTPUT=${gen}/icons\" \"-DCONVERT=${VTL_CONVERT}\"
                        -P \"${PROJECT_SOURCE_DIR}/cmake/Icons.cmake\" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR \"The icons were not made\")
endif()
foreach(size ${VTL_HICOLOR_SIZES})
  if(EXISTS \"${gen}/icons/\${size}.png\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/\${size}x\${size}/apps\" TYPE FILE
         RENAME ${VTL_APP_ID}.png FILES \"${gen}/icons/\${size}.png\")
  endif()
endforeach()
")
install(SCRIPT ${gen}/install-icons.cmake COMPONENT system)

# Texts in XML and in a manual page: their own escapes.
string(TIMESTAMP VTL_RELEASE_DATE "%Y-%m-%d" UTC)  # SOURCE_DATE_EPOCH when set
foreach(field PRODUCT_NAME SUMMARY DESCRIPTION COMPANY_NAME LICENSE)
  set(value "${VTL_${field}}")
  foreach(pair "&;&amp;" "<;&lt;" ">;&gt;")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REPLACE "${from}" "${to}" value "${value}")
  endforeach()
  set(xml_${field} "${value}")
  # roff: a backslash written twice, a dash as a minus, no line starting
  # with a control character.
  string(REPLACE "\\" "\\\\" value "${VTL_${field}}")
  string(REPLACE "-" "\\-" value "${value}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" value "${value}")
  set(man_${field} "${value}")
endforeach()
set(VTL_METAINFO_NAME "${xml_PRODUCT_NAME}")
set(VTL_METAINFO_SUMMARY "${xml_SUMMARY}")
set(VTL_METAINFO_DESCRIPTION "${xml_DESCRIPTION}")
set(VTL_METAINFO_COMPANY "${xml_COMPANY_NAME}")
set(VTL_METAINFO_LICENSE "${xml_LICENSE}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/game.metainfo.xml.in ${gen}/system/${VTL_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${gen}/system/${VTL_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT system)

# A manual page for each program, section 6 (games), compressed as Debian
# asks and the same for the same sources (gzip -n).
string(REPLACE "-" "\\-" VTL_MAN_NAME "${pkg}")
set(VTL_MAN_TITLE "${man_PRODUCT_NAME}")
set(VTL_MAN_SUMMARY "${man_SUMMARY}")
set(VTL_MAN_DESCRIPTION "${man_DESCRIPTION}")
string(REPLACE "-" "\\-" VTL_MAN_SAVE_FOLDER "${VTL_SAVE_FOLDER_NAME}")
foreach(page game game-save)
  string(REPLACE game ${pkg} name ${page})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/${page}.6.in ${gen}/system/${name}.6 @ONLY)
  execute_process(COMMAND gzip -9nf ${gen}/system/${name}.6 RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress the manual page ${name}.6")
  endif()
  install(FILES ${gen}/system/${name}.6.gz DESTINATION share/man/man6 COMPONENT system)
endforeach()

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
                                                               ${PROJECT_SOURCE_DIR}/packaging/linux/game.metainfo.xml.in
                                                               ${PROJECT_SOURCE_DIR}/packaging/linux/game.6.in
                                                               ${PROJECT_SOURCE_DIR}/packaging/linux/game-save.6.in)
install(FILES ${gen}/system/copyright ${gen}/system/changelog.gz DESTINATION share/doc/${pkg} COMPONENT debian)
install(FILES ${gen}/system/copyright DESTINATION share/licenses/${pkg} COMPONENT rpm)

set(CPACK_GENERATOR "TGZ;DEB;RPM")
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
# WebKitGTK plays sound and video with. plugins-good (WebKitGTK's own
# dependency) plays what most games use; H.264, AAC and the rest only some
# games need, so those are recommended, as WebKitGTK itself does.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libwebkit2gtk-4.1-0, libgtk-3-0, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-libav, gstreamer1.0-plugins-bad, gstreamer1.0-gl")

# The .rpm: rpm finds the libraries the programs link and Requires them by
# their sonames, the same on Fedora and openSUSE; the codecs go by each
# one's name for them. CPack has no setting for Recommends: the line goes
# into the header of the RPM's build description, with its extra lines.
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_NAME ${pkg})
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "${VTL_LICENSE}")
set(CPACK_RPM_PACKAGE_GROUP "Amusements/Games")
set(CPACK_RPM_PACKAGE_SUMMARY "${VTL_SUMMARY}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${VTL_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV OFF)  # the game provides no library
# No /usr/lib/.build-id links: there is no debug package for them to serve,
# and two games would own the same folders.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define _build_id_links none\nRecommends: (gstreamer1-plugins-good or gstreamer-plugins-good), (gstreamer1-plugins-bad-free or gstreamer-plugins-bad), (gstreamer1-plugin-libav or gstreamer-plugins-libav)")
# The folders that the system's own packages own: the .rpm's file list
# holds only its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/lib /usr/games /usr/share/applications /usr/share/icons
    /usr/share/icons/hicolor /usr/share/metainfo /usr/share/man /usr/share/man/man6 /usr/share/licenses)
foreach(size ${VTL_HICOLOR_SIZES})
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/icons/hicolor/${size}x${size}
       /usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()

# Each generator takes its own layout: the archive unpacks into a folder of
# its own, the .deb's and the .rpm's files lie at the root.
file(WRITE ${gen}/CPackGenerators.cmake [=[
if(CPACK_GENERATOR STREQUAL "DEB" OR CPACK_GENERATOR STREQUAL "RPM")
  if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_COMPONENTS_ALL system debian)
  else()
    set(CPACK_COMPONENTS_ALL system rpm)
  endif()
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
