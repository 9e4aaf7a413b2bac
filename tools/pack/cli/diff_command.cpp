#include "diff_command.hpp"

#include <algorithm>
#include <iomanip>
#include <map>
#include <set>

#include "archive_rules.hpp"
#include "json_output.hpp"
#include "windows_names.hpp"
#include "commands.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

namespace {


// Puts a path into one spelling by writing a backslash before each of its names, without folding
// letter case. plan_update uses it to tell a real difference in names from a mere difference in
// how the path is written.
std::string joined(std::string_view path) {
  std::string text;
  for (std::string_view name : path_names(path)) (text += '\\') += name;
  return text;
}

// OLD's install: the files by key, and each folder by key with a file of
// OLD inside it.
struct Install {
  // The values in both maps are positions in the entries of the index given to the constructor, so
  // they may only be used with that same index.
  std::map<std::u32string, std::size_t> files;
  std::map<std::u32string, std::size_t> folders;

  explicit Install(const ArchiveIndex& index) {
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
      const std::string& path = index.entries[i].path;
      std::size_t levels = path_names(path).size();
      files.emplace(windows_key(path), i);
      // A path of three names, a\b\c, adds the folders a and a\b. emplace keeps the first file
      // seen for a folder, and that is the one named when the folder blocks a file of NEW.
      for (std::size_t level = 1; level < levels; ++level) folders.emplace(windows_key(path, level), i);
    }
  }

  // The file of OLD that stands where `path` needs a folder, if any.
  std::optional<std::size_t> file_in_the_way(std::string_view path) const {
    std::size_t levels = path_names(path).size();
    // Goes from the outermost folder inwards and leaves out the full path itself, since a file
    // with the same key is a rewrite and not an obstacle.
    for (std::size_t level = 1; level < levels; ++level)
      if (auto it = files.find(windows_key(path, level)); it != files.end()) return it->second;
    return std::nullopt;
  }
};

std::string digest(const FileEntry& entry) { return {entry.md5.begin(), entry.md5.end()}; }

void line(std::ostream& out, std::string_view what, std::optional<std::uint64_t> bytes, std::string_view path,
          const std::string& note = {}) {
  // A missing size still fills its 12 columns with spaces, so that the paths stay aligned.
  out << std::left << std::setw(13) << what << std::right << std::setw(12)
      << (bytes ? std::to_string(*bytes) : "") << "  " << shown_path(path);
  if (!note.empty()) out << "  (" << note << ')';
  out << '\n';
}

// One record the next start writes or leaves, as listed.
struct Row {
  std::string what;
  std::optional<std::uint64_t> bytes;
  const FileEntry* entry;  // of NEW, or of OLD for a file left on disk
  std::string note;
};

// A field of the launchers' identity with another value in NEW.
struct Change {
  std::string field;
  std::string old_value, new_value;
  // A file or product version lower in NEW than in OLD: an installer or an
  // update check comparing versions would take NEW for the older build.
  bool backwards = false;
};

// What the next start of NEW does over an install of OLD.
struct Update {
  std::vector<Row> rows;
  // Files counted in `unchanged` and `not_reached` have no row of their own, so these counts are
  // the only trace of them.
  std::size_t unchanged = 0, rewritten = 0, added = 0, not_written = 0, not_reached = 0, left = 0;
  // `bytes` adds up the added and rewritten files only; `all_bytes` adds up every file of NEW,
  // which is what a silent install writes.
  std::uint64_t bytes = 0, all_bytes = 0;
  bool launch_path_changed = false;
  // Where both are launchers: what else differs.
  bool launchers = false;
  // Empty means equal only when `launchers` is true; otherwise nothing was compared.
  std::optional<Change> install_folder, execution_level, signature;
  std::vector<Change> version;

  // Whether the next start writes a file (or fails to), starts another
  // program, installs elsewhere or asks for another execution level: what
  // diff's exit status tells. Files left on disk, the version block and the
  // signature change nothing a start does.
  bool changes_a_start() const {
    return launch_path_changed || install_folder || execution_level ||
           std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.what != "left on disk"; });
  }
};

// plan_update compares these words and not the signatures themselves: two signatures with the same
// subject count as unchanged, and so do two whose details were not read.
std::string signature_of(const SignatureInfo& s) {
  if (!s.present) return "unsigned";
  if (!s.details_read) return "signed";
  return s.subject.empty() ? "signed" : "signed by " + s.subject;
}

