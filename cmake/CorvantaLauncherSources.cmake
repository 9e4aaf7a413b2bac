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

# The largest archive a launcher can carry. The linker puts the .cvarch
# section between the launcher's code and most of its data (.bss, .idata,
# .CRT, .tls), which the code reaches through 32-bit PC-relative
# displacements: an archive past 2 GiB less the rest of the launcher (2 GiB
# - 256 KiB with the library as it is) fails the link with "relocation
# truncated to fit". 16 MiB under 2 GiB leaves room for the launcher to grow.
set(CORVANTA_MAX_ARCHIVE_BYTES 2130706432)

# The little-endian number of `bytes` bytes at byte `offset` of HEX text
# (file(READ ... HEX)).
function(_corvanta_le out hex offset bytes)
  set(digits "")
  math(EXPR last "${bytes} - 1")
  foreach(i RANGE ${last})
    math(EXPR at "(${offset} + ${i}) * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    set(digits "${byte}${digits}")
  endforeach()
  math(EXPR value "0x${digits}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The first fault of an icon file, worded for the user, or nothing. An .ico
# file is an ICONDIR (reserved 0, type 1, the number of images), then a
# 16-byte entry per image that gives its size and place in the file; each
# image is a PNG or a bitmap (a BITMAPINFOHEADER, 40 bytes). The resource
# compiler takes images of any content, which Windows then cannot show.
function(_corvanta_icon_problem out icon)
  set(what "launcher ICON ${icon}")
  set(whole "The file is cut short or damaged: give a whole .ico file")
  set(problem "")
  if(NOT EXISTS "${icon}")
    set(problem "${what}: no such file. Give the path of a .ico file")
  elseif(IS_DIRECTORY "${icon}")
    set(problem "${what}: is a folder. Give the path of a .ico file")
  else()
    file(SIZE "${icon}" size)
    file(READ "${icon}" head LIMIT 8 HEX)
    if(size LESS 6)
      set(problem "${what}: ${size} bytes, too short for an icon. Give a .ico file")
    elseif(head MATCHES "^89504e470d0a1a0a")
      set(problem "${what}: is a PNG image, not an icon. Convert it to .ico")
    elseif(head MATCHES "^424d")
      set(problem "${what}: is a BMP image, not an icon. Convert it to .ico")
    elseif(head MATCHES "^00000200")
      set(problem "${what}: is a cursor (.cur), not an icon. Give a .ico file")
    elseif(NOT head MATCHES "^00000100")
      set(problem "${what}: does not start with an icon header (reserved 0, type 1). Give a .ico file")
    else()
      _corvanta_le(count "${head}" 4 2)
      math(EXPR listed "6 + 16 * ${count}")
      if(count EQUAL 0)
        set(problem "${what}: holds no images. Give a .ico file with at least one")
      elseif(size LESS listed)
        set(problem "${what}: lists ${count} images, but ends inside that list. ${whole}")
      else()
        math(EXPR list_bytes "16 * ${count}")
        file(READ "${icon}" entries OFFSET 6 LIMIT ${list_bytes} HEX)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
          math(EXPR at "16 * ${i}")
          _corvanta_le(width "${entries}" ${at} 1)
          math(EXPR at_height "${at} + 1")
          _corvanta_le(height "${entries}" ${at_height} 1)
          math(EXPR at_bytes "${at} + 8")
          _corvanta_le(bytes "${entries}" ${at_bytes} 4)
          math(EXPR at_offset "${at} + 12")
          _corvanta_le(offset "${entries}" ${at_offset} 4)
          if(width EQUAL 0)
            set(width 256)
          endif()
          if(height EQUAL 0)
            set(height 256)
          endif()
          math(EXPR number "${i} + 1")
          set(image "image ${number} of ${count} (${width}x${height})")
          math(EXPR end "${offset} + ${bytes}")
          if(bytes LESS 8)
            set(problem "${what}: ${image} has ${bytes} bytes, too few for an image. ${whole}")
          elseif(offset LESS listed OR end GREATER size)
            set(problem "${what}: ${image} lies at bytes ${offset} to ${end}, outside the file's ${size}. ${whole}")
          else()
            file(READ "${icon}" start OFFSET ${offset} LIMIT 8 HEX)
            if(NOT start MATCHES "^(89504e470d0a1a0a|28000000)")
              set(problem "${what}: ${image} is neither a PNG nor a bitmap. ${whole}")
            endif()
          endif()
          if(problem)
            break()
          endif()
        endforeach()
      endif()
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# The fault of a version text, or nothing: a version block holds four 16-bit
# numbers, and anything else would be cut silently by the resource compiler.
function(_corvanta_version_problem out version)
  set(problem "")
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    set(problem "launcher VERSION \"${version}\": give one to four numbers, such as 1.2.3.4")
  else()
    string(REPLACE "." ";" parts "${version}")
    list(TRANSFORM parts REPLACE "^0+([0-9])" "\\1")
    foreach(part IN LISTS parts)
      string(LENGTH "${part}" digits)
      if(digits GREATER 5 OR part GREATER 65535)
        set(problem "launcher VERSION \"${version}\": each number must be at most 65535, such as 1.2.3.4")
      endif()
    endforeach()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# corvanta_launcher_option_problems(<out-var> [ICON <file.ico>] [VERSION <a.b.c.d>])
# Sets <out-var> to the list of the options' faults, one line each that
# names the option and says what to do, or to nothing when there are none.
# An empty option stands for its default, which passes.
function(corvanta_launcher_option_problems out)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "ICON;VERSION" "")
  set(problems "")
  if(ARG_ICON)
    get_filename_component(icon "${ARG_ICON}" ABSOLUTE)
    _corvanta_icon_problem(problem "${icon}")
    if(problem)
      list(APPEND problems "${problem}")
    endif()
  endif()
  if(NOT "${ARG_VERSION}" STREQUAL "")
    _corvanta_version_problem(problem "${ARG_VERSION}")
    if(problem)
      list(APPEND problems "${problem}")
    endif()
  endif()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

# corvanta_archive_problem(<out-var> <archive>): the fault of an archive file
# that is to be linked into a launcher, or nothing; only its size is read.
function(corvanta_archive_problem out archive)
  set(problem "")
  if(NOT EXISTS "${archive}" OR IS_DIRECTORY "${archive}")
    set(problem "launcher ARCHIVE ${archive}: no such file")
  else()
    file(SIZE "${archive}" size)
    if(size GREATER CORVANTA_MAX_ARCHIVE_BYTES)
      math(EXPR mib "${CORVANTA_MAX_ARCHIVE_BYTES} / 1048576")
      set(problem "the archive ${archive} is ${size} bytes, more than a launcher can carry (at most ${CORVANTA_MAX_ARCHIVE_BYTES} bytes, ${mib} MiB). Leave some files out, or ship large data beside the launcher")
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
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
  if("${ARG_VERSION}" STREQUAL "")  # not NOT: "0" is a version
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

  corvanta_launcher_option_problems(problems ICON "${ARG_ICON}" VERSION "${ARG_VERSION}")
  if(problems)
    list(GET problems 0 problem)
    message(FATAL_ERROR "${problem}")
  endif()
  string(REPLACE "." ";" parts "${ARG_VERSION}")
  list(TRANSFORM parts REPLACE "^0+([0-9])" "\\1")
  list(APPEND parts 0 0 0)
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," CORVANTA_VERSION_COMMAS)
  list(JOIN parts "." CORVANTA_VERSION_DOTS)

  get_filename_component(archive "${ARG_ARCHIVE}" ABSOLUTE)
  get_filename_component(icon "${ARG_ICON}" ABSOLUTE)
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
