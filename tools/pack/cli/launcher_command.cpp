#include "launcher_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "build_record.hpp"
#include "command_options.hpp"
#include "commands.hpp"
#include "compression_cache.hpp"
#include "escape.hpp"
#include "input_file.hpp"
#include "output_path.hpp"
#include "temp_file.hpp"
#include "launcher_defaults.hpp"
#include "embedded_archive.hpp"
#include "windows_names.hpp"
#include "pack_error.hpp"
#include "pack_options.hpp"
#include "platform.hpp"
#include "sign_command.hpp"
#include "signature_check.hpp"
#include "timestamp_server.hpp"
#include "tree_scan.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

void signing_option(LauncherOptions& options, const std::string& option, const std::string& value) {
  SigningOptions& signing = options.signing ? *options.signing : options.signing.emplace();
  if (option == "--sign-pkcs12") signing.pkcs12 = value;
  if (option == "--sign-pkcs11-module") signing.pkcs11_module = value;
  if (option == "--sign-key") signing.key = value;
  if (option == "--sign-cert") signing.certificate = value;
  if (option == "--password-file") signing.password_file = value;
  if (option == "--password-env") signing.password_env = value;
  if (option == "--timestamp-url") signing.timestamp_urls.push_back(value);
  if (option == "--sign-command") signing.command = value;
  if (option == "--sign-cert-sha1") signing.cert_sha1 = value;
  if (option == "--signtool") signing.signtool = platform::path_of(value);
}

// One signing key: a PKCS#12 file, or a token's module with a key and its
// certificate on it.
void check_signing_key_choice(const SigningOptions& signing) {
  // Either half of a token's pair counts, so that a lone --sign-key or --sign-cert is noticed too.
  const bool token_part = !signing.key.empty() || !signing.certificate.empty();
  if (!signing.pkcs12.empty() && (signing.pkcs11_module || token_part))
    throw UsageError{"--sign-pkcs12 and --sign-pkcs11-module: give one signing key, a PKCS#12 file or a key on "
                     "a token"};
  // From here on at most one kind of key is given. A module needs both its key and its
  // certificate, and each is asked for by its own message.
  if (signing.pkcs11_module && signing.key.empty())
    throw UsageError{"--sign-pkcs11-module: give the key on the token with --sign-key pkcs11:URI"};
  if (signing.pkcs11_module && signing.certificate.empty())
    throw UsageError{"--sign-pkcs11-module: give the key's certificate with --sign-cert pkcs11:URI or FILE"};
  // Without a module the two options have nothing to belong to, as when --sign-key is given alone.
  if (!signing.pkcs11_module && token_part)
    throw UsageError{"--sign-key and --sign-cert are for --sign-pkcs11-module LIB.so"};
  // Options are left that only assist a signature, such as --timestamp-url on its own, with
  // nothing that could sign.
  if (signing.pkcs12.empty() && !signing.pkcs11_module && !signs_by_command(signing))
    throw UsageError{"--password-file, --password-env and --timestamp-url are for --sign-pkcs12 FILE or "
                     "--sign-pkcs11-module LIB.so (or --sign-command, --sign-cert-sha1)"};
}

