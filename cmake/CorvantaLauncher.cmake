# corvanta_add_launcher: one launcher executable for one application.
#
#   corvanta_add_launcher(<target>
#     APP_DIR <folder> | ARCHIVE <file>     the application folder to pack, or an
#                                           archive embedded byte for byte, unchecked
#     [DEPENDS <target or file>...]         what must be built before APP_DIR is
#                                           packed, such as the application's own
#                                           executable target
#     [LAUNCH_PATH <./app.exe>]             the executable to start (default .\corvanta.exe)
#     [OUTPUT_NAME <name>]                  file name without .exe (default <target>)
#     [ICON <file.ico>] [VERSION <a.b.c.d>] [PRODUCT_NAME <text>] [DESCRIPTION <text>]
#     [COMPANY_NAME <text>] [COPYRIGHT <text>]
#     [QUALITY <0-11>] [WINDOW <10-24>]
#     [PART_SIZE <size>]                    as --part-size: 16M, 0 for one thread per file
#     [INSTALL_FOLDER <name>]               the folder under %LOCALAPPDATA% (default corvanta)
#     [EXCLUDE <pattern>...]                as --exclude, once per pattern: leave out what matches
#     [EXCLUDE_FROM <file>]                 as --exclude-from: the patterns of a file, one a line
#     [FOLLOW_LINKS]                        as --follow-links: store what a link inside APP_DIR leads to
#     [SIGN_PKCS12 <file.p12> SIGN_PASSWORD_FILE <file> | SIGN_PASSWORD_ENV <variable>
#      [TIMESTAMP_URL <url>]])              Authenticode signing through osslsigncode
#     [SIGN_PKCS11_MODULE <lib.so> SIGN_KEY <pkcs11:URI> SIGN_CERT <pkcs11:URI or file>
#      SIGN_PASSWORD_FILE <file> | SIGN_PASSWORD_ENV <variable> [TIMESTAMP_URL <url>]]
#                                           or with a key on a token, the PIN as a password
#     [SIGN_COMMAND <template>]             ... or a signer of your own, {file} the launcher
#     [SIGN_CERT_SHA1 <thumbprint> [SIGNTOOL <file>]])  ... or signtool (Windows packer only)
#
# The launcher is written by the host packer, `corvanta-pack launcher`, from
# the prebuilt launcher stub: no compiler or linker runs for it, so any
# project may call this, one with the mingw toolchain, one with the host's
# compiler or one of no languages (project(x LANGUAGES NONE)). The target
# is a custom target that builds <OUTPUT_NAME>.exe in the runtime output
# folder (CMAKE_RUNTIME_OUTPUT_DIRECTORY, else the current binary folder);
# its property CORVANTA_LAUNCHER_FILE holds the file's path.
#
# It needs the packer, CORVANTA_PACK_EXECUTABLE, and the stub, CORVANTA_STUB
# (the installed package sets both; in the source tree the stub is the
# target corvanta-stub).

