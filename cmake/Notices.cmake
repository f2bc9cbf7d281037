# Writes THIRD-PARTY-NOTICES.txt for the Windows package from what the links
# of its programs really pulled in, read from the linker's maps (GNU ld's
# -Map), so that a notice is there exactly when the code it covers is:
#
#   cmake -DOUTPUT=notices.txt -DPARTS=packaging/notices -DMAPS="a.map|b.map"
#         [-DWEBVIEW2_LICENCE=LICENSE.txt] -P cmake/Notices.cmake
#
# WEBVIEW2_LICENCE, when given, adds the WebView2 loader's notice with the
# SDK's licence. Lines end in CR LF, for the player's editor.

set(linked "")
string(REPLACE "|" ";" maps "${MAPS}")
foreach(map ${maps})
  file(READ "${map}" text)
  string(APPEND linked "${text}")
endforeach()

# Each notice, and what in a map shows that its code is in a program: an
# archive (Debian's MinGW-w64 links winpthreads as libpthread.a), or members
# of one. gdtoa's code and mingw_pformat.c (printf's number formatting) come
# under the Lucent and David M. Gay notices.
set(gdtoa_members "dmisc|dtoa|g_dfmt|gdtoa|gethex|g_ffmt|g__fmt|gmisc|g_xfmt|hexnan|misc|smisc|strtodg|strtodnrp|sum|ulp|qnan|strtopx|strtof|mingw_pformat")
set(parts "")
if(linked MATCHES "libmingw32\\.a|libmingwex\\.a|crt2\\.o")
  list(APPEND parts mingw-w64-runtime)
endif()
if(linked MATCHES "libmingwex\\.a\\([^)]*-(${gdtoa_members})\\.o\\)")
  list(APPEND parts gdtoa)
endif()
if(linked MATCHES "lib(win)?pthread\\.a")
  list(APPEND parts winpthreads)
endif()
if(linked MATCHES "libstdc\\+\\+\\.a|libgcc\\.a|libgcc_eh\\.a")
  list(APPEND parts gcc-runtime)
endif()

function(read_part file out)
  file(READ "${file}" text)
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_part(${PARTS}/intro.txt notices)
if(WEBVIEW2_LICENCE)
  read_part(${PARTS}/webview2.txt loader)
  read_part(${WEBVIEW2_LICENCE} licence)
  string(APPEND notices "\n\n\n${loader}\n\n${licence}")  # the licence follows the loader's paragraph
endif()
foreach(part ${parts})
  read_part(${PARTS}/${part}.txt text)
  string(APPEND notices "\n\n\n${text}")
endforeach()
string(APPEND notices "\n")
string(REPLACE "\r\n" "\n" notices "${notices}")
string(REPLACE "\n" "\r\n" notices "${notices}")
file(WRITE "${OUTPUT}" "${notices}")
