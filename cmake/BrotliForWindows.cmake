# The Brotli decoder for the Windows target, as the target `corvanta::brotlidec`,
# and the encoder, `corvanta::brotlienc` (for the packer's Windows build).
# Either compiled here from a source folder (CORVANTA_BROTLI_SOURCE_DIR: Debian's
# brotli source package, as scripts/setup fetches it, or any upstream checkout),
# or an installed one (MSYS2, vcpkg) found through pkg-config or CMake.
set(CORVANTA_BROTLI_SOURCE_DIR "" CACHE PATH "brotli source folder (holds c/dec, c/common)")

if(CORVANTA_BROTLI_SOURCE_DIR AND EXISTS "${CORVANTA_BROTLI_SOURCE_DIR}/c/dec/decode.c")
  # The folder itself, not a link to it (scripts/setup's build/third_party/
  # brotli names a versioned folder): when the link moves to another version,
  # every object is compiled anew, where make, comparing times through the
  # link, would keep the older version's objects beside the newer ones.
  get_filename_component(_brotli "${CORVANTA_BROTLI_SOURCE_DIR}" REALPATH)
  file(GLOB _brotli_sources CONFIGURE_DEPENDS "${_brotli}/c/common/*.c" "${_brotli}/c/dec/*.c")
  add_library(corvanta_brotlidec STATIC ${_brotli_sources})
  target_include_directories(corvanta_brotlidec SYSTEM PUBLIC
    $<BUILD_INTERFACE:${_brotli}/c/include>)
  target_compile_options(corvanta_brotlidec PRIVATE -O2 -ffunction-sections -fdata-sections)
  add_library(corvanta::brotlidec ALIAS corvanta_brotlidec)
  # The encoder shares c/common with the decoder, compiled there once.
  file(GLOB _brotli_encoder_sources CONFIGURE_DEPENDS "${_brotli}/c/enc/*.c")
  add_library(corvanta_brotlienc STATIC EXCLUDE_FROM_ALL ${_brotli_encoder_sources})
  target_compile_options(corvanta_brotlienc PRIVATE -O2)
  # As for the host (BrotliEncoderForHost.cmake): a failed allocation fails
  # the call. An installed encoder (below) keeps its own build's choice,
  # which upstream's default makes exit(1).
  target_compile_definitions(corvanta_brotlienc PRIVATE BROTLI_ENCODER_CLEANUP_ON_OOM)
  target_link_libraries(corvanta_brotlienc PUBLIC corvanta_brotlidec)
  add_library(corvanta::brotlienc ALIAS corvanta_brotlienc)
else()
  find_package(unofficial-brotli CONFIG QUIET)  # vcpkg
  if(TARGET unofficial::brotli::brotlidec)
    add_library(corvanta::brotlidec ALIAS unofficial::brotli::brotlidec)
    if(TARGET unofficial::brotli::brotlienc)
      add_library(corvanta::brotlienc ALIAS unofficial::brotli::brotlienc)
    endif()
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(WIN_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
    add_library(corvanta::brotlidec ALIAS PkgConfig::WIN_BROTLI)
    pkg_check_modules(WIN_BROTLI_ENCODER IMPORTED_TARGET libbrotlienc)
    if(TARGET PkgConfig::WIN_BROTLI_ENCODER)
      add_library(corvanta::brotlienc ALIAS PkgConfig::WIN_BROTLI_ENCODER)
    endif()
  endif()
endif()
