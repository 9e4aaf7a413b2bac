#include "extract_command.hpp"

#include <iomanip>
#include <map>
#include <new>

#include "archive_rules.hpp"
#include "bin_reader.hpp"
#include "windows_names.hpp"
#include "commands.hpp"
#include "pack_error.hpp"
#include "platform.hpp"
#include "stream_decoder.hpp"

namespace corvanta::pack {

namespace {


// Decoded bytes on their way into a staged file: one buffer, written out
// whenever the decoder asks for more room than is left, and the MD5 of all
// that went through. Memory stays the buffer and the decoder's window,
// whatever the file's size.
class FileSink final : public DecodeSink {
 public:
  FileSink(platform::StagedFolder& folder, const platform::Descriptor& file, const std::string& shown)
      : folder_(folder), file_(file), shown_(shown), buffer_(BUFFER_SIZE) {}

  std::span<std::uint8_t> free_space(std::size_t min_bytes) override {
    if (buffer_.size() - used_ < min_bytes) flush();
    if (buffer_.size() < min_bytes) buffer_.resize(min_bytes);
    return {buffer_.data() + used_, buffer_.size() - used_};
  }
  void commit(std::size_t count) override {
    md5_.update({buffer_.data() + used_, count});
    used_ += count;
  }
  void flush() {
    folder_.write(file_, buffer_.data(), used_, shown_);
    used_ = 0;
  }
  Md5Text digest() { return to_hex(md5_.finish()); }

 private:
  static constexpr std::size_t BUFFER_SIZE = 1 << 20;
  platform::StagedFolder& folder_;
  const platform::Descriptor& file_;
  const std::string& shown_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  Md5 md5_;
};

// The new tree, built under a hidden name beside DIR by the platform's
// StagedFolder. Names that Windows holds as one folder map to the folder
// made first, spelled as then.
class StagedTree {
 public:
  explicit StagedTree(const std::string& dir) : dir_(dir), folder_(dir) {}

  // Decodes record number `record` straight into its file at its path,
  // checking that it gives `size` bytes with the record's digest, as it did
  // for verify.
  ExtractedFile add_file(const FileEntry& entry, std::size_t record, std::uint64_t size) {
    std::vector<std::string_view> names = path_names(entry.path);
    std::size_t folder = 0;
    std::u32string key;
    std::string written;
    for (std::size_t level = 0; level + 1 < names.size(); ++level) {
      if (level != 0) key += U'\\';
      key += folded_key(names[level]);
      auto [index, spelled] = folder_at(folder, key, names[level], written);
      folder = index;
      written += spelled + '/';
    }
    std::string name(names.back());
    written += name;
    platform::Descriptor file = folder_.create_file(folder, name, written);
    StreamDecode decode;
    Md5Text digest{};
    try {
      FileSink sink(folder_, file, written);
      decode = decode_stream(entry.data, sink);
      if (decode.out_of_memory()) throw std::bad_alloc();
      sink.flush();
      digest = sink.digest();
    } catch (const std::bad_alloc&) {
      throw PackError(dir_ + "/" + written + ": cannot decode: out of memory");
    }
    if (!decode.ok() || decode.decoded != size || as_string_view(digest) != std::string_view(reinterpret_cast<const char*>(entry.md5.data()), entry.md5.size()))
      throw PackError(dir_ + ": record " + std::to_string(record) + " decoded differently the second time");
    folder_.finish_file(std::move(file), written);
    return {written, size};
  }

  void commit() { folder_.commit(); }

 private:
  // The folder `key` names inside `parent`: the one made for an earlier
  // record when Windows holds the two names as one, else a new one.
  std::pair<std::size_t, std::string> folder_at(std::size_t parent, const std::u32string& key,
                                                std::string_view name, const std::string& written_parent) {
    if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
    std::string spelled(name);
    std::size_t index = folder_.make_folder(parent, spelled, written_parent + spelled);
    return by_key_.emplace(key, std::make_pair(index, spelled)).first->second;
  }

  const std::string& dir_;
  platform::StagedFolder folder_;
  std::map<std::u32string, std::pair<std::size_t, std::string>> by_key_;
};

}  // namespace

std::vector<ExtractedFile> extract_archive(const VerifiedArchive& archive, const std::string& dir) {
  platform::StagedFolder::check_new_or_empty(dir);
  StagedTree tree(dir);
  std::vector<ExtractedFile> files;
  const std::vector<FileEntry>& entries = archive.index().entries;
  // Decoded again, one file at a time: verify's decoding only hashed it.
  for (std::size_t i = 0; i < entries.size(); ++i) files.push_back(tree.add_file(entries[i], i + 1, archive.size(i)));
  tree.commit();
  return files;
}

namespace {

int run(const ParsedArgs& args, const CommandIo& io) {
  const std::string& file = args.operands[0];
  const std::string& dir = args.operands[1];
  const unsigned jobs = reading_options(args).jobs;
  // DIR is looked at first: a refusal there costs no decoding.
  platform::StagedFolder::check_new_or_empty(dir);
  VerifiedArchive archive(file, jobs);
  std::vector<ExtractedFile> files = extract_archive(archive, dir);
  std::uint64_t total = 0;
  io.out << std::setw(14) << "unpacked"
         << "  path\n";
  for (const ExtractedFile& extracted : files) {
    io.out << std::setw(14) << extracted.size << "  " << shown_path(extracted.path) << '\n';
    total += extracted.size;
  }
  io.out << "launch path: " << shown_path(archive.index().launch_path) << '\n'
         << files.size() << " files, " << total << " bytes written to " << dir << '\n';
  return 0;
}

}  // namespace

const CommandSpec& extract_command() {
  static const CommandSpec command{
      .name = "extract",
      .synopsis = "extract FILE DIR [--jobs N]",
      .summary = "unpacks FILE into a new or empty DIR as a launcher installs it, after\n"
                 "the checks of verify; DIR appears whole or not at all.",
      .description = "Unpacks FILE, an archive or a built launcher (signed ones too), into DIR as a\n"
                     "launcher installs it: `.\\a\\b` becomes DIR/a/b, and names that Windows holds\n"
                     "as one folder (Data, data) are one folder. FILE must pass `verify` first:\n"
                     "every stream is decoded and its digest checked, every path held to the rules\n"
                     "a launcher applies, and two records for one file (also in another letter\n"
                     "case) refused, before anything is written. DIR must not exist or be an\n"
                     "empty folder, so that nothing in it is overwritten or followed; it appears\n"
                     "whole or not at all. Prints each file written (unpacked size and path under\n"
                     "DIR) and a total.\n",
      .options = {JOBS_OPTION},
      .operands = {"FILE", "DIR"},
      .required_operands = 2,
      .help_column = 13,
      .run = run,
  };
  return command;
}

}  // namespace corvanta::pack