// The first entry with the key wins. A missing key gives "(none)", which lets version_changes
// treat a string that was added or removed like one that was altered.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& strings, const std::string& key) {
  for (const auto& [k, v] : strings)
    if (k == key) return v;
  return "(none)";
}

std::vector<Change> version_changes(const std::optional<VersionInfo>& old_block,
                                    const std::optional<VersionInfo>& new_block) {
  const VersionInfo none;
  const VersionInfo& o = old_block ? *old_block : none;
  const VersionInfo& n = new_block ? *new_block : none;
  std::vector<Change> out;
  if (old_block.has_value() != new_block.has_value())
    out.push_back({"version block", old_block ? "present" : "none", new_block ? "present" : "none"});
  // std::array compares number by number, as Windows compares versions.
  if (o.file_version != n.file_version)
    out.push_back({"file version", dotted(o.file_version), dotted(n.file_version),
                   old_block && new_block && n.file_version < o.file_version});
  if (o.product_version != n.product_version)
    out.push_back({"product version", dotted(o.product_version), dotted(n.product_version),
                   old_block && new_block && n.product_version < o.product_version});
  std::vector<std::string> keys;
  for (const auto* strings : {&n.strings, &o.strings})
    for (const auto& [key, value] : *strings)
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  for (const std::string& key : keys)
    if (value_of(o.strings, key) != value_of(n.strings, key))
      out.push_back({key, value_of(o.strings, key), value_of(n.strings, key)});
  return out;
}

Update plan_update(const VerifiedArchive& old_archive, const VerifiedArchive& new_archive) {
  Update u;
  const ArchiveIndex& old_index = old_archive.index();
  const ArchiveIndex& new_index = new_archive.index();
  if (old_archive.launcher() && new_archive.launcher()) {
    const LauncherInfo &o = *old_archive.launcher(), &n = *new_archive.launcher();
    u.launchers = true;
    // Windows finds the folder in any letter case.
    if (folded_key(o.install_folder) != folded_key(n.install_folder))
      u.install_folder = Change{"install folder", o.install_folder, n.install_folder};
    if (o.execution_level != n.execution_level)
      u.execution_level = Change{"execution level", o.execution_level.value_or("(none)"),
                                 n.execution_level.value_or("(none)")};
    if (signature_of(o.signature) != signature_of(n.signature))
      u.signature = Change{"signature", signature_of(o.signature), signature_of(n.signature)};
    u.version = version_changes(o.version, n.version);
  }
  // Another folder: the start finds it empty and OLD's stays as it was.
  const ArchiveIndex nothing;
  const ArchiveIndex& on_disk = u.install_folder ? nothing : old_index;
  const Install install(on_disk);
  std::set<std::u32string> listed;
  for (std::size_t i = 0; i < new_index.entries.size(); ++i) u.all_bytes += new_archive.size(i);

  for (std::size_t i = 0; i < new_index.entries.size(); ++i) {
    const FileEntry& entry = new_index.entries[i];
    const std::u32string key = windows_key(entry.path);
    listed.insert(key);
    const std::uint64_t size = new_archive.size(i);
    if (auto folder = install.folders.find(key); folder != install.folders.end()) {
      // Opening a folder as a file fails, which a launcher takes as fatal.
      u.not_reached = new_index.entries.size() - i - 1;
      u.rows.push_back({"fails", std::nullopt, &entry,
                        "a folder of OLD stands here, holding " + shown_path(on_disk.entries[folder->second].path) +
                            ": the start ends with a fatal error, on every start, before " +
                            std::to_string(u.not_reached) + " more files and the launch"});
      for (std::size_t rest = i + 1; rest < new_index.entries.size(); ++rest)
        listed.insert(windows_key(new_index.entries[rest].path));
      break;
    }
    if (std::optional<std::size_t> file = install.file_in_the_way(entry.path)) {
      ++u.not_written;
      u.rows.push_back({"not written", size, &entry,
                        "OLD's file " + shown_path(on_disk.entries[*file].path) + " stands where this needs a folder"});
      continue;
    }
    auto old_file = install.files.find(key);
    if (old_file == install.files.end()) {
      ++u.added;
      u.bytes += size;
      u.rows.push_back({"added", size, &entry, {}});
      continue;
    }
    const FileEntry& old_entry = on_disk.entries[old_file->second];
    if (digest(old_entry) == digest(entry)) {
      ++u.unchanged;
      continue;
    }
    ++u.rewritten;
    u.bytes += size;
    // Windows keeps the existing file's name when it rewrites it.
    u.rows.push_back({"rewritten", size, &entry,
                      joined(old_entry.path) == joined(entry.path) ? "" : "on disk as " + shown_path(old_entry.path)});
  }

  for (const FileEntry& entry : on_disk.entries)
    if (!listed.contains(windows_key(entry.path))) {
      ++u.left;
      u.rows.push_back({"left on disk", std::nullopt, &entry, {}});
    }
  u.launch_path_changed = windows_key(old_index.launch_path) != windows_key(new_index.launch_path);
  return u;
}

