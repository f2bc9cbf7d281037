# Signs one Windows program with the developer's own command (VTL_SIGN_COMMAND),
# before it is packed:
#
#   cmake "-DSIGN_COMMAND=osslsigncode sign -pkcs12 me.p12 -readpass pass.txt -in @in@ -out @out@"
#         -DFILE=Game.exe -P cmake/Sign.cmake
#
# SIGN_COMMAND is a command line (words as a POSIX shell splits them) in which
# @in@ stands for the program. A command that writes the signed program
# elsewhere (osslsigncode) names that file @out@, and the signed file then
# takes the program's place; one that signs in place (signtool) needs no
# @out@. A command that fails, or leaves no signed file, stops the packaging.

if(NOT SIGN_COMMAND OR NOT FILE)
  message(FATAL_ERROR "usage: cmake -DSIGN_COMMAND=... -DFILE=program.exe -P Sign.cmake")
endif()
if(NOT SIGN_COMMAND MATCHES "@in@")
  message(FATAL_ERROR "VTL_SIGN_COMMAND=\"${SIGN_COMMAND}\" names no @in@, the program it signs")
endif()
set(signed "${FILE}.signed")
file(REMOVE "${signed}")
separate_arguments(words UNIX_COMMAND "${SIGN_COMMAND}")
set(argv "")
foreach(word IN LISTS words)
  string(REPLACE "@in@" "${FILE}" word "${word}")
  string(REPLACE "@out@" "${signed}" word "${word}")
  list(APPEND argv "${word}")
endforeach()
execute_process(COMMAND ${argv} RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(failed)
  message(FATAL_ERROR "Signing ${FILE} failed (${failed}): ${said}")
endif()
if(SIGN_COMMAND MATCHES "@out@")
  if(NOT EXISTS "${signed}")
    message(FATAL_ERROR "Signing ${FILE}: the command wrote no ${signed}: ${said}")
  endif()
  file(RENAME "${signed}" "${FILE}")
endif()
message(STATUS "Signed ${FILE}")
