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
    "The game's icon: a square PNG of at least 256 x 256 pixels (512 x 512 for the sharpest large icons)")
set(VTL_GAME_DIR "" CACHE PATH "The folder of the game's files (game.html and what it loads) that the packages carry")
set(VTL_APP_ID "" CACHE STRING
    "The application's id, reverse-DNS (com.example.StarPilot): menu entry, window class; empty: from the name")
set(VTL_COMPANY_NAME "" CACHE STRING "The game's maker (the Windows program's CompanyName); empty for the name")
set(VTL_COPYRIGHT "" CACHE STRING "The game's copyright line; empty for \"Copyright (C) the <name> authors\"")
set(VTL_MAINTAINER "" CACHE STRING
    "The .deb's maintainer, \"Name <address>\"; empty for the maker with a placeholder address")
set(VTL_LICENSE "LicenseRef-proprietary" CACHE STRING
    "The game's licence as an SPDX expression (MIT, CC-BY-SA-4.0), for the .rpm and the software centres")
set(VTL_SUMMARY "" CACHE STRING "The game in one line, for the .deb and the menu entry; empty for a plain one")
set(VTL_DESCRIPTION "" CACHE STRING "The game in a few sentences, for the .deb; empty for a plain one")

# Empty ones follow the game's name, also when it changes later.
if(VTL_WINDOW_TITLE STREQUAL "")
  set(VTL_WINDOW_TITLE "${VTL_PRODUCT_NAME}")
endif()
if(VTL_SAVE_FOLDER_NAME STREQUAL "")
  set(VTL_SAVE_FOLDER_NAME "${VTL_PRODUCT_NAME}")
endif()

if(VTL_COMPANY_NAME STREQUAL "")
  set(VTL_COMPANY_NAME "${VTL_PRODUCT_NAME}")
endif()
if(VTL_COPYRIGHT STREQUAL "")
  set(VTL_COPYRIGHT "Copyright (C) the ${VTL_PRODUCT_NAME} authors")
endif()
if(VTL_SUMMARY STREQUAL "")
  # Not the name again: Debian's tools refuse a summary that starts with it.
  set(VTL_SUMMARY "Game played full screen in a desktop window of its own")
endif()
if(VTL_DESCRIPTION STREQUAL "")
  set(VTL_DESCRIPTION
      "${VTL_PRODUCT_NAME} plays in a window of its own, full screen, and keeps the player's progress on this computer.")
endif()

# Names become C++ string literals and folder names: no quotes, backslashes
# or path separators.
foreach(name VTL_PRODUCT_NAME VTL_WINDOW_TITLE VTL_SAVE_FOLDER_NAME)
  if("${${name}}" STREQUAL "" OR "${${name}}" MATCHES "[\"\\\\/]")
    message(FATAL_ERROR "${name}=\"${${name}}\": give a name without \", \\ or /")
  endif()
endforeach()
# The icon: every size of it is made from this one PNG, so it must be
# square and large enough for the largest that the desktops show sharp.
if(NOT EXISTS "${VTL_ICON}" OR IS_DIRECTORY "${VTL_ICON}")
  message(FATAL_ERROR "VTL_ICON=${VTL_ICON}: no such file; give a square PNG of at least 256 x 256 pixels")
endif()
file(READ "${VTL_ICON}" icon_header LIMIT 24 HEX)
if(NOT icon_header MATCHES "^89504e470d0a1a0a........49484452(........)(........)")
  message(FATAL_ERROR "VTL_ICON=${VTL_ICON} is no PNG: give a square PNG of at least 256 x 256 pixels "
                      "(an SVG or an .ico exported as a 512 x 512 PNG, say)")
endif()
math(EXPR VTL_ICON_WIDTH "0x${CMAKE_MATCH_1}")
math(EXPR VTL_ICON_HEIGHT "0x${CMAKE_MATCH_2}")
if(NOT VTL_ICON_WIDTH EQUAL VTL_ICON_HEIGHT OR VTL_ICON_WIDTH LESS 256)
  message(FATAL_ERROR "VTL_ICON=${VTL_ICON} is ${VTL_ICON_WIDTH} x ${VTL_ICON_HEIGHT} pixels: give a square PNG "
                      "of at least 256 x 256 pixels (512 x 512 for the sharpest large icons)")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VTL_ICON})
find_program(VTL_CONVERT convert)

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

# The application's id: reverse-DNS, elements of letters, digits, _ and -,
# none starting with a digit (GApplication's and D-Bus's rules).
if(VTL_APP_ID STREQUAL "")
  string(REGEX REPLACE "[^A-Za-z0-9]" "" id_name "${VTL_PRODUCT_NAME}")
  if(id_name STREQUAL "" OR id_name MATCHES "^[0-9]")
    string(PREPEND id_name "Game")
  endif()
  set(VTL_APP_ID "org.vantorel.${id_name}")
