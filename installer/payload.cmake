# Checks the installer's payload and writes the list of its files for kelmot-server.nsi.
# Run by the target `installer` at build time:
#
#   cmake -DPROGRAM=kelmot-server.exe -DCADDY=caddy.exe -DPAYLOAD=folder -DOUTPUT=payload.nsh
#         -P installer/payload.cmake
#
# PAYLOAD is the maker's parts: a folder holding python\ (an embeddable Python distribution,
# python\python.exe at least), box.py and backup.py. Empty PAYLOAD falls back to the
# environment variable KELMOT_PAYLOAD. A payload that lacks a part stops the build with one
# sentence per missing part. STAGE, when given, is the folder from which the list takes
# kelmot-server.exe and caddy.exe (the signed copies the build makes there after this check).
#
# The list (payload.nsh) defines three macros: PAYLOAD_DIRECTORIES makes the folders,
# PAYLOAD_FILES <macro> inserts <macro> SOURCE TARGET for each file (TARGET relative to the
# installation folder), PAYLOAD_DIRECTORIES_REMOVE removes the folders, deepest first.
cmake_minimum_required(VERSION 3.25)

if(NOT PAYLOAD AND DEFINED ENV{KELMOT_PAYLOAD})
  set(PAYLOAD "$ENV{KELMOT_PAYLOAD}")
endif()

set(missing "")
if(NOT PAYLOAD)
  string(APPEND missing "The installer has no payload folder: set KELMOT_PAYLOAD (a CMake cache "
         "variable or an environment variable) to the folder holding python\\, box.py and "
         "backup.py.\n")
else()
  if(NOT IS_DIRECTORY "${PAYLOAD}")
    string(APPEND missing "The installer's payload folder ${PAYLOAD} does not exist.\n")
  else()
    if(NOT EXISTS "${PAYLOAD}/python/python.exe")
      string(APPEND missing "The installer's payload folder ${PAYLOAD} lacks python\\python.exe "
             "(an embeddable Python distribution in the folder python).\n")
    endif()
    if(NOT EXISTS "${PAYLOAD}/box.py")
      string(APPEND missing "The installer's payload folder ${PAYLOAD} lacks box.py (the family "
             "server).\n")
    endif()
    if(NOT EXISTS "${PAYLOAD}/backup.py")
      string(APPEND missing "The installer's payload folder ${PAYLOAD} lacks backup.py (the "
             "backup tool).\n")
    endif()
  endif()
endif()
if(NOT CADDY OR NOT EXISTS "${CADDY}")
  string(APPEND missing "The installer lacks caddy.exe: no file at '${CADDY}' (build it with "
         "tools/build-windows-caddy, or set KELMOT_CADDY_EXE).\n")
endif()
if(NOT EXISTS "${PROGRAM}")
  string(APPEND missing "The installer lacks kelmot-server.exe: no file at '${PROGRAM}'.\n")
endif()
if(missing)
  message(FATAL_ERROR "${missing}")
endif()

# A path as an NSIS string's content: "$" stands for itself only when doubled.
function(nsis_text out path)
  string(REPLACE "$" "$$" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

set(files "")
set(folders "python")
macro(add_file source target)
  nsis_text(source_text "${source}")
  string(REPLACE "/" "\\" target_text "${target}")
  nsis_text(target_text "${target_text}")
  string(APPEND files "  !insertmacro \${WITH} \"${source_text}\" \"${target_text}\"\n")
endmacro()

set(shipped_program "${PROGRAM}")
set(shipped_caddy "${CADDY}")
if(STAGE)
  set(shipped_program "${STAGE}/kelmot-server.exe")
  set(shipped_caddy "${STAGE}/caddy.exe")
endif()
add_file("${shipped_program}" "kelmot-server.exe")
add_file("${shipped_caddy}" "caddy.exe")
add_file("${PAYLOAD}/box.py" "box.py")
add_file("${PAYLOAD}/backup.py" "backup.py")
file(GLOB_RECURSE python_files LIST_DIRECTORIES true RELATIVE "${PAYLOAD}/python"
     "${PAYLOAD}/python/*")
list(SORT python_files)
foreach(relative IN LISTS python_files)
  if(IS_DIRECTORY "${PAYLOAD}/python/${relative}")
    list(APPEND folders "python/${relative}")
  else()
    add_file("${PAYLOAD}/python/${relative}" "python/${relative}")
  endif()
endforeach()

set(make "")
foreach(folder IN LISTS folders)
  string(REPLACE "/" "\\" folder_text "${folder}")
  nsis_text(folder_text "${folder_text}")
  string(APPEND make "  CreateDirectory \"$INSTDIR\\${folder_text}\"\n")
endforeach()
# Deepest first: a sorted list reversed puts every folder after those inside it.
set(remove "")
list(REVERSE folders)
foreach(folder IN LISTS folders)
  string(REPLACE "/" "\\" folder_text "${folder}")
  nsis_text(folder_text "${folder_text}")
  string(APPEND remove "  RMDir /REBOOTOK \"$INSTDIR\\${folder_text}\"\n")
endforeach()

file(WRITE "${OUTPUT}.new"
     "; Written by installer/payload.cmake from the payload; changes here are replaced.\n"
     "!macro PAYLOAD_DIRECTORIES\n${make}!macroend\n"
     "!macro PAYLOAD_FILES WITH\n${files}!macroend\n"
     "!macro PAYLOAD_DIRECTORIES_REMOVE\n${remove}!macroend\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
