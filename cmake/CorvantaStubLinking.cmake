# The link settings of the launcher stub (libs/portable): for this build's
# Windows tree only, never installed with the package, which links nothing.
set(CORVANTA_LAUNCHER_LINK_OPTIONS
  -static -mwindows -municode -Wl,--gc-sections -s
  # The entry point lives in the launcher library, which the linker scans
  # before the C runtime that calls it.
  -Wl,-u,wWinMain
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
set(CORVANTA_LAUNCHER_SYSTEM_LIBRARIES ntdll)
