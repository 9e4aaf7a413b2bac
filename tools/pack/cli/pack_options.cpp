#include "pack_options.hpp"

#include "compression_cache.hpp"
#include "escape.hpp"
#include "exclude_pattern.hpp"
#include "input_file.hpp"
#include "launch_program.hpp"
#include "pack_error.hpp"
#include "platform.hpp"

namespace corvanta::pack {

std::vector<OptionSpec> pack_option_specs() {
  return {
      {"--launch", "", "PATH", "the application's executable inside APP_DIR\n(default .\\corvanta.exe; '/' works too)"},
      {"--quality", "", "Q", "Brotli quality 0..11 (default 11)"},
      {"--window", "", "W", "Brotli window bits 10..24 (default 22)"},
      {"--jobs", "", "N", "compressing threads (default and at most: every core)"},
      {"--part-size", "", "SIZE",
       "compress files longer than SIZE as parts of SIZE on\nseveral threads, still one stream each (default 16M,\n"
       "at least 1M; 0: one thread per file). The archive is\nthe same for every --jobs."},
      {"--cache", "", "DIR",
       "keep compressed streams in DIR (default\n$XDG_CACHE_HOME/corvanta or ~/.cache/corvanta;\n"
       "on Windows %LOCALAPPDATA%\\corvanta-pack\\cache)"},
      {"--no-cache", "", "", "neither read nor store compressed streams"},
      {"--exclude", "", "PATTERN",
       "leave out what matches PATTERN, a path relative to\nAPP_DIR (repeatable): * ? [a-z] within a name, ** any\n"
       "folders, a trailing / folders only; a pattern without\n/ matches at any depth (*.pdb, .git/)"},
      {"--exclude-from", "", "FILE", "leave out what FILE's patterns match, one a line\n(# comments and blank lines skipped)"},
      {"--follow-links", "", "",
       "store what a symbolic link leads to when that lies\ninside APP_DIR (a link leading outside is refused)"},
  };
}

bool PackOptions::take(const GivenOption& option) {
  const std::string name(option.name);
  if (name == "--jobs") {
    settings_.jobs = job_count(name, option.value);
    return true;
  }
  if (name == "--launch") {
    settings_.launch_path = option.value;
  } else if (name == "--quality") {
    settings_.quality = whole_number(name, option.value);
  } else if (name == "--window") {
    settings_.window = whole_number(name, option.value);
  } else if (name == "--part-size") {
    settings_.part_size = byte_size(name, option.value);
  } else if (name == "--cache") {
    if (option.value.empty()) throw UsageError{"--cache: needs a folder"};
    cache_ = platform::path_of(option.value);
  } else if (name == "--no-cache") {
    cache_ = std::filesystem::path();
  } else if (name == "--exclude") {
    std::string problem;
    std::optional<ExcludePattern> pattern = ExcludePattern::parse(option.value, problem);
    if (!pattern) throw UsageError{"--exclude " + escape_quoted(option.value) + ": " + problem};
    settings_.scan.exclude.push_back({std::move(*pattern), "--exclude", true});
  } else if (name == "--exclude-from") {
    if (option.value.empty()) throw UsageError{"--exclude-from: needs a file"};
    const std::filesystem::path file = platform::path_of(option.value);
    // Named alike on both systems (Windows cannot open a folder as a file).
    int error = 0;
    if (std::optional<platform::Status> status = platform::followed_status_of(file, error);
        status && status->kind == platform::Kind::folder)
      throw PackError("--exclude-from " + option.value + ": is a folder, not a file");
    const std::vector<std::uint8_t> bytes = read_file(file, "--exclude-from");
    std::string problem;
    std::optional<std::vector<ExcludeRule>> rules = exclude_rules_from(
        {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, "--exclude-from " + option.value, problem);
    if (!rules) throw PackError(problem);
    for (ExcludeRule& rule : *rules) settings_.scan.exclude.push_back(std::move(rule));
  } else if (name == "--follow-links") {
    settings_.scan.follow_links = true;
  } else {
    return false;
  }
  if (!first_packing_only_) first_packing_only_ = option.name;
  refuse_as_usage([&] {
    check_settings(settings_);
    if (name == "--launch") launch_path_form(settings_.launch_path);
  });
  return true;
}

// Works on a copy, and looks up the default folder only when neither --cache nor --no-cache was
// taken.
PackSettings PackOptions::settings() const {
  PackSettings settings = settings_;
  settings.cache_dir = cache_ ? *cache_ : default_cache_folder();
  return settings;
}

}  // namespace corvanta::pack
