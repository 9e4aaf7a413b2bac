# find_package(CorvantaLauncher): corvanta_add_launcher() for a user's own
# Windows build, against an installed prefix that holds
#   bin/corvanta-pack                   the host packer
#   lib/libcorvanta_launcher.a          the launcher, compiled once
#   lib/libcorvanta_brotlidec.a         the Brotli decoder it links (when the
#                                       build compiled it from source)
#   share/corvanta/                     default icon, manifest, toolchain file
#   lib/cmake/CorvantaLauncher/         this package
# Everything is found relative to this file, so the prefix may be moved.
get_filename_component(_corvanta_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT WIN32)
  set(CorvantaLauncher_FOUND FALSE)
  set(CorvantaLauncher_NOT_FOUND_MESSAGE
    "CorvantaLauncher builds Windows programs: configure with a mingw-w64 toolchain file, such as ${_corvanta_prefix}/share/corvanta/mingw-w64-x86_64.cmake")
  return()
endif()

if(NOT TARGET corvanta::brotlidec)
  if(EXISTS "${_corvanta_prefix}/lib/libcorvanta_brotlidec.a")
    add_library(corvanta::brotlidec STATIC IMPORTED)
    set_target_properties(corvanta::brotlidec PROPERTIES
      IMPORTED_LOCATION "${_corvanta_prefix}/lib/libcorvanta_brotlidec.a")
  else()
    # The build used an installed Brotli (MSYS2, vcpkg): find it the same way.
    set(CORVANTA_BROTLI_SOURCE_DIR "")
    include("${CMAKE_CURRENT_LIST_DIR}/BrotliForWindows.cmake")
  endif()
endif()
if(NOT TARGET corvanta::launcher)
  add_library(corvanta::launcher STATIC IMPORTED)
  set_target_properties(corvanta::launcher PROPERTIES
    IMPORTED_LOCATION "${_corvanta_prefix}/lib/libcorvanta_launcher.a"
    INTERFACE_LINK_LIBRARIES corvanta::brotlidec)
endif()

# The packer runs on the build machine: never searched among the target's files.
find_program(CORVANTA_PACK_EXECUTABLE corvanta-pack
  HINTS "${_corvanta_prefix}/bin" NO_CMAKE_FIND_ROOT_PATH
  DOC "the host packer, corvanta-pack")
if(NOT CORVANTA_PACK_EXECUTABLE)
  message(WARNING "CorvantaLauncher: corvanta-pack not found in ${_corvanta_prefix}/bin; "
    "set CORVANTA_PACK_EXECUTABLE to pack application folders")
endif()

set(CORVANTA_RESOURCE_DIR "${_corvanta_prefix}/share/corvanta")
include("${CMAKE_CURRENT_LIST_DIR}/CorvantaLauncher.cmake")
