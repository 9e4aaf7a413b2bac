# Links one launcher from the command line (cmake -P), outside any CMake
# project: the same generated sources and link as corvanta_add_launcher.
#
#   cmake -DBUILD_DIR=<windows build> -DARCHIVE=<file> -DOUT=<file.exe>
#         [-DICON=<file.ico>] [-DVERSION=..] [-DPRODUCT_NAME=..] [-DDESCRIPTION=..]
#         [-DCOMPANY_NAME=..] [-DCOPYRIGHT=..]
#         [-DWORK_DIR=<new folder>] [-DLINK_TEMP=<path beside OUT>]
#         -P cmake/LinkLauncher.cmake
#
# The output appears whole or not at all: it is linked under a hidden name
# of its own beside OUT and renamed over it, taking the mode and owner of
# the file it replaces. The generated sources and objects go to a folder of
# this link's own, so links run at the same moment share nothing: WORK_DIR,
# which the caller makes and removes (make launcher does, under a lock and
# a trap), or else a new folder under BUILD_DIR/launchers, removed when the
# link ends either way. LINK_TEMP names the hidden output, for a caller
# that must remove it when interrupted.
#
#   cmake -DCHECK=ON [-DICON=..] [-DVERSION=..] [-DARCHIVE=..] -P cmake/LinkLauncher.cmake
#
# only checks: it prints each fault of the options (and the archive's size)
# on one line of standard error, and nothing when there is none.
include("${CMAKE_CURRENT_LIST_DIR}/CorvantaLauncherSources.cmake")

if(CHECK)
  corvanta_launcher_option_problems(problems ICON "${ICON}" VERSION "${VERSION}")
  if(ARCHIVE)
    corvanta_archive_problem(problem "${ARCHIVE}")
    if(problem)
      list(APPEND problems "${problem}")
    endif()
  endif()
  foreach(problem IN LISTS problems)
    message(NOTICE "${problem}")
  endforeach()
  return()
endif()

foreach(required BUILD_DIR ARCHIVE OUT)
  if(NOT ${required})
    message(FATAL_ERROR "LinkLauncher: ${required} is required")
  endif()
endforeach()
include("${BUILD_DIR}/corvanta-launcher-link.cmake")  # written by the Windows build

get_filename_component(out "${OUT}" ABSOLUTE)
get_filename_component(out_name "${out}" NAME)
get_filename_component(out_dir "${out}" DIRECTORY)
corvanta_archive_problem(problem "${ARCHIVE}")
if(problem)
  message(FATAL_ERROR "${problem}")
endif()
if(WORK_DIR)
  set(work "${WORK_DIR}")
  set(own_work FALSE)
else()
  string(RANDOM LENGTH 12 suffix)
  set(work "${BUILD_DIR}/launchers/link-${suffix}")
  set(own_work TRUE)
endif()
if(LINK_TEMP)
  set(temp "${LINK_TEMP}")
else()
  string(RANDOM LENGTH 12 suffix)
  set(temp "${out_dir}/.${out_name}.tmp-${suffix}")
endif()

function(remove_work)
  file(REMOVE "${temp}")
  if(own_work)
    file(REMOVE_RECURSE "${work}")
  endif()
endfunction()
function(refuse text)
  remove_work()
  message(FATAL_ERROR "${text}")
endfunction()
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    refuse("LinkLauncher: failed: ${ARGN}")
  endif()
endfunction()

# Never a folder, a link (written through or replaced, it would surprise),
# nor a device, pipe or socket.
function(check_out)
  if(IS_SYMLINK "${out}")
    refuse("launcher OUT ${out}: is a symbolic link, which is neither written through nor replaced")
  elseif(IS_DIRECTORY "${out}")
    refuse("launcher OUT ${out}: is a folder")
  elseif(EXISTS "${out}")
    execute_process(COMMAND test -f "${out}" RESULT_VARIABLE not_regular)
    if(not_regular)
      refuse("launcher OUT ${out}: not a regular file, so never replaced")
    endif()
  endif()
  if(NOT IS_DIRECTORY "${out_dir}")
    refuse("launcher OUT ${out}: no folder ${out_dir}")
  endif()
endfunction()

check_out()
corvanta_launcher_option_problems(problems ICON "${ICON}" VERSION "${VERSION}")
if(problems)
  list(GET problems 0 problem)
  refuse("${problem}")
endif()
if(EXISTS "${work}")
  message(FATAL_ERROR "LinkLauncher: ${work} exists already; give a new folder")
endif()
file(MAKE_DIRECTORY "${work}")
corvanta_write_launcher_sources(DIR "${work}" ARCHIVE "${ARCHIVE}" ICON "${ICON}"
  VERSION "${VERSION}" PRODUCT_NAME "${PRODUCT_NAME}" DESCRIPTION "${DESCRIPTION}"
  COMPANY_NAME "${COMPANY_NAME}" COPYRIGHT "${COPYRIGHT}" FILE_NAME "${out_name}")
run("${CORVANTA_C_COMPILER}" -c "${work}/archive.S" -o "${work}/archive.o")
run("${CORVANTA_RC_COMPILER}" -O coff "${work}/launcher.rc" -o "${work}/launcher.res.o")
run("${CORVANTA_CXX_COMPILER}" ${CORVANTA_LAUNCHER_LINK_OPTIONS} "${work}/archive.o"
    "${work}/launcher.res.o" ${CORVANTA_LAUNCHER_LIBRARIES} -o "${temp}")
if(EXISTS "${out}" AND NOT IS_SYMLINK "${out}")
  # The owner where allowed (an unprivileged user can at most keep the
  # group), then the mode, which a change of owner may have cut.
  execute_process(COMMAND chown --reference=${out} -- "${temp}" RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    execute_process(COMMAND chgrp --reference=${out} -- "${temp}" ERROR_QUIET)
  endif()
  run(chmod --reference=${out} -- "${temp}")
endif()
check_out()  # again: it may have changed while the link ran
file(RENAME "${temp}" "${out}" RESULT renamed)
if(NOT renamed EQUAL 0)
  refuse("launcher OUT ${out}: cannot replace it: ${renamed}")
endif()
if(own_work)
  file(REMOVE_RECURSE "${work}")
endif()