function(corvanta_add_launcher target)
  # PARSE_ARGV keeps a semicolon inside a text as it is.
  cmake_parse_arguments(PARSE_ARGV 1 ARG "FOLLOW_LINKS"
    "APP_DIR;ARCHIVE;LAUNCH_PATH;OUTPUT_NAME;ICON;VERSION;PRODUCT_NAME;DESCRIPTION;COMPANY_NAME;COPYRIGHT;QUALITY;WINDOW;PART_SIZE;INSTALL_FOLDER;SIGN_PKCS12;SIGN_PASSWORD_FILE;SIGN_PASSWORD_ENV;TIMESTAMP_URL;SIGN_PKCS11_MODULE;SIGN_KEY;SIGN_CERT;SIGN_COMMAND;SIGN_CERT_SHA1;SIGNTOOL;EXCLUDE_FROM"
    "DEPENDS;EXCLUDE")
  set(what "corvanta_add_launcher(${target})")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${what}: unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if((NOT ARG_APP_DIR AND NOT ARG_ARCHIVE) OR (ARG_APP_DIR AND ARG_ARCHIVE))
    message(FATAL_ERROR "${what}: give either APP_DIR or ARCHIVE")
  endif()
  if(NOT CORVANTA_PACK_EXECUTABLE)
    message(FATAL_ERROR "${what}: set CORVANTA_PACK_EXECUTABLE to the host packer, corvanta-pack")
  endif()
  if(CORVANTA_STUB)
    set(stub "${CORVANTA_STUB}")
    set(stub_depends "${CORVANTA_STUB}")
  elseif(TARGET corvanta-stub)
    set(stub "$<TARGET_FILE:corvanta-stub>")
    set(stub_depends corvanta-stub)
  else()
    message(FATAL_ERROR "${what}: set CORVANTA_STUB to the launcher stub, corvanta-stub.exe")
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME "${target}")
  endif()
  if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set(out "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${ARG_OUTPUT_NAME}.exe")
  else()
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT_NAME}.exe")
  endif()

  set(command "${CORVANTA_PACK_EXECUTABLE}" launcher)
  set(depends "${CORVANTA_PACK_EXECUTABLE}" ${stub_depends} ${ARG_DEPENDS})
  if(ARG_APP_DIR)
    get_filename_component(app "${ARG_APP_DIR}" ABSOLUTE)
    list(APPEND command "${app}")
    # Files that are there when CMake runs; what DEPENDS builds is covered by
    # the dependency on it.
    file(GLOB_RECURSE app_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${app}/*")
    list(APPEND depends ${app_files})
  else()
    get_filename_component(archive "${ARG_ARCHIVE}" ABSOLUTE)
    list(APPEND command --archive "${archive}")
    list(APPEND depends "${archive}")
  endif()
  list(APPEND command -o "${out}" --stub "${stub}")
  foreach(option LAUNCH_PATH:launch ICON:icon VERSION:version PRODUCT_NAME:product-name
                 DESCRIPTION:description COMPANY_NAME:company-name COPYRIGHT:copyright QUALITY:quality
                 WINDOW:window PART_SIZE:part-size INSTALL_FOLDER:install-folder SIGN_PKCS12:sign-pkcs12
                 SIGN_PASSWORD_FILE:password-file SIGN_PASSWORD_ENV:password-env TIMESTAMP_URL:timestamp-url
                 SIGN_PKCS11_MODULE:sign-pkcs11-module SIGN_KEY:sign-key SIGN_CERT:sign-cert
                 SIGN_COMMAND:sign-command SIGN_CERT_SHA1:sign-cert-sha1 SIGNTOOL:signtool)
    string(REPLACE ":" ";" pair "${option}")
    list(GET pair 0 name)
    list(GET pair 1 flag)
    if(NOT "${ARG_${name}}" STREQUAL "")  # not NOT: "0" is a version
      set(value "${ARG_${name}}")
      # A certificate given as a pkcs11: URI is no file.
      if(name MATCHES "^(ICON|SIGN_PKCS12|SIGN_PASSWORD_FILE|SIGN_PKCS11_MODULE|SIGNTOOL)$" OR
         (name STREQUAL "SIGN_CERT" AND NOT value MATCHES "^pkcs11:"))
        get_filename_component(value "${value}" ABSOLUTE)
        list(APPEND depends "${value}")
      endif()
      # A semicolon would split the argument in two.
      string(REPLACE ";" "$<SEMICOLON>" value "${value}")
      list(APPEND command "--${flag}" "${value}")
    endif()
  endforeach()

  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(APPEND command --exclude "${pattern}")
  endforeach()
  if(DEFINED ARG_EXCLUDE_FROM)
    get_filename_component(exclude_from "${ARG_EXCLUDE_FROM}" ABSOLUTE)
    list(APPEND command --exclude-from "${exclude_from}")
    list(APPEND depends "${exclude_from}")
  endif()
  if(ARG_FOLLOW_LINKS)
    list(APPEND command --follow-links)
  endif()

  # The packer writes into an existing folder; the runtime output folder
  # exists only once an executable of the project's own is linked there.
  get_filename_component(out_dir "${out}" DIRECTORY)
  add_custom_command(OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out_dir}"
    COMMAND ${command}
    DEPENDS ${depends}
    COMMENT "Writing the launcher ${ARG_OUTPUT_NAME}.exe"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${out}")
  set_target_properties(${target} PROPERTIES CORVANTA_LAUNCHER_FILE "${out}")
endfunction()