// The options only the launcher command takes, in its help's order: the
// output, the archive, then after the packing options the launcher's own.
std::vector<OptionSpec> launcher_option_specs() {
  std::vector<OptionSpec> options{
      {"--output", "-o", "OUT.exe", "the launcher to write"},
      {"--archive", "", "FILE", "embed FILE as it is (unchecked) instead of packing APP_DIR"},
  };
  for (const OptionSpec& option : pack_option_specs()) options.push_back(option);
  const std::vector<OptionSpec> own{
      {"--icon", "", "FILE.ico", "the launcher's icon (default: the Corvanta icon)"},
      {"--version", "", "A[.B[.C[.D]]]", "file and product version, each number at most 65535\n(default 1.0.0.0)"},
      {"--product-name", "", "TEXT", "product name in the version block (default Corvanta)"},
      {"--description", "", "TEXT", "file description (default: the product name + \" launcher\")"},
      {"--company-name", "", "TEXT", "company name (default empty)"},
      {"--copyright", "", "TEXT", "legal copyright (default empty)"},
      {"--install-folder", "", "NAME",
       "the folder under the user's local application data\nthat the launcher installs into (default corvanta)"},
      {"--stub", "", "FILE",
       "the launcher stub (default: corvanta-stub.exe from\n../share/corvanta or ../windows beside the packer)"},
      {"", "", "",
       "Signing (Authenticode, through osslsigncode; OUT.exe is replaced by the\n"
       "signed launcher only once it is whole):"},
      {"--sign-pkcs12", "", "FILE", "the certificate and private key, a PKCS#12 file"},
      {"--sign-pkcs11-module", "", "LIB.so",
       "or a key on a token, through its PKCS#11 library\n(OpenSSL's PKCS#11 engine loads it), with:"},
      {"--sign-key", "", "URI",
       "the private key's pkcs11: URI (RFC 7512), such as\npkcs11:token=NAME;object=LABEL;type=private"},
      {"--sign-cert", "", "URI|FILE", "its certificate: a pkcs11: URI or a PEM or DER file"},
      {"--password-file", "", "FILE", "the password (or the token's PIN), on the file's first line"},
      {"--password-env", "", "NAME",
       "the password (or PIN), in the environment variable NAME\n(neither is ever taken on the command line)"},
      {"--timestamp-url", "", "URL",
       "an RFC 3161 time-stamp server (default: none); give it\nagain for fallbacks, tried in order, each twice; one\n"
       "must stamp a digest of ours before anything is packed"},
      {"--sign-command", "", "TEMPLATE",
       "sign with a command of your own instead, run with no\nshell on the unsigned launcher, which it signs in\n"
       "place: {file} is its path; words are split at spaces,\n\"...\" and '...' quote, a backslash is a plain "
       "character\n(a password given as above reaches its standard input)"},
      {"--sign-cert-sha1", "", "T",
       "Windows build: sign through signtool with the\ncertificate of SHA-1 thumbprint T (40 hex digits) of\n"
       "the user's or the machine's certificate store"},
      {"--signtool", "", "FILE", "Windows build: the signtool.exe to run (default: PATH)"},
      {"", "", "", "Output:"},
      {"--json", "", "", "print the build's record as one JSON object on standard output"},
  };
  options.insert(options.end(), own.begin(), own.end());
  return options;
}

// Gives the message for an option that is refused, or an empty string for one that is not. Names
// are compared whole, apart from the form --password=..., so --password-file and --password-env
// pass.
std::string refused_option(std::string_view arg) {
  if (arg == "--password" || arg == "--pass" || arg == "-pass" || arg.starts_with("--password="))
    return std::string(arg) + ": a password is never taken on the command line, where any user can read it; "
           "use --password-file FILE or --password-env NAME";
  return {};
}

// Refuses what no file could make right: the version, the version block's
// texts, the output's file name (its OriginalFilename) and the install
// folder's name.
void check_launcher_values(const LauncherOptions& options) {
  parse_file_version(options.version);
  for (auto [option, text] :
       {std::pair{"--product-name", &options.product_name},
        std::pair{"--company-name", &options.company_name}, std::pair{"--copyright", &options.copyright}})
    if (std::optional<std::string> problem = version_text_problem(*text))
      throw PackError(std::string(option) + ": " + *problem);
  if (options.description)
    if (std::optional<std::string> problem = version_text_problem(*options.description))
      throw PackError("--description: " + *problem);
  if (std::optional<std::string> problem = version_text_problem(platform::utf8_of(options.output.filename())))
    throw PackError("-o " + escape_quoted(platform::utf8_of(options.output)) +
                    ": the file name, which the version block carries as OriginalFilename, " + *problem);
  if (options.install_folder) install_folder_units(*options.install_folder);
}

