# Installation rules (cmake --install). Each tree installs its half into the
# same prefix: the host tree the packer, its manual page and its licence,
# the Windows tree the launcher stub, the resources and the CMake package
# (cmake/CorvantaLauncherConfig.cmake describes the layout), and the launcher
# library and Brotli decoder the stub was linked from, for a user who links
# a launcher program of their own.
#
# The stub goes to share/corvanta/, beside the icon and the manifest: it is
# data for the target machine that the packer copies, not a program or a
# library of the build machine. `corvanta-pack launcher` looks for it at
# ../share/corvanta/corvanta-stub.exe from its own folder, so the prefix can
# be moved.
set(CORVANTA_PACKAGE_DIR lib/cmake/CorvantaLauncher)

if(TARGET corvanta-pack)
  install(TARGETS corvanta-pack RUNTIME DESTINATION bin)
  install(FILES LICENSE DESTINATION share/doc/corvanta)
  # share/man beside bin/ is where man looks for a program's page on PATH.
  install(FILES docs/corvanta-pack.1 DESTINATION share/man/man1)
endif()

if(TARGET corvanta_launcher)
  install(TARGETS corvanta_launcher ARCHIVE DESTINATION lib)
  install(TARGETS corvanta-stub RUNTIME DESTINATION share/corvanta)
  if(TARGET corvanta_brotlidec)
    install(TARGETS corvanta_brotlidec ARCHIVE DESTINATION lib)
  endif()
  install(FILES
      resources/corvanta.ico
      resources/launcher.manifest
      cmake/mingw-w64-x86_64.cmake
    DESTINATION share/corvanta)

  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(
    "${CMAKE_BINARY_DIR}/CorvantaLauncherConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion
    # The package links nothing into the user's project: fit for one of any
    # pointer size, or of no language at all.
    ARCH_INDEPENDENT)
  install(FILES
      cmake/CorvantaLauncherConfig.cmake
      "${CMAKE_BINARY_DIR}/CorvantaLauncherConfigVersion.cmake"
      cmake/CorvantaLauncher.cmake
    DESTINATION ${CORVANTA_PACKAGE_DIR})
endif()
