#include "pack_options.hpp"

#include "compression_cache.hpp"
#include "escape.hpp"
#include "exclude_pattern.hpp"
#include "input_file.hpp"
#include "launch_program.hpp"
#include "pack_error.hpp"
#include "platform.hpp"

namespace corvanta::pack {

namespace {

constexpr const char* URL_VARIABLE = "CORVANTA_REMOTE_CACHE";
constexpr const char* KEY_VARIABLE = "CORVANTA_REMOTE_CACHE_KEY";
constexpr const char* READ_ONLY_VARIABLE = "CORVANTA_REMOTE_CACHE_READ_ONLY";
constexpr const char* CA_FILE_VARIABLE = "CORVANTA_REMOTE_CACHE_CA_FILE";
// A key any shorter is one a team could guess.
constexpr std::size_t MIN_KEY_BYTES = 16;

std::chrono::milliseconds seconds_limit(const std::string& option, const std::string& value) {
  const int seconds = whole_number(option, value);
  if (seconds < 1 || seconds > 3600) throw UsageError{option + " " + value + ": must lie between 1 and 3600"};
  return std::chrono::seconds(seconds);
}

}  // namespace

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
      {"--remote-cache", "", "URL",
       "also look streams up in a store build machines share\n(http://, https://, redis://, rediss://; default\n$CORVANTA_REMOTE_CACHE), see docs/remote-cache.md"},
      {"--remote-cache-key-file", "", "FILE",
       "the team's key for the tags (default:\n$CORVANTA_REMOTE_CACHE_KEY, the key itself)"},
      {"--remote-cache-ca-file", "", "FILE",
       "trust the certificates in FILE (PEM) for https://\nand rediss:// instead of the system's (default\n"
       "$CORVANTA_REMOTE_CACHE_CA_FILE)"},
      {"--remote-cache-read-only", "", "", "only read the store (also\nCORVANTA_REMOTE_CACHE_READ_ONLY=1)"},
      {"--remote-cache-timeout", "", "SECONDS", "each request's limit (default 10)"},
      {"--remote-cache-connect-timeout", "", "SECONDS", "limit to connect (default 2)"},
      {"--no-remote-cache", "", "", "use no store, whatever CORVANTA_REMOTE_CACHE says"},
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
  } else if (name == "--remote-cache") {
    remote_url_ = option.value;
  } else if (name == "--no-remote-cache") {
    remote_url_ = std::string();
  } else if (name == "--remote-cache-key-file") {
    if (option.value.empty()) throw UsageError{"--remote-cache-key-file: needs a file"};
    remote_key_file_ = platform::path_of(option.value);
  } else if (name == "--remote-cache-ca-file") {
    if (option.value.empty()) throw UsageError{"--remote-cache-ca-file: needs a file"};
    remote_ca_file_ = platform::path_of(option.value);
  } else if (name == "--remote-cache-read-only") {
    remote_read_only_ = true;
  } else if (name == "--remote-cache-timeout") {
    remote_limits_.request = seconds_limit(name, option.value);
  } else if (name == "--remote-cache-connect-timeout") {
    remote_limits_.connect = seconds_limit(name, option.value);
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

PackSettings PackOptions::settings(bool packing) const {
  PackSettings settings = settings_;
  settings.cache_dir = cache_ ? *cache_ : default_cache_folder();
  if (packing) settings.remote_cache = remote_cache();
  return settings;
}

std::optional<RemoteCacheSettings> PackOptions::remote_cache() const {
  // The URL may hold credentials: no message below repeats it.
  const bool from_option = remote_url_.has_value();
  const std::string text = from_option ? *remote_url_ : platform::environment(URL_VARIABLE).value_or("");
  if (text.empty()) return std::nullopt;
  const std::string source = from_option ? "--remote-cache" : URL_VARIABLE;
  StoreUrlParse parsed = parse_store_url(text);
  if (!parsed.url) throw UsageError{source + ": the URL " + parsed.problem};

  RemoteCacheSettings remote{*parsed.url, {}, remote_read_only_, remote_limits_, {}};
  // The CA file is read here so that a missing one is an error, not a
  // fault of the store that a pack would go on without.
  if (remote_ca_file_) {
    read_file(*remote_ca_file_, "--remote-cache-ca-file");
    remote.trust.ca_file = remote_ca_file_->string();
  } else if (std::optional<std::string> ca_file = platform::environment(CA_FILE_VARIABLE); ca_file && !ca_file->empty()) {
    read_file(platform::path_of(*ca_file), CA_FILE_VARIABLE);
    remote.trust.ca_file = *ca_file;
  }
  if (std::optional<std::string> why = store_unsupported(remote.url, remote.trust))
    throw UsageError{source + ": " + *why};

  std::string key_source = "--remote-cache-key-file";
  if (remote_key_file_) {
    remote.key = read_file(*remote_key_file_, "--remote-cache-key-file");
  } else if (std::optional<std::string> key = platform::environment(KEY_VARIABLE)) {
    remote.key.assign(key->begin(), key->end());
    key_source = KEY_VARIABLE;
  } else {
    throw UsageError{source + ": a remote cache needs the team's key (--remote-cache-key-file FILE or " +
                     KEY_VARIABLE + ")"};
  }
  // A key kept in a file usually ends with a line end, which is no part of it.
  while (!remote.key.empty() && (remote.key.back() == '\n' || remote.key.back() == '\r')) remote.key.pop_back();
  if (remote.key.size() < MIN_KEY_BYTES)
    throw UsageError{key_source + ": the key must hold at least " + std::to_string(MIN_KEY_BYTES) + " bytes"};
  if (platform::environment(READ_ONLY_VARIABLE).value_or("") == "1") remote.read_only = true;
  return remote;
}

}  // namespace corvanta::pack
