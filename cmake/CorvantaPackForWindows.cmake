# corvanta-pack.exe, the packer for a Windows build machine, built in a tree
# of its own (CORVANTA_WINDOWS_TOOL=ON with the mingw-w64 toolchain; see
# `make windows-tool`): a static console program with a Unicode entry point.
include(BrotliForWindows)
if(NOT TARGET corvanta::brotlienc)
  message(FATAL_ERROR "the packer needs the Brotli encoder for Windows: set CORVANTA_BROTLI_SOURCE_DIR")
endif()

# The launcher's portable units, as the host build's corvanta_core has them,
# with the host's fatal path (a report becomes an exception), Windows'
# virtual memory and the launcher's long-path form (win32.cpp).
include(${CMAKE_SOURCE_DIR}/libs/portable/PortableSources.cmake)
set(_portable ${CMAKE_SOURCE_DIR}/libs/portable/src)
add_library(corvanta_core STATIC
  ${CORVANTA_PORTABLE_SOURCES}
  ${_portable}/fatal_host.cpp
  ${_portable}/virtual_memory_win32.cpp
  ${_portable}/win32.cpp)
target_include_directories(corvanta_core PUBLIC ${_portable})
target_compile_definitions(corvanta_core PUBLIC UNICODE _UNICODE)
target_link_libraries(corvanta_core PUBLIC corvanta::brotlienc corvanta::brotlidec corvanta_flags)

add_subdirectory(tools/pack)