LauncherOptions launcher_options(const ParsedArgs& args) {
  LauncherOptions options;
  PackOptions packing;
  if (!args.operands.empty()) options.app_dir = platform::path_of(args.operands[0]);
  for (const GivenOption& given : args.options) {
    const std::string_view option = given.name;
    const std::string& value = given.value;
    if (packing.take(given)) continue;
    if (option == "--output") options.output = platform::path_of(value);
    else if (option == "--archive") options.archive = platform::path_of(value);
    else if (option == "--icon") options.icon = platform::path_of(value);
    else if (option == "--version") options.version = value;
    else if (option == "--product-name") options.product_name = value;
    else if (option == "--description") options.description = value;
    else if (option == "--company-name") options.company_name = value;
    else if (option == "--copyright") options.copyright = value;
    else if (option == "--install-folder") options.install_folder = value;
    else if (option == "--stub") options.stub = platform::path_of(value);
    else if (option == "--json") continue;  // the run's output, not the launcher's
    else signing_option(options, std::string(option), value);
  }
  if (options.app_dir && options.archive)
    throw UsageError{"launcher: give APP_DIR or --archive FILE, not both"};
  if (!options.app_dir && !options.archive)
    throw UsageError{"launcher: APP_DIR (or --archive FILE) is missing"};
  if (options.archive && packing.first_packing_only())
    throw UsageError{std::string(*packing.first_packing_only()) +
                     ": only for packing APP_DIR; an archive given with --archive is "
                     "embedded as it is"};
  if (options.output.empty()) throw UsageError{"launcher: -o OUT.exe is missing"};
  if (options.signing) check_signing_key_choice(*options.signing);
  options.pack = packing.settings(options.app_dir.has_value());
  refuse_as_usage([&] { check_launcher_values(options); });
  return options;
}

// Refuses an output that cannot be written, before any packing; and one
// inside the folder being packed: the next run would pack this launcher into
// the next one.
void check_output_place(const fs::path& output, const std::optional<fs::path>& app_dir) {
  if (app_dir) check_outside_folder(output, *app_dir, "launcher");
  check_output_path(output);
}

// Reads a whole input file, with `option` in the messages so that the user can tell which of
// several files is at fault. The status follows links, so a link to a folder is refused as a
// folder.
std::vector<std::uint8_t> read_input(const fs::path& path, const char* option) {
  int error = 0;
  std::optional<platform::Status> status = platform::followed_status_of(path, error);
  if (!status) throw PackError(std::string(option) + " " + platform::utf8_of(path) + ": no such file");
  if (status->kind == platform::Kind::folder)
    throw PackError(std::string(option) + " " + platform::utf8_of(path) + ": is a folder");
  return read_file(path, option);
}

// The --icon file, refused by its size before it is read.
std::vector<std::uint8_t> read_icon_input(const fs::path& path, const std::string& name) {
  int error = 0;
  std::optional<platform::Status> status = platform::followed_status_of(path, error);
  // Only a regular file has a size worth testing. In the other cases nothing is said here, and
  // read_input below reports the fault or reads the bytes.
  if (status && status->kind == platform::Kind::regular) check_icon_file_size(status->identity.size, name);
  return read_input(path, "--icon");
}

LauncherContent launcher_content(const LauncherOptions& options) {
  LauncherContent content;
  const std::string icon_name = options.icon ? "--icon " + platform::utf8_of(*options.icon) : "the built-in icon";
  content.icon = options.icon ? read_icon_file(read_icon_input(*options.icon, icon_name), icon_name)
                              : read_icon_file(default_icon(), icon_name);
  content.version = parse_file_version(options.version);
  content.strings.company_name = options.company_name;
  content.strings.file_description = options.description.value_or(options.product_name + " launcher");
  content.strings.legal_copyright = options.copyright;
  content.strings.original_filename = platform::utf8_of(options.output.filename());
  content.strings.product_name = options.product_name;
  content.manifest = launcher_manifest();
  // Each text under the option that gave it (the description may be derived
  // from the product name).
  check_launcher_values(options);
  // The version block's limits, and the section's: only the icon can make
  // it large.
  std::vector<Resource> resources = launcher_resources(content);
  try {
    resource_section(std::move(resources), 0);
  } catch (const PackError& error) {
    throw PackError(icon_name + ": too large for a launcher: " + error.what());
  }
  const std::string default_name = utf16_to_utf8_lossy(APP_FOLDER_NAME);
  const std::string folder_name = options.install_folder.value_or(default_name);
  std::u16string folder = install_folder_units(folder_name);
  // The default name is what a launcher without the section uses: leaving
  // the section out keeps that launcher byte for byte as without the option.
  if (folder_name != default_name) content.install_folder = std::move(folder);
  if (options.source_date_epoch && !options.source_date_epoch->empty())
    content.time_stamp = time_stamp_from_epoch(*options.source_date_epoch);
  return content;
}

