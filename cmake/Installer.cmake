# Makes the game's Windows installer (NSIS) beside its zip, from the zip's
# own files: run by cpack after the zip is made (CPACK_POST_BUILD_SCRIPTS,
# cmake/Packaging.cmake), so that the installer carries exactly what the zip
# does. The CPACK_VTL_* settings come from the build; packaging/windows/
# installer.nsi.in is the installer.

if(NOT CPACK_VTL_MAKENSIS)
  message(STATUS "No installer beside the zip: makensis is not there (Debian's nsis; scripts/deps.sh package)")
  return()
endif()
set(zip "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "\\.zip$")
    set(zip "${file}")
  endif()
endforeach()
if(NOT zip)
  return()
endif()
# Beside the zip where cpack puts it (the zip named here is still cpack's
# own copy, in its working folder).
set(dist "${CPACK_PACKAGE_DIRECTORY}")
if(CPACK_OUTPUT_FILE_PREFIX)
  set(dist "${CPACK_OUTPUT_FILE_PREFIX}")
endif()
set(work "${CPACK_TOPLEVEL_DIRECTORY}/installer")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
file(ARCHIVE_EXTRACT INPUT "${zip}" DESTINATION "${work}")
set(root "${work}/${CPACK_PACKAGE_FILE_NAME}")

# An NSIS string: $ written twice, " as $\".
function(nsis_text out text)
  string(REPLACE "$" "$$" text "${text}")
  string(REPLACE "\"" "$\\\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The files, folder by folder, and the uninstaller's list of the same, the
# deepest folders taken out last.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT files)
set(installs "")
set(deletes "")
set(folders "")
set(current "-")
foreach(file IN LISTS files)
  get_filename_component(folder "${file}" DIRECTORY)
  string(REPLACE "/" "\\" windows_file "${file}")
  string(REPLACE "/" "\\" windows_folder "${folder}")
  nsis_text(windows_file "${windows_file}")
  nsis_text(windows_folder "${windows_folder}")
  if(NOT folder STREQUAL current)
    set(current "${folder}")
    if(folder STREQUAL "")
      string(APPEND installs "  SetOutPath \"$INSTDIR\"\n")
    else()
      string(APPEND installs "  SetOutPath \"$INSTDIR\\${windows_folder}\"\n")
      list(APPEND folders "${windows_folder}")
    endif()
  endif()
  nsis_text(source "${root}/${file}")
  string(APPEND installs "  File \"${source}\"\n")
  string(APPEND deletes "  Delete \"$INSTDIR\\${windows_file}\"\n")
endforeach()
# Every folder on the way, each once, the deepest first.
set(all_folders "")
foreach(folder IN LISTS folders)
  while(NOT folder STREQUAL "")
    list(APPEND all_folders "${folder}")
    string(FIND "${folder}" "\\" last REVERSE)
    if(last LESS 0)
      break()
    endif()
    string(SUBSTRING "${folder}" 0 ${last} folder)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES all_folders)
list(SORT all_folders ORDER DESCENDING)
foreach(folder IN LISTS all_folders)
  string(APPEND deletes "  RMDir \"$INSTDIR\\${folder}\"\n")
endforeach()

# The WebView2 Runtime when it is missing: the installer that the developer
# ships with the game, run silently, or the download page offered (not in a
# silent install).
if(CPACK_VTL_WEBVIEW2_INSTALLER)
  get_filename_component(setup_name "${CPACK_VTL_WEBVIEW2_INSTALLER}" NAME)
  nsis_text(setup_source "${CPACK_VTL_WEBVIEW2_INSTALLER}")
  nsis_text(setup_name "${setup_name}")
  set(NSIS_WEBVIEW2 "\
    DetailPrint \"Installing the Microsoft Edge WebView2 Runtime\"
    InitPluginsDir
    File \"/oname=$PLUGINSDIR\\${setup_name}\" \"${setup_source}\"
    ExecWait '\"$PLUGINSDIR\\${setup_name}\" /silent /install' $1
    \${If} $1 != 0
      MessageBox MB_OK|MB_ICONEXCLAMATION \"The Microsoft Edge WebView2 Runtime, which \${NAME} needs, was not installed (error $1). Install it from \${WEBVIEW2_PAGE}\" /SD IDOK
    \${EndIf}")
else()
  set(NSIS_WEBVIEW2 "\
    MessageBox MB_YESNO|MB_ICONINFORMATION \"\${NAME} needs the Microsoft Edge WebView2 Runtime, which this computer does not have yet. Open its download page now?\" /SD IDNO IDNO webview2_done
    ExecShell \"open\" \"\${WEBVIEW2_PAGE}\"
    webview2_done:")
endif()

# The installer and its uninstaller signed as makensis writes them.
set(NSIS_FINALIZE "")
if(CPACK_VTL_SIGN_SCRIPT)
  set(sign "\"${CPACK_VTL_CMAKE}\" -DFILE=\"%1\" -P \"${CPACK_VTL_SIGN_SCRIPT}\"")
  set(NSIS_FINALIZE "!finalize '${sign}' = 0\n!uninstfinalize '${sign}' = 0")
endif()

nsis_text(NSIS_NAME "${CPACK_VTL_PRODUCT_NAME}")
nsis_text(NSIS_PROGRAM "${CPACK_VTL_PROGRAM_FILE}")
nsis_text(NSIS_APP_ID "${CPACK_VTL_APP_ID}")
nsis_text(NSIS_COMPANY "${CPACK_VTL_COMPANY_NAME}")
nsis_text(NSIS_COPYRIGHT "${CPACK_VTL_COPYRIGHT}")
nsis_text(NSIS_ICON "${CPACK_VTL_ICON}")
set(installer "${dist}/${CPACK_PACKAGE_FILE_NAME}-setup.exe")
nsis_text(NSIS_OUTFILE "${installer}")
set(NSIS_VERSION "${CPACK_PACKAGE_VERSION}")
string(REPLACE "." ";" parts "${CPACK_PACKAGE_VERSION}")
list(GET parts 0 NSIS_VERSION_MAJOR)
list(GET parts 1 NSIS_VERSION_MINOR)
set(NSIS_VERSION4 "${CPACK_PACKAGE_VERSION}.0")
set(NSIS_FILES "${installs}")
set(NSIS_DELETES "${deletes}")
configure_file("${CPACK_VTL_INSTALLER_TEMPLATE}" "${work}/installer.nsi" @ONLY)

execute_process(COMMAND "${CPACK_VTL_MAKENSIS}" -V2 -NOCD "${work}/installer.nsi" WORKING_DIRECTORY "${work}"
                RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(failed)
  message(FATAL_ERROR "makensis could not make the installer (${work}/installer.nsi): ${said}")
endif()
message(STATUS "Installer: ${installer}")
