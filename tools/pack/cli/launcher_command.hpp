// corvanta-pack launcher: packs an application folder (or takes an archive
// as it is) and writes a launcher from the prebuilt stub, with no compiler,
// resource compiler or linker.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "launcher_image.hpp"
#include "signing.hpp"

namespace corvanta::pack {

struct LauncherOptions {
  std::optional<std::filesystem::path> app_dir;  // packed with `pack` ...
  std::optional<std::filesystem::path> archive;  // ... or embedded byte for byte, unchecked
  std::filesystem::path output;
  PackSettings pack;
  std::optional<std::filesystem::path> icon;  // the built-in icon by default
  std::string version = "1.0.0.0";
  std::string product_name = "Corvanta";
  std::optional<std::string> description;  // product name + " launcher" by default
  std::string company_name;
  std::string copyright;
  std::optional<std::string> install_folder;  // APP_FOLDER_NAME, shared, by default
  std::optional<std::filesystem::path> stub;  // found beside the packer by default
  std::optional<std::string> source_date_epoch;
  std::optional<SigningOptions> signing;  // signed through osslsigncode when given
};

struct LauncherSummary {
  std::optional<PackSummary> pack;  // when a folder was packed
  std::uint64_t launcher_bytes = 0;
};

// Writes the launcher, signed when asked. Every option is checked (and the
// stub read) before any packing starts; the output appears whole, checked
// by reading it back, or not at all. Throws PackError with nothing left
// behind.
LauncherSummary make_launcher(const LauncherOptions& options, std::ostream& err);

// The stub beside the packer: `../share/corvanta/corvanta-stub.exe` from its
// own folder (an installed prefix), else `../windows/corvanta-stub.exe` (the
// build tree's build/native beside build/windows). Throws PackError naming
// both when neither exists.
std::filesystem::path default_stub_path();

}  // namespace corvanta::pack