endif()
string(LENGTH "${VTL_APP_ID}" id_length)
if(NOT VTL_APP_ID MATCHES "^[A-Za-z_][A-Za-z0-9_-]*(\\.[A-Za-z_][A-Za-z0-9_-]*)+$" OR id_length GREATER 255)
  message(FATAL_ERROR "VTL_APP_ID=\"${VTL_APP_ID}\": give a reverse-DNS id (com.example.StarPilot): two or more "
                      "elements of letters, digits, _ and -, none starting with a digit")
endif()

# The .deb's maintainer must be "Name <address>".
if(VTL_MAINTAINER STREQUAL "")
  set(VTL_MAINTAINER "${VTL_COMPANY_NAME} <${VTL_PACKAGE_NAME}@example.com>")
endif()
if(NOT VTL_MAINTAINER MATCHES "^[^<>]+ <[^<> @]+@[^<> @]+\\.[^<> @]+>$")
  message(FATAL_ERROR "VTL_MAINTAINER=\"${VTL_MAINTAINER}\": give a name and an address, \"Jo Maker <jo@example.org>\"")
endif()

# The Windows program's name: the game's, without the characters that Windows
# keeps out of file names.
string(REGEX REPLACE "[<>:|?*]" "" VTL_PROGRAM_NAME "${VTL_PRODUCT_NAME}")
string(STRIP "${VTL_PROGRAM_NAME}" VTL_PROGRAM_NAME)
string(REGEX REPLACE "[. ]+$" "" VTL_PROGRAM_NAME "${VTL_PROGRAM_NAME}")
if(VTL_PROGRAM_NAME STREQUAL "")
  set(VTL_PROGRAM_NAME "${VTL_PACKAGE_NAME}")
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/product.h.in ${PROJECT_BINARY_DIR}/generated/product.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)

# What of the game's folder ships: everything but dot-files and dot-folders
# (.git, .github, .gitignore, .DS_Store) and what the folder's own ignore
# file, .vantorelignore, names. One pattern a line; # starts a comment; * and
# ? stand for any characters but /, and **/ for any folders; a pattern with a
# / in it (other than at its end) names a path from the game's folder, one
# without names a file or folder of that name at any depth; a / at the end
# is allowed (a folder's name). A folder left out takes all it holds.
#
# Sets `out` to the arguments for install(DIRECTORY "${VTL_GAME_DIR}/" ...)
# that leave them out, and `dir` to the folder as those arguments name it.
function(vtl_game_files out dir)
  cmake_path(ABSOLUTE_PATH VTL_GAME_DIR NORMALIZE OUTPUT_VARIABLE game)
  string(REGEX REPLACE "/$" "" game "${game}")
  string(REGEX REPLACE "([][.+*?^$()|{}\\\\])" "\\\\\\1" game_regex "${game}")
  set(excludes REGEX "/\\.[^/]*$" EXCLUDE)
  set(ignore_file "${game}/.vantorelignore")
  if(EXISTS "${ignore_file}")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ignore_file}")
    file(STRINGS "${ignore_file}" lines)
    foreach(line IN LISTS lines)
      string(STRIP "${line}" pattern)
      if(pattern STREQUAL "" OR pattern MATCHES "^#")
        continue()
      endif()
      if(pattern MATCHES "^!")
        message(FATAL_ERROR "${ignore_file}: \"${pattern}\": a pattern cannot take a file back (!); name only "
                            "what to leave out")
      endif()
      string(REGEX REPLACE "/+$" "" pattern "${pattern}")
      # A / before the end anchors the pattern at the game's folder.
      if(pattern MATCHES "/")
        string(REGEX REPLACE "^/" "" pattern "${pattern}")
        set(anchored TRUE)
      else()
        set(anchored FALSE)
      endif()
      # Each character of the pattern as a regular expression.
      string(REGEX REPLACE "([][.+^$()|{}\\\\])" "\\\\\\1" regex "${pattern}")
      string(REPLACE "**/" "@anydirs@" regex "${regex}")
      string(REPLACE "*" "[^/]*" regex "${regex}")
      string(REPLACE "?" "[^/]" regex "${regex}")
      string(REPLACE "@anydirs@" "(.*/)?" regex "${regex}")
      if(anchored)
        list(APPEND excludes REGEX "^${game_regex}/${regex}$" EXCLUDE)
      else()
        list(APPEND excludes REGEX "/${regex}$" EXCLUDE)
      endif()
    endforeach()
  endif()
  set(${out} "${excludes}" PARENT_SCOPE)
  set(${dir} "${game}" PARENT_SCOPE)
endfunction()
