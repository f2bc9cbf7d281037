# The Windows package: a zip with Vantorel.exe (and the WebView2 loader DLL in
# the cross build) and a short text telling where game.html goes (cpack -C
# Release in the build folder).

install(TARGETS vantorel RUNTIME DESTINATION .)
get_property(loader_dll GLOBAL PROPERTY VTL_WEBVIEW2_LOADER_DLL)
if(loader_dll)
  install(FILES ${loader_dll} DESTINATION .)  # the cross build's loader, beside the program
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Vantorel)
set(CPACK_PACKAGE_VENDOR Vantorel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME Vantorel-${PROJECT_VERSION}-win64)
include(CPack)
