# Links one launcher from the command line (cmake -P), outside any CMake
# project: the same generated sources and link as corvanta_add_launcher.
#
#   cmake -DBUILD_DIR=<windows build> -DARCHIVE=<file> -DOUT=<file.exe>
#         [-DICON=<file.ico>] [-DVERSION=..] [-DPRODUCT_NAME=..] [-DDESCRIPTION=..]
#         -P cmake/LinkLauncher.cmake
#
# The output appears whole or not at all: it is linked under a temporary
# name and renamed.
include("${CMAKE_CURRENT_LIST_DIR}/CorvantaLauncherSources.cmake")
foreach(required BUILD_DIR ARCHIVE OUT)
  if(NOT ${required})
    message(FATAL_ERROR "LinkLauncher: ${required} is required")
  endif()
endforeach()
include("${BUILD_DIR}/corvanta-launcher-link.cmake")  # written by the Windows build

get_filename_component(out "${OUT}" ABSOLUTE)
get_filename_component(out_name "${out}" NAME)
string(MD5 key "${out}")
set(work "${BUILD_DIR}/launchers/${key}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
corvanta_write_launcher_sources(DIR "${work}" ARCHIVE "${ARCHIVE}" ICON "${ICON}"
  VERSION "${VERSION}" PRODUCT_NAME "${PRODUCT_NAME}" DESCRIPTION "${DESCRIPTION}"
  COMPANY_NAME "${COMPANY_NAME}" COPYRIGHT "${COPYRIGHT}" FILE_NAME "${out_name}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE "${out}.tmp")
    message(FATAL_ERROR "LinkLauncher: failed: ${ARGN}")
  endif()
endfunction()

run("${CORVANTA_C_COMPILER}" -c "${work}/archive.S" -o "${work}/archive.o")
run("${CORVANTA_RC_COMPILER}" -O coff "${work}/launcher.rc" -o "${work}/launcher.res.o")
get_filename_component(out_dir "${out}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
run("${CORVANTA_CXX_COMPILER}" ${CORVANTA_LAUNCHER_LINK_OPTIONS} "${work}/archive.o"
    "${work}/launcher.res.o" ${CORVANTA_LAUNCHER_LIBRARIES} -o "${out}.tmp")
file(RENAME "${out}.tmp" "${out}")
file(REMOVE_RECURSE "${work}")
