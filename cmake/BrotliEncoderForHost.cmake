# The Brotli encoder for the host packer, as the target `corvanta::brotlienc`:
# compiled from the source folder scripts/setup fetches (Debian 13's 1.1.0,
# whose encoder can write one part of a longer stream), c/enc with the
# c/common it needs. Its symbols are hidden: the decoder stays the system's
# libbrotlidec, and the system's libbrotlicommon that it loads must not be
# overridden by this copy's.
set(CORVANTA_BROTLI_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/third_party/brotli" CACHE PATH
  "brotli source folder (holds c/enc, c/common)")
if(NOT EXISTS "${CORVANTA_BROTLI_SOURCE_DIR}/c/enc/encode.c")
  message(FATAL_ERROR "no brotli source in ${CORVANTA_BROTLI_SOURCE_DIR}: run scripts/setup")
endif()
# The folder itself, not the link to it: see BrotliForWindows.cmake.
get_filename_component(_brotli "${CORVANTA_BROTLI_SOURCE_DIR}" REALPATH)
file(GLOB _brotli_encoder_sources CONFIGURE_DEPENDS "${_brotli}/c/common/*.c" "${_brotli}/c/enc/*.c")
add_library(corvanta_brotlienc STATIC ${_brotli_encoder_sources})
target_include_directories(corvanta_brotlienc SYSTEM PUBLIC ${_brotli}/c/include)
target_compile_options(corvanta_brotlienc PRIVATE -O2 -fvisibility=hidden)
# A failed allocation fails the call (the packer reports "out of memory")
# instead of exit(1) from inside a worker thread, Brotli's default.
target_compile_definitions(corvanta_brotlienc PRIVATE BROTLI_ENCODER_CLEANUP_ON_OOM)
set_target_properties(corvanta_brotlienc PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(corvanta_brotlienc PRIVATE m)
add_library(corvanta::brotlienc ALIAS corvanta_brotlienc)
