# corvanta-pack.exe, the packer for a Windows build machine, built in a tree
# of its own (CORVANTA_WINDOWS_TOOL=ON with the mingw-w64 toolchain; see
# `make windows-tool`): a static console program with a Unicode entry point.
include(BrotliForWindows)
if(NOT TARGET corvanta::brotlienc)
  message(FATAL_ERROR "the packer needs the Brotli encoder for Windows: set CORVANTA_BROTLI_SOURCE_DIR")
endif()

# The launcher's portable units (corvanta_core, libs/portable), then the packer.
add_subdirectory(libs/portable)
add_subdirectory(tools/pack)