// The sizes must be compared first: std::equal with three iterators reads as many bytes from `b`
// as `a` has.
bool same_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Reads the written file back as list and verify will: a writer fault here
// must not leave the build.
void check_written(const std::vector<std::uint8_t>& written, ByteView archive, std::uint64_t size) {
  // A mismatch and an exception from the parsing both end up in this text, so there is one place
  // that throws and one form of message.
  std::string fault;
  try {
    PeHeaders headers = read_pe_headers(written);
    // The cheap test goes first, and the first fault found is the one told: a file cut short is
    // reported by its length, not by the checksum that would fail as well.
    if (written.size() != size)
      fault = "it is " + std::to_string(written.size()) + " bytes, not " + std::to_string(size);
    else if (pe_checksum(written, headers.checksum_offset()) != headers.checksum)
      fault = "its checksum does not match";
    else if (!same_bytes(archive_in_file(written), archive))
      fault = "its .cvarch section does not hold the archive";
  } catch (const PackError& error) {
    fault = error.what();
  }
  if (!fault.empty()) throw PackError("the launcher just written fails its own check: " + fault);
}

// The signature is appended to the image and named by the certificate
// directory; the sections, and so the archive, stay as they were.
void check_signed(const std::vector<std::uint8_t>& signed_image, const std::vector<std::uint8_t>& unsigned_image,
                  ByteView archive) {
  // The comparison with the unsigned image comes first; the archive is looked up only when that
  // found nothing, so its message is not overwritten by a later one.
  std::optional<std::string> fault = signed_image_problem(signed_image, unsigned_image);
  try {
    if (!fault && !same_bytes(archive_in_file(signed_image), archive))
      fault = "its .cvarch section does not hold the archive";
  } catch (const PackError& error) {
    fault = error.what();
  }
  if (fault) throw PackError("the signed launcher fails its own check: " + *fault);
}

// Goes by the file's size alone, so that an archive over the limit is refused without being loaded
// into memory.
void check_archive_size(const fs::path& path) {
  int error = 0;
  std::optional<platform::Status> status = platform::followed_status_of(path, error);
  if (!status || status->kind != platform::Kind::regular) return;  // read_input names the fault
  const std::uint64_t size = status->identity.size;
  // An archive of exactly the limit is accepted. The shift turns bytes into whole MiB for the
  // message: 2097152 >> 20 is 2.
  if (size > MAX_ARCHIVE_BYTES)
    throw PackError("the archive " + platform::utf8_of(path) + " is " + std::to_string(size) +
                    " bytes, more than a launcher can carry (at most " + std::to_string(MAX_ARCHIVE_BYTES) +
                    " bytes, " + std::to_string(MAX_ARCHIVE_BYTES >> 20) +
                    " MiB). Leave some files out, or ship large data beside the launcher");
}

}  // namespace

// Looks in the platform's usual places, relative to the folder of the running packer rather than
// to the current folder, and returns the first that holds a regular file.
fs::path default_stub_path() {
  std::error_code error;
  std::optional<fs::path> self = platform::own_executable();
  if (!self) throw PackError("cannot tell where the packer is: give --stub FILE");
  std::vector<fs::path> candidates;
  for (const fs::path& relative : platform::stub_places()) {
    // Folded as text only: /opt/tool/bin with ../share/corvanta becomes /opt/tool/share/corvanta,
    // which also reads better in the message below.
    candidates.push_back((self->parent_path() / relative).lexically_normal());
    // With an error code the test gives false instead of throwing, so a place that is missing or
    // unreadable just leads to the next one.
    if (fs::is_regular_file(candidates.back(), error)) return candidates.back();
  }
  // Names the first two candidates, so stub_places must list at least two.
  throw PackError("no launcher stub beside the packer (neither " + platform::utf8_of(candidates[0]) + " nor " +
                  platform::utf8_of(candidates[1]) + "): build it with scripts/build, or give --stub FILE");
}

