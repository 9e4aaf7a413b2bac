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
// --exclude, --exclude-from, --follow-links, and the remote cache's options.
std::vector<OptionSpec> pack_option_specs();

// What the packing options given make of the defaults.
class PackOptions {
 public:
  // Takes `option` when it is one of pack_option_specs(); false otherwise.
  bool take(const GivenOption& option);
  // The first option taken that only packing uses (--jobs is not one:
  // decoding takes it too), or nothing.
  const std::optional<std::string_view>& first_packing_only() const { return first_packing_only_; }
  // The settings; the cache folder the default one unless chosen, the
  // remote cache the environment's unless chosen. Throws UsageError for a
  // remote cache that cannot be used as given. Without `packing` (an
  // archive embedded as it is) no remote cache is looked at.
  PackSettings settings(bool packing = true) const;

 private:
  PackSettings settings_;
  std::optional<std::filesystem::path> cache_;  // empty: --no-cache
  std::optional<std::string_view> first_packing_only_;
  std::optional<RemoteCacheSettings> remote_cache() const;
  std::optional<std::string> remote_url_;  // empty: --no-remote-cache
  std::optional<std::filesystem::path> remote_key_file_;
  std::optional<std::filesystem::path> remote_ca_file_;
  bool remote_read_only_ = false;
  StoreLimits remote_limits_;
};

}  // namespace corvanta::pack
