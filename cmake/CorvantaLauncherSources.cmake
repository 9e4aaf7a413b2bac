# Writes the two generated sources of one launcher into a folder: archive.S,
# which includes the archive's bytes, and launcher.rc (manifest, version block,
# icon). Shared by corvanta_add_launcher and by the command-line link script,
# in the source tree and in an installed package alike.

# The default icon and the manifest: the source tree's resources/ folder,
# unless the installed package named its own (CORVANTA_RESOURCE_DIR). Kept as a
# global property so that a call from any folder of a project finds it.
if(NOT CORVANTA_RESOURCE_DIR)
  set(CORVANTA_RESOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../resources")
endif()
get_filename_component(_corvanta_resources "${CORVANTA_RESOURCE_DIR}" ABSOLUTE)
set_property(GLOBAL PROPERTY CORVANTA_RESOURCE_DIR "${_corvanta_resources}")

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
#   [VERSION <a[.b[.c[.d]]]>] [PRODUCT_NAME <text>] [DESCRIPTION <text>]
#   [COMPANY_NAME <text>] [COPYRIGHT <text>] [FILE_NAME <name.exe>])
# Sets CORVANTA_LAUNCHER_ICON and CORVANTA_LAUNCHER_MANIFEST in the caller: the
# files launcher.rc reads, for dependencies.
function(corvanta_write_launcher_sources)
  # PARSE_ARGV keeps a semicolon inside a text as it is.
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "DIR;ARCHIVE;ICON;VERSION;PRODUCT_NAME;DESCRIPTION;COMPANY_NAME;COPYRIGHT;FILE_NAME" "")
  get_property(resources GLOBAL PROPERTY CORVANTA_RESOURCE_DIR)
  if(NOT ARG_ICON)
    set(ARG_ICON "${resources}/corvanta.ico")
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

  # A version block holds four 16-bit numbers; anything else would be cut
  # silently by the resource compiler, so refuse it here.
  if(NOT ARG_VERSION MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "launcher VERSION \"${ARG_VERSION}\": give one to four numbers, such as 1.2.3.4")
  endif()
  string(REPLACE "." ";" parts "${ARG_VERSION}")
  list(TRANSFORM parts REPLACE "^0+([0-9])" "\\1")
  foreach(part IN LISTS parts)
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER 65535)
      message(FATAL_ERROR "launcher VERSION \"${ARG_VERSION}\": each number must be at most 65535")
    endif()
  endforeach()
  list(APPEND parts 0 0 0)
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," CORVANTA_VERSION_COMMAS)
  list(JOIN parts "." CORVANTA_VERSION_DOTS)

  get_filename_component(archive "${ARG_ARCHIVE}" ABSOLUTE)
  get_filename_component(icon "${ARG_ICON}" ABSOLUTE)
  if(NOT EXISTS "${icon}" OR IS_DIRECTORY "${icon}")
    message(FATAL_ERROR "launcher ICON: no such file: ${icon}")
  endif()
  set(manifest "${resources}/launcher.manifest")
  _corvanta_gas_string(CORVANTA_ARCHIVE_ESCAPED "${archive}")
  _corvanta_rc_string(CORVANTA_ICON_ESCAPED "${icon}")
  _corvanta_rc_string(CORVANTA_MANIFEST_ESCAPED "${manifest}")
  foreach(field PRODUCT_NAME DESCRIPTION COMPANY_NAME COPYRIGHT FILE_NAME)
    _corvanta_rc_string(CORVANTA_RC_${field} "${ARG_${field}}")
  endforeach()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/archive.S.in" "${ARG_DIR}/archive.S" @ONLY)
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher.rc.in" "${ARG_DIR}/launcher.rc" @ONLY)
  set(CORVANTA_LAUNCHER_ICON "${icon}" PARENT_SCOPE)
  set(CORVANTA_LAUNCHER_MANIFEST "${manifest}" PARENT_SCOPE)
endfunction()
