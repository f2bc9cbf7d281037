# The Linux packages of the game (cmake/Game.cmake names it), made by cpack in
# the build folder, or by scripts/package.sh:
#   <name>-<version>-linux-x86_64.tar.gz  a folder to unpack anywhere: the
#       program, the game's files, an icon, a menu entry and a README for the
#       player naming the packages the program needs;
#   <name>_<version>_<arch>.deb  the same under /usr/lib/<name>, with
#       /usr/bin/<name>, a menu entry and an icon, and Depends on the runtime.
# Two install components, one per layout: "portable" for the archive,
# "system" for the .deb.

set(pkg ${VTL_PACKAGE_NAME})
set(gen ${PROJECT_BINARY_DIR}/packaging)
set(VTL_SYSTEM_DIR lib/${pkg})  # under /usr

# The program, renamed after the game.
install(PROGRAMS $<TARGET_FILE:vantorel> DESTINATION . RENAME ${pkg} COMPONENT portable)
install(PROGRAMS $<TARGET_FILE:vantorel> DESTINATION ${VTL_SYSTEM_DIR} RENAME ${pkg} COMPONENT system)

# The game's files, beside the program: it serves the folder it lies in.
if(VTL_GAME_DIR)
  foreach(component portable system)
    if(component STREQUAL portable)
      set(destination .)
    else()
      set(destination ${VTL_SYSTEM_DIR})
    endif()
    install(DIRECTORY ${VTL_GAME_DIR}/ DESTINATION ${destination} COMPONENT ${component} USE_SOURCE_PERMISSIONS
            PATTERN ".git" EXCLUDE PATTERN ".DS_Store" EXCLUDE)
  endforeach()
endif()

# Menu entries. The archive's starts the program beside it (%k: where the
# entry lies); the package's starts /usr/bin/<name>.
set(VTL_DESKTOP_ICON ${pkg})
set(VTL_DESKTOP_EXEC "sh -c \"exec \\\\\"\\\\$(dirname \\\\\"\\\\$0\\\\\")/${pkg}\\\\\"\" %k")
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/game.desktop.in ${gen}/portable/${pkg}.desktop @ONLY)
set(VTL_DESKTOP_EXEC ${pkg})
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/game.desktop.in ${gen}/system/${pkg}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/README.txt.in ${gen}/README.txt @ONLY)
file(CREATE_LINK ../${VTL_SYSTEM_DIR}/${pkg} ${gen}/system/${pkg} SYMBOLIC)

install(FILES ${gen}/README.txt DESTINATION . COMPONENT portable)
install(PROGRAMS ${gen}/portable/${pkg}.desktop DESTINATION . COMPONENT portable)
install(FILES ${VTL_ICON} DESTINATION . RENAME ${pkg}.png COMPONENT portable)
install(FILES ${gen}/system/${pkg} DESTINATION bin COMPONENT system)
install(FILES ${gen}/system/${pkg}.desktop DESTINATION share/applications COMPONENT system)
install(FILES ${VTL_ICON} DESTINATION share/icons/hicolor/256x256/apps RENAME ${pkg}.png COMPONENT system)
install(FILES ${gen}/README.txt DESTINATION share/doc/${pkg} COMPONENT system)

set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_PACKAGE_NAME ${pkg})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${VTL_PRODUCT_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VTL_PRODUCT_NAME}")
set(CPACK_PACKAGE_CONTACT "${VTL_PRODUCT_NAME}" CACHE STRING "The .deb's maintainer (name <address>)")
set(CPACK_PACKAGE_FILE_NAME ${pkg}-${PROJECT_VERSION}-linux-x86_64)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)  # the archive unpacks into a folder of its own
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program loads at run time beyond what it links: the codecs that
# WebKitGTK plays sound and video with (H.264 and AAC among them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libwebkit2gtk-4.1-0, libgtk-3-0, gstreamer1.0-plugins-good, gstreamer1.0-libav, gstreamer1.0-plugins-bad, gstreamer1.0-gl")
# Each generator takes its own layout.
file(WRITE ${gen}/CPackGenerators.cmake [=[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL system)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_COMPONENTS_ALL portable)
endif()
]=])
set(CPACK_PROJECT_CONFIG_FILE ${gen}/CPackGenerators.cmake)
include(CPack)
