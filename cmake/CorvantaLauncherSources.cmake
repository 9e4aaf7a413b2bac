# Writes the two generated sources of one launcher into a folder: archive.S,
# which includes the archive's bytes, and launcher.rc (manifest, version block,
# icon). Shared by corvanta_add_launcher and by the command-line link script.
set(_CORVANTA_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

# The assembler's string syntax: backslashes and quotes escaped.
function(_corvanta_gas_string out path)
  string(REPLACE "\\" "\\\\" escaped "${path}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

# The resource compiler's string syntax: quotes doubled, backslashes escaped.
function(_corvanta_rc_string out text)
  string(REPLACE "\\" "\\\\" escaped "${text}")
  string(REPLACE "\"" "\"\"" escaped "${escaped}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

# corvanta_write_launcher_sources(DIR <folder> ARCHIVE <file> [ICON <file.ico>]
#   [VERSION <a.b.c.d>] [PRODUCT_NAME <text>] [DESCRIPTION <text>]
#   [COMPANY_NAME <text>] [COPYRIGHT <text>] [FILE_NAME <name.exe>])
function(corvanta_write_launcher_sources)
  cmake_parse_arguments(ARG "" "DIR;ARCHIVE;ICON;VERSION;PRODUCT_NAME;DESCRIPTION;COMPANY_NAME;COPYRIGHT;FILE_NAME" "" ${ARGN})
  if(NOT ARG_ICON)
    set(ARG_ICON "${_CORVANTA_CMAKE_DIR}/../resources/corvanta.ico")
  endif()
  if(NOT ARG_VERSION)
    set(ARG_VERSION "1.0.0.0")
  endif()
  if(NOT ARG_PRODUCT_NAME)
    set(ARG_PRODUCT_NAME "Corvanta")
  endif()
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION "${ARG_PRODUCT_NAME} launcher")
  endif()
  if(NOT ARG_FILE_NAME)
    set(ARG_FILE_NAME "corvanta.exe")
  endif()
  string(REGEX MATCHALL "[0-9]+" parts "${ARG_VERSION}")
  list(APPEND parts 0 0 0 0)
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," CORVANTA_VERSION_COMMAS)
  list(JOIN parts "." CORVANTA_VERSION_DOTS)

  get_filename_component(archive "${ARG_ARCHIVE}" ABSOLUTE)
  get_filename_component(icon "${ARG_ICON}" ABSOLUTE)
  _corvanta_gas_string(CORVANTA_ARCHIVE_ESCAPED "${archive}")
  _corvanta_rc_string(CORVANTA_ICON_ESCAPED "${icon}")
  _corvanta_rc_string(CORVANTA_MANIFEST_ESCAPED "${_CORVANTA_CMAKE_DIR}/../resources/launcher.manifest")
  foreach(field PRODUCT_NAME DESCRIPTION COMPANY_NAME COPYRIGHT FILE_NAME)
    _corvanta_rc_string(CORVANTA_RC_${field} "${ARG_${field}}")
  endforeach()
  configure_file("${_CORVANTA_CMAKE_DIR}/archive.S.in" "${ARG_DIR}/archive.S" @ONLY)
  configure_file("${_CORVANTA_CMAKE_DIR}/launcher.rc.in" "${ARG_DIR}/launcher.rc" @ONLY)
endfunction()
