# Warnings and sanitizers for every target of the project.
# VTL_WERROR makes every warning an error: on in the presets that CI builds,
# off by default, so that a player's or a packager's newer compiler with new
# warnings still builds the game.
option(VTL_WERROR "Treat compiler warnings as errors" OFF)
if(MSVC)
  add_compile_options(/W4 /permissive- /utf-8)
  if(VTL_WERROR)
    add_compile_options(/WX)
  endif()
else()
  add_compile_options(-Wall -Wextra)
  if(VTL_WERROR)
    add_compile_options(-Werror)
  endif()
  # GCC 12 reports -Wrestrict on `"literal" + std::string&&` inside libstdc++
  # at -O2, a known false positive of that release.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-restrict)
  endif()
endif()

if(VTL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
