# The launcher's portable units: built into the launcher for Windows, and on
# their own for the host (unit tests, fuzzing, the packer's archive reading)
# and for the packer built for Windows. One list for every build.
set(_corvanta_portable ${CMAKE_CURRENT_LIST_DIR}/src)
set(CORVANTA_PORTABLE_SOURCES
  ${_corvanta_portable}/archive_rules.cpp
  ${_corvanta_portable}/bin_reader.cpp
  ${_corvanta_portable}/block_pool.cpp
  ${_corvanta_portable}/command_line.cpp
  ${_corvanta_portable}/environment_block.cpp
  ${_corvanta_portable}/escape.cpp
  ${_corvanta_portable}/fatal.cpp
  ${_corvanta_portable}/install_lock.cpp
  ${_corvanta_portable}/letter_case.cpp
  ${_corvanta_portable}/output_buffer.cpp
  ${_corvanta_portable}/md5.cpp
  ${_corvanta_portable}/run_options.cpp
  ${_corvanta_portable}/stream_decoder.cpp
  ${_corvanta_portable}/text.cpp
  ${_corvanta_portable}/windows_path.cpp)
