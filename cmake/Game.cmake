# The game a build ships, as its developer sets it at build time (there is no
# settings file at run time): its name, window title, save folder, icon and
# the folder of its files for the packages. Every default is the launcher's
# own, so a plain build is Vantorel as it always was. The version is
# VTL_VERSION, read before project().
#
#   cmake --preset release -DVTL_PRODUCT_NAME="Star Pilot" -DVTL_GAME_DIR=$HOME/star-pilot/web

set(VTL_PRODUCT_NAME "Vantorel" CACHE STRING "The game's name: window title, save folder and packages unless set apart")
set(VTL_WINDOW_TITLE "" CACHE STRING "The window's title; empty for the game's name")
set(VTL_SAVE_FOLDER_NAME "" CACHE STRING
    "The folder of the saves, in VTL_SAVE_DIR, on drive D (Windows) or in the per-user application-data folder; empty for the game's name")
set(VTL_ICON "${PROJECT_SOURCE_DIR}/packaging/linux/vantorel.png" CACHE FILEPATH
    "The game's icon for the Linux packages and menu entry (PNG, 256 x 256)")
set(VTL_GAME_DIR "" CACHE PATH "The folder of the game's files (game.html and what it loads) that the packages carry")

# Empty ones follow the game's name, also when it changes later.
if(VTL_WINDOW_TITLE STREQUAL "")
  set(VTL_WINDOW_TITLE "${VTL_PRODUCT_NAME}")
endif()
if(VTL_SAVE_FOLDER_NAME STREQUAL "")
  set(VTL_SAVE_FOLDER_NAME "${VTL_PRODUCT_NAME}")
endif()

# Names become C++ string literals and folder names: no quotes, backslashes
# or path separators.
foreach(name VTL_PRODUCT_NAME VTL_WINDOW_TITLE VTL_SAVE_FOLDER_NAME)
  if("${${name}}" STREQUAL "" OR "${${name}}" MATCHES "[\"\\\\/]")
    message(FATAL_ERROR "${name}=\"${${name}}\": give a name without \", \\ or /")
  endif()
endforeach()
if(VTL_GAME_DIR AND NOT EXISTS "${VTL_GAME_DIR}/game.html")
  message(FATAL_ERROR "VTL_GAME_DIR=${VTL_GAME_DIR} holds no game.html: name the folder of the game's page")
endif()

# The name of the packages and of the program in them: the product's name in
# lower case, with a dash for anything but letters and digits.
string(TOLOWER "${VTL_PRODUCT_NAME}" VTL_PACKAGE_NAME)
string(REGEX REPLACE "[^a-z0-9]+" "-" VTL_PACKAGE_NAME "${VTL_PACKAGE_NAME}")
string(REGEX REPLACE "^-+|-+$" "" VTL_PACKAGE_NAME "${VTL_PACKAGE_NAME}")
if(VTL_PACKAGE_NAME STREQUAL "")
  set(VTL_PACKAGE_NAME game)
endif()

# The game's application id: reverse-DNS, as the desktop's session manager,
# its menu entry and the window's class name know the game. By default made
# from the product's name (letters and digits only).
string(REGEX REPLACE "[^A-Za-z0-9]+" "" vtl_app_name "${VTL_PRODUCT_NAME}")
if(vtl_app_name STREQUAL "" OR vtl_app_name MATCHES "^[0-9]")
  set(vtl_app_name "Game${vtl_app_name}")
endif()
set(VTL_APP_ID "org.vantorel.${vtl_app_name}" CACHE STRING
    "The game's application id, reverse-DNS (org.example.StarPilot): desktop entry, window class, session")
if(NOT VTL_APP_ID MATCHES "^[A-Za-z_][A-Za-z0-9_-]*(\\.[A-Za-z_][A-Za-z0-9_-]*)+$")
  message(FATAL_ERROR "VTL_APP_ID=\"${VTL_APP_ID}\": give a reverse-DNS name such as org.example.StarPilot")
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/product.h.in ${PROJECT_BINARY_DIR}/generated/product.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
