// The launcher stub (corvanta-stub.exe) is the launcher library linked alone:
// its entry point, wWinMain, is in main.cpp, and it carries neither an archive
// nor resources. `corvanta-pack launcher` appends both to a copy of it. This
// unit exists only because an executable target needs a source of its own.
