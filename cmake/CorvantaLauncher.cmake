# corvanta_add_launcher: one launcher executable for one application.
#
#   corvanta_add_launcher(<target>
#     APP_DIR <folder> | ARCHIVE <file>     the application folder to pack, or an
#                                           archive embedded byte for byte, unchecked
#     [DEPENDS <target or file>...]         what must be built before APP_DIR is
#                                           packed, such as the application's own
#                                           executable target
#     [LAUNCH_PATH <./app.exe>]             the executable to start (default .\corvanta.exe)
#     [OUTPUT_NAME <name>]                  file name without .exe (default <target>)
#     [ICON <file.ico>] [VERSION <a.b.c.d>] [PRODUCT_NAME <text>] [DESCRIPTION <text>]
#     [COMPANY_NAME <text>] [COPYRIGHT <text>]
#     [QUALITY <0-11>] [WINDOW <10-24>])
#
# The launcher library is compiled once; each launcher is one link of it
# with its archive object and resources. Packing needs the host packer,
# CORVANTA_PACK_EXECUTABLE (the installed package finds it by itself).
#
# Works in the source tree (the library is the target corvanta_launcher) and
# from an installed package (find_package(CorvantaLauncher) gives
# corvanta::launcher).
include("${CMAKE_CURRENT_LIST_DIR}/CorvantaLauncherSources.cmake")

set(CORVANTA_LAUNCHER_LINK_OPTIONS
  -static -mwindows -municode -Wl,--gc-sections -s
  # The entry point lives in the launcher library, which the linker scans
  # before the C runtime that calls it.
  -Wl,-u,wWinMain
  # The launcher finds its archive through the section table, so nothing
  # refers to the archive object's .cvarch: this keeps --gc-sections from
  # dropping it. Where no archive object is linked (the stub) it is a no-op.
  -Wl,-u,ARCHIVE_BYTES
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
set(CORVANTA_LAUNCHER_SYSTEM_LIBRARIES ntdll)

# Each launcher compiles one assembler file and one resource script, and is
# linked by the C++ driver: the launcher library is C++.
enable_language(CXX)
enable_language(ASM)
enable_language(RC)

function(corvanta_add_launcher target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG ""
    "APP_DIR;ARCHIVE;LAUNCH_PATH;OUTPUT_NAME;ICON;VERSION;PRODUCT_NAME;DESCRIPTION;COMPANY_NAME;COPYRIGHT;QUALITY;WINDOW"
    "DEPENDS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "corvanta_add_launcher(${target}): unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if((NOT ARG_APP_DIR AND NOT ARG_ARCHIVE) OR (ARG_APP_DIR AND ARG_ARCHIVE))
    message(FATAL_ERROR "corvanta_add_launcher(${target}): give either APP_DIR or ARCHIVE")
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME "${target}")
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.launcher")
  file(MAKE_DIRECTORY "${dir}")

  if(ARG_APP_DIR)
    if(NOT CORVANTA_PACK_EXECUTABLE)
      message(FATAL_ERROR "corvanta_add_launcher(${target}): set CORVANTA_PACK_EXECUTABLE to the host packer")
    endif()
    get_filename_component(app "${ARG_APP_DIR}" ABSOLUTE)
    set(archive "${dir}/archive.bin")
    set(pack_options)
    if(ARG_LAUNCH_PATH)
      list(APPEND pack_options --launch "${ARG_LAUNCH_PATH}")
    endif()
    if(ARG_QUALITY)
      list(APPEND pack_options --quality "${ARG_QUALITY}")
    endif()
    if(ARG_WINDOW)
      list(APPEND pack_options --window "${ARG_WINDOW}")
    endif()
    # Files that are there when CMake runs; what DEPENDS builds is covered by
    # the dependency on it.
    file(GLOB_RECURSE app_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${app}/*")
    add_custom_command(OUTPUT "${archive}"
      COMMAND "${CORVANTA_PACK_EXECUTABLE}" pack "${app}" -o "${archive}" ${pack_options}
      DEPENDS ${app_files} ${ARG_DEPENDS} "${CORVANTA_PACK_EXECUTABLE}"
      COMMENT "Packing ${app}"
      VERBATIM)
  else()
    get_filename_component(archive "${ARG_ARCHIVE}" ABSOLUTE)
  endif()

  corvanta_write_launcher_sources(DIR "${dir}" ARCHIVE "${archive}"
    ICON "${ARG_ICON}" VERSION "${ARG_VERSION}" PRODUCT_NAME "${ARG_PRODUCT_NAME}"
    DESCRIPTION "${ARG_DESCRIPTION}" COMPANY_NAME "${ARG_COMPANY_NAME}"
    COPYRIGHT "${ARG_COPYRIGHT}" FILE_NAME "${ARG_OUTPUT_NAME}.exe")
  set_source_files_properties("${dir}/archive.S" PROPERTIES OBJECT_DEPENDS "${archive}")
  set_source_files_properties("${dir}/launcher.rc" PROPERTIES
    OBJECT_DEPENDS "${CORVANTA_LAUNCHER_ICON};${CORVANTA_LAUNCHER_MANIFEST}")
  add_executable(${target} WIN32 "${dir}/archive.S" "${dir}/launcher.rc")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT_NAME}" SUFFIX ".exe"
    LINKER_LANGUAGE CXX)
  target_link_options(${target} PRIVATE ${CORVANTA_LAUNCHER_LINK_OPTIONS})
  if(TARGET corvanta::launcher)
    set(library corvanta::launcher)
  else()
    set(library corvanta_launcher)
  endif()
  target_link_libraries(${target} PRIVATE ${library} ${CORVANTA_LAUNCHER_SYSTEM_LIBRARIES})
endfunction()
