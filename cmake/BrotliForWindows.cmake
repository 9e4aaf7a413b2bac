# The Brotli decoder for the Windows target, as the target `corvanta::brotlidec`.
# Either compiled here from a source folder (CORVANTA_BROTLI_SOURCE_DIR: Debian's
# brotli source package, as scripts/setup fetches it, or any upstream checkout),
# or an installed one (MSYS2, vcpkg) found through pkg-config or CMake.
set(CORVANTA_BROTLI_SOURCE_DIR "" CACHE PATH "brotli source folder (holds c/dec, c/common)")

if(CORVANTA_BROTLI_SOURCE_DIR AND EXISTS "${CORVANTA_BROTLI_SOURCE_DIR}/c/dec/decode.c")
  file(GLOB _brotli_sources CONFIGURE_DEPENDS
    "${CORVANTA_BROTLI_SOURCE_DIR}/c/common/*.c" "${CORVANTA_BROTLI_SOURCE_DIR}/c/dec/*.c")
  add_library(corvanta_brotlidec STATIC ${_brotli_sources})
  target_include_directories(corvanta_brotlidec SYSTEM PUBLIC
    $<BUILD_INTERFACE:${CORVANTA_BROTLI_SOURCE_DIR}/c/include>)
  target_compile_options(corvanta_brotlidec PRIVATE -O2 -ffunction-sections -fdata-sections)
  add_library(corvanta::brotlidec ALIAS corvanta_brotlidec)
else()
  find_package(unofficial-brotli CONFIG QUIET)  # vcpkg
  if(TARGET unofficial::brotli::brotlidec)
    add_library(corvanta::brotlidec ALIAS unofficial::brotli::brotlidec)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(WIN_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
    add_library(corvanta::brotlidec ALIAS PkgConfig::WIN_BROTLI)
  endif()
endif()