LauncherSummary make_launcher(const LauncherOptions& options, std::ostream& err) {
  // Everything that can be refused is refused before minutes of compression.
  const fs::path stub_path = options.stub ? *options.stub : default_stub_path();
  const std::vector<std::uint8_t> stub = read_input(stub_path, "--stub");
  const LauncherContent content = launcher_content(options);
  try {
    LauncherImage trial(stub, {}, content);
  } catch (const PackError& error) {
    throw PackError(platform::utf8_of(stub_path) + ": " + error.what());
  }
  LauncherSummary summary;
  std::vector<std::uint8_t> archive;
  check_output_place(options.output, options.app_dir);
  std::vector<NamedInput> inputs{{"the stub", stub_path}};
  if (options.icon) inputs.push_back({"--icon", *options.icon});
  if (options.archive) inputs.push_back({"--archive", *options.archive});
  if (options.signing) {
    if (!options.signing->pkcs12.empty()) inputs.push_back({"--sign-pkcs12", options.signing->pkcs12});
    if (options.signing->pkcs11_module) inputs.push_back({"--sign-pkcs11-module", *options.signing->pkcs11_module});
    if (!options.signing->certificate.empty() && !options.signing->certificate.starts_with("pkcs11:"))
      inputs.push_back({"--sign-cert", options.signing->certificate});
    if (options.signing->password_file) inputs.push_back({"--password-file", *options.signing->password_file});
    if (options.signing->signtool) inputs.push_back({"--signtool", *options.signing->signtool});
  }
  check_not_an_input(options.output, inputs);
  std::optional<SigningOptions> signing = options.signing;
  if (signing && signs_by_command(*signing)) {
    signing->description = content.strings.product_name;
    check_sign_command(*signing);  // run once, on the launcher: a signing service may count each signature
  } else if (signing) {
    signing->description = content.strings.product_name;
    if (content.time_stamp) signing->signing_time = std::to_string(*content.time_stamp);  // SOURCE_DATE_EPOCH
    check_signing(*signing);
    // A wrong password or PIN, a token or key that is not there, or a key
    // osslsigncode cannot use shows in a trial on the stub, in a moment,
    // rather than after minutes of packing. No time
    // stamp: that server is asked once, for the launcher itself.
    SigningOptions trial = *signing;
    trial.timestamp_urls.clear();
    const std::vector<std::uint8_t> trial_signed = sign_image(stub, trial);
    // osslsigncode signs with an expired certificate, or one not for code
    // signing, and the signature then fails to verify.
    check_certificate(*signing, trial_signed);
  }
  if (options.app_dir) check_before_scan(options.pack, options.output);  // the launch path, the settings
  // Last, as it asks the network: a time-stamp server that is down or
  // broken shows in seconds too.
  if (signing && !signing->timestamp_urls.empty())
    signing->timestamp_urls = answering_timestamp_servers(signing->timestamp_urls);
  if (options.archive) {
    check_archive_size(*options.archive);
    archive = read_input(*options.archive, "--archive");
    if (archive.size() >= 2 && archive[0] == 'M' && archive[1] == 'Z')
      throw PackError("--archive " + platform::utf8_of(*options.archive) +
                      ": is a Windows program (a launcher?), not an archive; give the archive that "
                      "corvanta-pack pack wrote, or the application's folder");
  } else {
    TreeScan scan = scan_tree(*options.app_dir, options.pack.scan);
    for (const std::string& warning : scan.warnings) err << "corvanta-pack: warning: " << warning << '\n';
    // The archive goes beside the output, with no name where the file
    // system allows, and is dropped once it is read back.
    TempFile archive_file(options.output);
    summary.pack = write_archive_into(archive_file, scan, options.pack, options.output);
    archive = archive_file.read_back();
    if (archive.size() > MAX_ARCHIVE_BYTES)
      throw PackError("the archive of " + platform::utf8_of(*options.app_dir) + " is " + std::to_string(archive.size()) +
                      " bytes, more than a launcher can carry (at most " + std::to_string(MAX_ARCHIVE_BYTES) +
                      " bytes). Leave some files out, or ship large data beside the launcher");
  }

  LauncherImage image(stub, archive, content);
  if (!signing) {
    TempFile out(options.output);
    for (ByteView piece : image.pieces()) out.write(piece);
    check_written(out.read_back(), archive, image.size());
    out.commit(0777);  // executable, as a linker leaves its output
    summary.launcher_bytes = image.size();
    return summary;
  }
  std::vector<std::uint8_t> unsigned_image;
  unsigned_image.reserve(image.size());
  for (ByteView piece : image.pieces()) unsigned_image.insert(unsigned_image.end(), piece.begin(), piece.end());
  check_written(unsigned_image, archive, image.size());
  const std::vector<std::uint8_t> signed_image =
      signs_by_command(*signing) ? sign_by_command(unsigned_image, *signing, platform::utf8_of(options.output.filename()))
                                 : sign_image(unsigned_image, *signing);
  check_signed(signed_image, unsigned_image, archive);
  TempFile out(options.output);
  out.write(signed_image);
  if (!same_bytes(out.read_back(), signed_image))
    throw PackError("the signed launcher read back differs from what was written");
  out.commit(0777);
  summary.launcher_bytes = signed_image.size();
  return summary;
}

