# find_package(CorvantaLauncher): corvanta_add_launcher() for any CMake
# project (a Windows build with the mingw toolchain, one with the host's
# compiler, or one without languages), against an installed prefix that holds
#   bin/corvanta-pack                   the host packer, which writes launchers
#   share/corvanta/corvanta-stub.exe    the prebuilt launcher it copies
#   share/corvanta/                     also the default icon, the manifest and
#                                       the mingw toolchain file
#   lib/cmake/CorvantaLauncher/         this package
# Nothing is compiled or linked for a launcher, so the package asks nothing
# of the project's compilers. Everything is found relative to this file, so
# the prefix may be moved.
get_filename_component(_corvanta_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

# The packer runs on the build machine: never searched among the target's files.
find_program(CORVANTA_PACK_EXECUTABLE corvanta-pack
  HINTS "${_corvanta_prefix}/bin" NO_CMAKE_FIND_ROOT_PATH
  DOC "the host packer, corvanta-pack")
if(NOT CORVANTA_PACK_EXECUTABLE)
  message(WARNING "CorvantaLauncher: corvanta-pack not found in ${_corvanta_prefix}/bin; "
    "set CORVANTA_PACK_EXECUTABLE to the host packer")
endif()
# The stub that `corvanta-pack launcher` copies, unless the project names another.
if(NOT CORVANTA_STUB)
  set(CORVANTA_STUB "${_corvanta_prefix}/share/corvanta/corvanta-stub.exe")
endif()
if(NOT EXISTS "${CORVANTA_STUB}")
  set(CorvantaLauncher_FOUND FALSE)
  set(CorvantaLauncher_NOT_FOUND_MESSAGE "CorvantaLauncher: no launcher stub at ${CORVANTA_STUB}")
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/CorvantaLauncher.cmake")