void write_text(const Update& u, const ArchiveIndex& old_index, const ArchiveIndex& new_index, std::ostream& out) {
  for (const Row& row : u.rows) line(out, row.what, row.bytes, row.entry->path, row.note);
  out << "launch path: ";
  if (!u.launch_path_changed)
    out << shown_path(new_index.launch_path) << " (unchanged)\n";
  else
    out << shown_path(old_index.launch_path) << " -> " << shown_path(new_index.launch_path) << '\n';
  if (const std::optional<Change>& c = u.install_folder)
    out << "install folder: " << c->old_value << " -> " << c->new_value
        << " (the next start installs every file into %LOCALAPPDATA%\\" << c->new_value
        << " and leaves %LOCALAPPDATA%\\" << c->old_value << " as it was)\n";
  if (const std::optional<Change>& c = u.execution_level)
    out << "execution level: " << c->old_value << " -> " << c->new_value << '\n';
  for (const Change& c : u.version)
    out << "version block: " << c.field << ": " << c.old_value << " -> " << c.new_value
        << (c.backwards ? " (goes backwards)" : "") << '\n';
  if (const std::optional<Change>& c = u.signature) out << "signature: " << c->old_value << " -> " << c->new_value << '\n';

  out << u.unchanged << " unchanged, " << u.rewritten << " rewritten, " << u.added << " added";
  if (u.not_written) out << ", " << u.not_written << " not written";
  if (u.not_reached) out << ", " << u.not_reached << " not reached";
  out << ", " << u.left << " left on disk: " << u.bytes << " bytes to write\n"
      << "a --silent-install start wipes the install folder first, then writes all " << new_index.entries.size()
      << " files (" << u.all_bytes << " bytes) and leaves nothing of OLD\n";
}

// `change` supplies only the "changed" flag. It is empty when nothing changed, yet the object
// still shows both values, so the caller passes them in. Install folders that differ in letter
// case alone therefore show two spellings with "changed" false.
void change_json(JsonWriter& json, const char* key, bool launchers, const std::optional<Change>& change,
                 const std::string& old_value, const std::string& new_value) {
  json.key(key);
  if (!launchers) {
    json.null();
    return;
  }
  json.begin_object().key("old").text(old_value).key("new").text(new_value).key("changed").boolean(change.has_value()).end_object();
}

void write_json(const Update& u, const VerifiedArchive& old_archive, const VerifiedArchive& new_archive,
                std::ostream& out) {
  const ArchiveIndex &old_index = old_archive.index(), &new_index = new_archive.index();
  JsonWriter json(out);
  json.begin_object()
      .key("old").text(old_archive.name())
      .key("new").text(new_archive.name())
      .key("changes_at_next_start").boolean(u.changes_a_start())
      .key("records").begin_array();
  for (const Row& row : u.rows) {
    json.begin_object().key("action").text(row.what).path("path", row.entry->path_bytes).key("bytes");
    row.bytes ? json.number(*row.bytes) : json.null();
    json.key("note").text_or_null(row.note.empty() ? std::nullopt : std::optional<std::string_view>(row.note)).end_object();
  }
  json.end_array()
      .key("launch_path").begin_object()
      .path("old", old_index.launch_path_bytes)
      .path("new", new_index.launch_path_bytes)
      .key("changed").boolean(u.launch_path_changed)
      .end_object();
  const LauncherInfo* o = u.launchers ? &*old_archive.launcher() : nullptr;
  const LauncherInfo* n = u.launchers ? &*new_archive.launcher() : nullptr;
  change_json(json, "install_folder", u.launchers, u.install_folder, o ? o->install_folder : "",
              n ? n->install_folder : "");
  json.key("execution_level");
  if (u.launchers)
    json.begin_object()
        .key("old").text_or_null(o->execution_level)
        .key("new").text_or_null(n->execution_level)
        .key("changed").boolean(u.execution_level.has_value())
        .end_object();
  else
    json.null();
  json.key("version");
  if (u.launchers) {
    json.begin_array();
    for (const Change& c : u.version)
      json.begin_object()
          .key("field").text(c.field)
          .key("old").text(c.old_value)
          .key("new").text(c.new_value)
          .key("backwards").boolean(c.backwards)
          .end_object();
    json.end_array();
  } else {
    json.null();
  }
  change_json(json, "signature", u.launchers, u.signature, o ? signature_of(o->signature) : "",
              n ? signature_of(n->signature) : "");
  json.key("totals").begin_object()
      .key("unchanged").number(u.unchanged)
      .key("rewritten").number(u.rewritten)
      .key("added").number(u.added)
      .key("not_written").number(u.not_written)
      .key("not_reached").number(u.not_reached)
      .key("left_on_disk").number(u.left)
      .key("bytes_to_write").number(u.bytes)
      .end_object()
      .key("silent_install").begin_object()
      .key("files").number(new_index.entries.size())
      .key("bytes").number(u.all_bytes)
      .end_object()
      .end_object();
}

}  // namespace

