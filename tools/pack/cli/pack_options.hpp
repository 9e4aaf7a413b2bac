// The options of packing a folder, which `pack` and `launcher` share: one
// table for both commands' parsing and help.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "archive_writer.hpp"
#include "command_options.hpp"

namespace corvanta::pack {

// --launch, --quality, --window, --jobs, --part-size, --cache, --no-cache,
// --exclude, --exclude-from, --follow-links.
std::vector<OptionSpec> pack_option_specs();

// What the packing options given make of the defaults.
class PackOptions {
 public:
  // Takes `option` when it is one of pack_option_specs(); false otherwise.
  bool take(const GivenOption& option);
  // The first option taken that only packing uses (--jobs is not one:
  // decoding takes it too), or nothing.
  const std::optional<std::string_view>& first_packing_only() const { return first_packing_only_; }
  // The settings; the cache folder the default one unless chosen.
  PackSettings settings() const;

 private:
  PackSettings settings_;
  std::optional<std::filesystem::path> cache_;  // empty: --no-cache
  std::optional<std::string_view> first_packing_only_;
};

}  // namespace corvanta::pack