namespace {

int run(const ParsedArgs& args, const CommandIo& io) {
  const auto started = std::chrono::steady_clock::now();
  LauncherOptions options = launcher_options(args);
  options.pack.progress = io.err_is_terminal;
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) options.source_date_epoch = epoch;
  std::ostream& err = io.err;
  LauncherSummary summary = make_launcher(options, err);
  if (!options.install_folder)
    err << "corvanta-pack: note: without --install-folder the launcher installs into %LOCALAPPDATA%\\"
        << utf16_to_utf8_lossy(APP_FOLDER_NAME) << ", which it shares with every other launcher built so (and a "
        << "--silent-install start of any of them removes the others' files); give --install-folder NAME "
        << "to keep the application apart\n";
  const BuildRecord record = read_build_record(
      options.output, platform::utf8_of(options.output), true, summary.pack,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  write_summary_line(err, record);
  if (std::any_of(args.options.begin(), args.options.end(), [](const GivenOption& o) { return o.name == "--json"; }))
    write_summary_json(io.out, record);
  return 0;
}

}  // namespace

// No operand is required here, because --archive may replace APP_DIR; launcher_options makes the
// real test. The list of options is put together once, on the first call, and kept with the spec.
const CommandSpec& launcher_command() {
  static const CommandSpec command{
      .name = "launcher",
      .synopsis = "launcher (APP_DIR | --archive FILE) -o OUT.exe [options]",
      .summary = "writes a launcher from the prebuilt stub, with no compiler.",
      .description = "Writes one launcher: the archive of APP_DIR, packed as `corvanta-pack pack`\n"
                     "packs it, or an existing archive byte for byte, in the read-only section\n"
                     ".cvarch of a copy of the launcher stub, with the icon, the version block and\n"
                     "the manifest in its resource section. No compiler or linker is needed. The\n"
                     "same inputs give the same bytes: the PE time stamp is SOURCE_DATE_EPOCH when\n"
                     "that is set, and otherwise derived from the content. OUT.exe appears whole\n"
                     "or not at all.\n",
      .options = launcher_option_specs(),
      .operands = {"APP_DIR"},
      .required_operands = 0,
      .help_column = 27,
      .refuse_option = refused_option,
      .run = run,
  };
  return command;
}

}  // namespace corvanta::pack
