// corvanta-pack info FILE: what a launcher is, as read from its file.
#include "archive_check.hpp"
#include "command_options.hpp"
#include "commands.hpp"
#include "embedded_archive.hpp"
#include "input_file.hpp"
#include "json_output.hpp"
#include "launcher_info.hpp"
#include "pack_error.hpp"
#include "pe_image.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace corvanta::pack {

namespace {


// What both printers read. `archive` is a view and owns no bytes, so the file it was taken from
// must outlive the Info; run keeps that vector until the printing is done.
struct Info {
  std::optional<LauncherInfo> launcher;  // nothing for an archive
  ByteView archive;
  ArchiveIndex index;
  std::string archive_md5;
};

Info read_info(const std::vector<std::uint8_t>& file, const std::string& name) {
  Info info;
  try {
    if (has_mz_mark(file)) {
      info.launcher = read_launcher_info(file);
      info.archive = info.launcher->archive;
    } else {
      info.archive = archive_in_file(file);
    }
  } catch (const PackError& error) {
    throw PackError(name + ": " + error.what());
  }
  ReadResult<ArchiveIndex> index = BinReader(info.archive).try_read_index();
  if (!index) throw PackError(name + ": " + index.failure().report());
  info.index = std::move(index).value();
  info.archive_md5 = std::string(as_string_view(md5_hex(info.archive)));
  return info;
}

// For the subject CN=Test, the digest sha256 and empty times this gives "signed by CN=Test,
// sha256, no time stamp": a missing signing time is left out, a missing time stamp is told.
std::string signature_line(const SignatureInfo& s) {
  if (!s.present) return "none";
  std::string line = "signed by " + (s.subject.empty() ? std::string("(a signer not in the signature)") : s.subject) +
                     ", " + s.digest_algorithm;
  if (!s.signing_time.empty()) line += ", signing time " + s.signing_time;
  return line + (s.time_stamp.empty() ? ", no time stamp" : ", time stamp " + s.time_stamp);
}

// The launcher's own lines come in two blocks around the archive's, and both are skipped for a
// plain archive.
void write_text(const Info& info, const std::string& name, std::ostream& out) {
  out << "file: " << name << (info.launcher ? "\n" : " (an archive, not a launcher)\n");
  if (const std::optional<LauncherInfo>& l = info.launcher) {
    if (l->version) {
      out << "version: " << dotted(l->version->file_version) << " (product version "
          << dotted(l->version->product_version) << ")\n";
      for (const auto& [key, value] : l->version->strings) out << "  " << key << ": " << value << '\n';
    } else {
      out << "version: none\n";
    }
    out << "install folder: " << l->install_folder << (l->default_install_folder ? " (the default)\n" : "\n")
        << "execution level: " << l->execution_level.value_or("none (no manifest asks for one)") << '\n';
  }
  out << "archive: " << info.archive.size() << " bytes, " << info.index.entries.size() << " records, md5 "
      << info.archive_md5 << '\n'
      << "launch path: " << shown_path(info.index.launch_path) << '\n';
  if (const std::optional<LauncherInfo>& l = info.launcher) {
    // The MD5 is used only when there is a code section to take it from.
    out << "stub code: " << (l->has_code ? ".text md5 " + std::string(as_string_view(l->code_md5)) : "no .text section")
        << '\n'
        << "signature: " << signature_line(l->signature) << '\n';
  }
}

void write_json(const Info& info, const std::string& name, std::ostream& out) {
  JsonWriter json(out);
  json.begin_object().key("file").text(name).key("kind").text(info.launcher ? "launcher" : "archive");
  const std::optional<LauncherInfo>& l = info.launcher;
  json.key("version");
  if (l && l->version) {
    json.begin_object()
        .key("file_version").text(dotted(l->version->file_version))
        .key("product_version").text(dotted(l->version->product_version))
        .key("strings").begin_object();
    for (const auto& [key, value] : l->version->strings) json.key(key).text(value);
    json.end_object().end_object();
  } else {
    json.null();
  }
  json.key("install_folder");
  l ? json.text(l->install_folder) : json.null();
  json.key("install_folder_default");
  l ? json.boolean(l->default_install_folder) : json.null();
  json.key("execution_level").text_or_null(l && l->execution_level ? std::optional<std::string_view>(*l->execution_level)
                                                                   : std::nullopt);
  json.key("archive").begin_object()
      .key("size").number(info.archive.size())
      .key("records").number(info.index.entries.size())
      .key("md5").text(info.archive_md5)
      .path("launch_path", info.index.launch_path_bytes)
      .end_object();
  json.key("stub_code_md5").text_or_null(l && l->has_code ? std::optional<std::string_view>(as_string_view(l->code_md5))
                                                          : std::nullopt);
  json.key("signature");
  if (l) {
    const SignatureInfo& s = l->signature;
    auto known = [&](const std::string& field) {
      return s.details_read && !field.empty() ? std::optional<std::string_view>(field) : std::nullopt;
    };
    json.begin_object()
        .key("present").boolean(s.present)
        .key("details_read").boolean(s.details_read)
        .key("subject").text_or_null(known(s.subject))
        .key("digest_algorithm").text_or_null(known(s.digest_algorithm))
        .key("signing_time").text_or_null(known(s.signing_time))
        .key("time_stamp").text_or_null(known(s.time_stamp))
        .end_object();
  } else {
    json.null();
  }
  json.end_object();
}

}  // namespace

namespace {

// Reading is finished before the first byte is printed, so a file that cannot be read leaves no
// partial text or JSON on the output. operands[0] relies on required_operands = 1 below.
int run(const ParsedArgs& args, const CommandIo& io) {
  const std::string& name = args.operands[0];
  const bool json = reading_options(args).json;
  const std::vector<std::uint8_t> file = read_file(platform::path_of(name));
  const Info info = read_info(file, name);
  json ? write_json(info, name, io.out) : write_text(info, name, io.out);
  return 0;
}

}  // namespace

const CommandSpec& info_command() {
  static const CommandSpec command{
      .name = "info",
      .synopsis = "info FILE [--json]",
      .summary = "prints what the launcher FILE is: version block, install folder,\n"
                 "execution level, archive, stub and signature.",
      .description = "Prints what the launcher FILE is, read from the file alone: its version\n"
                     "block, the folder under %LOCALAPPDATA% it installs into, the execution level\n"
                     "its manifest asks for, its archive (size, records, MD5, launch path), the\n"
                     "MD5 of the stub's code (its .text section) and its signature (signer,\n"
                     "digest algorithm, signing time, time stamp). FILE may also be an archive,\n"
                     "of which only the archive is told. Nothing is decoded: `verify` checks.\n",
      .options = {{"--json", "", "", "one JSON object instead (docs/reference.md gives its fields)"}},
      .operands = {"FILE"},
      .required_operands = 1,
      .help_column = 13,
      .run = run,
  };
  return command;
}

}  // namespace corvanta::pack