bool describe_update(const VerifiedArchive& old_archive, const VerifiedArchive& new_archive, std::ostream& out,
                     bool json) {
  // The plan is complete before the first byte goes out, and the return value comes from the same
  // plan as the text.
  const Update update = plan_update(old_archive, new_archive);
  if (json)
    write_json(update, old_archive, new_archive, out);
  else
    write_text(update, old_archive.index(), new_archive.index(), out);
  return update.changes_a_start();
}

namespace {

int run(const ParsedArgs& args, const CommandIo& io) {
  const ReadingOptions options = reading_options(args);
  // Both operands are present because the table requires two. Both archives are opened before
  // anything is printed, so an exception from either leaves the output empty.
  VerifiedArchive old_archive(args.operands[0], options.jobs);
  VerifiedArchive new_archive(args.operands[1], options.jobs);
  return describe_update(old_archive, new_archive, io.out, options.json) ? 1 : 0;
}

}  // namespace

const CommandSpec& diff_command() {
  static const CommandSpec command{
      .name = "diff",
      .synopsis = "diff OLD NEW [--jobs N] [--json]",
      .summary = "prints what the next start of NEW's launcher does over an install of\n"
                 "OLD: files rewritten, added, left on disk, and the bytes to write;\n"
                 "exits 0 when it would change nothing, 1 when it would.",
      .description = "Prints what a user's next start does when the launcher of NEW replaces that\n"
                     "of OLD, over an install of OLD: a launcher compares each file's stored MD5\n"
                     "with the file on disk and rewrites it when they differ, writes a missing one,\n"
                     "and never deletes a file it no longer carries. OLD and NEW are archives or\n"
                     "built launchers (signed ones too); both must pass `verify`. Paths match as\n"
                     "Windows matches them: in any letter case, and .\\a, a, \\a and .\\.\\a alike.\n"
                     "\n"
                     "One line per file of NEW that the start writes, in archive order:\n"
                     "  rewritten     on disk with other content\n"
                     "  added         not on disk yet\n"
                     "  not written   a file of OLD stands where it needs a folder: the write fails\n"
                     "                and the launcher goes on without a word\n"
                     "  fails         a folder of OLD stands where it goes: the launcher ends with\n"
                     "                a fatal error there, on every start, and starts nothing\n"
                     "then \"left on disk\" for each file of OLD that NEW no longer lists, the\n"
                     "launch path, a total of the files and the bytes to write (unpacked sizes),\n"
                     "and what a --silent-install start, which wipes the folder first, writes\n"
                     "instead. Unchanged files are counted, not listed. Where both are launchers it\n"
                     "also tells another install folder (the start then writes every file into it\n"
                     "and leaves OLD's folder as it was), execution level, version block field or\n"
                     "signature; an archive is taken to install into the launcher's folder.\n"
                     "\n"
                     "Exits 0 when the next start would change nothing, 1 when it writes a file,\n"
                     "starts another program, installs elsewhere or asks for another execution\n"
                     "level (files left on disk, the version block and the signature alone change\n"
                     "nothing a start does), and 2 for an error.\n",
      .options = {JOBS_OPTION,
                  {"--json", "", "", "one JSON object instead (docs/reference.md gives its fields)"}},
      .operands = {"OLD", "NEW"},
      .required_operands = 2,
      .help_column = 13,
      .failure_status = 2,
      .run = run,
  };
  return command;
}

}  // namespace corvanta::pack
