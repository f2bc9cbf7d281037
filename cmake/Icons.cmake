# Makes the game's icon at the sizes asked for, each a PNG of its own, from
# the one square PNG of VTL_ICON (checked by cmake/Game.cmake), with
# ImageMagick's convert. A size above the icon's own is left out: a
# software centre or a theme scales up better than a resize does.
#
#   cmake -DICON=icon.png -DSOURCE_SIZE=256 -DSIZES="16;24;32" -DOUTPUT=dir
#         -DCONVERT=/usr/bin/convert -P cmake/Icons.cmake      # dir/16.png, ...

if(NOT CONVERT)
  message(FATAL_ERROR "The icon at every size needs ImageMagick's convert (Debian's imagemagick; "
                      "scripts/deps.sh package installs it)")
endif()
file(MAKE_DIRECTORY "${OUTPUT}")
foreach(size IN LISTS SIZES)
  if(size GREATER SOURCE_SIZE)
    continue()
  endif()
  set(png "${OUTPUT}/${size}.png")
  if(size EQUAL SOURCE_SIZE)
    file(COPY_FILE "${ICON}" "${png}" ONLY_IF_DIFFERENT)
    continue()
  endif()
  # The same bytes for the same icon: no time or other metadata in the file.
  execute_process(COMMAND "${CONVERT}" "${ICON}" -resize ${size}x${size} -strip
                          -define png:exclude-chunks=date,time "PNG32:${png}"
                  RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "VTL_ICON=${ICON}: no ${size} x ${size} icon made of it: ${why}")
  endif()
endforeach()
