#include "documents/docx_reader.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>
#include <zip.h>

namespace zentaro {

namespace {

constexpr std::string_view kUnreadable = "Could not read the Word document: ";
constexpr std::string_view kNoMainPart = "Could not find the main document part (word/document.xml) in the file";
constexpr std::string_view kTooLarge = "The Word document is too large to read (over 200 MB uncompressed)";
constexpr std::size_t kReadChunk = 64 * 1024;

Error unreadable(std::string_view reason) { return make_error(std::string(kUnreadable) + std::string(reason)); }

Error zip_failure(zip_error_t* error) {
  auto e = unreadable(zip_error_strerror(error));
  zip_error_fini(error);
  return e;
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

Result<Archive> open_archive(std::string_view bytes) {
  zip_error_t error;
  // libzip takes an empty buffer for an empty archive; for us it is no zip.
  if (bytes.empty()) {
    zip_error_init_with_code(&error, ZIP_ER_NOZIP);
    return zip_failure(&error);
  }
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return zip_failure(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    return zip_failure(&error);
  }
  zip_error_fini(&error);
  return Archive(archive);
}

// What the entries say they hold, added up without overflow.
std::uint64_t claimed_size(zip_t* archive) {
  std::uint64_t total = 0;
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if (!(st.valid & ZIP_STAT_SIZE)) continue;
    total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
  }
  return total;
}

// The entry's bytes, read in chunks; the claimed size is never believed.
Result<std::string> read_entry(zip_t* archive, zip_uint64_t index) {
  ZipFile file(zip_fopen_index(archive, index, 0));
  if (!file) return unreadable(zip_strerror(archive));
  std::string out;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
    if (n < 0) return unreadable(zip_file_strerror(file.get()));
    if (n == 0) return out;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    if (out.size() > kDocxMaxUncompressed) return make_error(std::string(kTooLarge));
  }
}

// The prefixes ("w:", or "" for the default namespace) the root binds to the
// namespaces we read; documents nearly always declare them there.
struct Prefixes {
  std::string word = "w:";
  std::string math = "m:";
  std::string compat = "mc:";
};

Prefixes find_prefixes(pugi::xml_node root) {
  Prefixes p;
  for (auto attr : root.attributes()) {
    std::string_view name = attr.name();
    std::string_view uri = attr.value();
    std::string prefix;
    if (name == "xmlns") {
      prefix = "";
    } else if (name.substr(0, 6) == "xmlns:") {
      prefix = std::string(name.substr(6)) + ":";
    } else {
      continue;
    }
    if (uri == "http://schemas.openxmlformats.org/wordprocessingml/2006/main" ||
        uri == "http://purl.oclc.org/ooxml/wordprocessingml/main") {
      p.word = prefix;
    } else if (uri == "http://schemas.openxmlformats.org/officeDocument/2006/math" ||
               uri == "http://purl.oclc.org/ooxml/officeDocument/math") {
      p.math = prefix;
    } else if (uri == "http://schemas.openxmlformats.org/markup-compatibility/2006") {
      p.compat = prefix;
    }
  }
  return p;
}

// The local name when `name` is in the namespace of `prefix`, else "".
std::string_view local_name(std::string_view name, std::string_view prefix) {
  if (prefix.empty()) return name.find(':') == std::string_view::npos ? name : std::string_view();
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return {};
  return name.substr(prefix.size());
}

bool first_element_child(pugi::xml_node node) {
  for (auto s = node.previous_sibling(); s; s = s.previous_sibling()) {
    if (s.type() == pugi::node_element) return false;
  }
  return true;
}

// Walks the document in order and gathers each paragraph's text. A paragraph
// inside another (a text box anchored in it) follows the one holding it.
class TextCollector {
 public:
  explicit TextCollector(Prefixes prefixes) : ns_(std::move(prefixes)) {}

  std::string collect(pugi::xml_node root) {
    // Iterative: a deeply nested document must not exhaust the stack.
    if (enter(root)) {
      auto node = root.first_child();
      while (node) {
        if (enter(node) && node.first_child()) {
          node = node.first_child();
          continue;
        }
        for (;;) {
          leave(node);
          if (auto next = node.next_sibling()) {
            node = next;
            break;
          }
          node = node.parent();
          if (node == root) {
            node = pugi::xml_node();
            break;
          }
        }
      }
      leave(root);
    }
    return std::move(out_);
  }

 private:
  // Whether to go into the node's children.
  bool enter(pugi::xml_node node) {
    if (node.type() != pugi::node_element) return false;
    const std::string_view name = node.name();
    if (auto w = local_name(name, ns_.word); !w.empty()) return enter_word(node, w);
    if (auto mc = local_name(name, ns_.compat); !mc.empty()) {
      // Alternatives show the same content twice: read only the first.
      if (mc == "Choice" || mc == "Fallback") return first_element_child(node);
      return true;
    }
    if (local_name(name, ns_.math) == "t") {
      append_text(node);
      return false;
    }
    return true;
  }

  bool enter_word(pugi::xml_node node, std::string_view name) {
    if (name == "p") {
      // Slots go in opening order, so a paragraph comes before those nested
      // in it without copying them around.
      open_.push_back(pending_.size());
      pending_.emplace_back();
      return true;
    }
    if (name == "t") {
      append_text(node);
      return false;
    }
    if (name == "tab" || name == "ptab") {
      append("\t");
    } else if (name == "br" || name == "cr") {
      append("\n");
    } else if (name == "noBreakHyphen") {
      append("-");
    } else if (name == "pPr" || name == "rPr" || name == "sectPr" || name == "tblPr" || name == "trPr" ||
               name == "tcPr" || name == "sdtPr" || name == "sdtEndPr" || name == "tblGrid" || name == "del" ||
               name == "moveFrom" || name == "delText" || name == "instrText" || name == "delInstrText" ||
               name == "rt") {
      // Properties, deleted or moved-away text, field codes, ruby guides.
      return false;
    }
    return true;
  }

  void leave(pugi::xml_node node) {
    if (node.type() != pugi::node_element || local_name(node.name(), ns_.word) != "p") return;
    open_.pop_back();
    if (!open_.empty()) return;
    for (const auto& text : pending_) {
      out_ += text;
      out_ += "\n\n";
    }
    pending_.clear();
  }

  void append(std::string_view text) {
    if (!open_.empty()) pending_[open_.back()] += text;
  }

  void append_text(pugi::xml_node node) {
    for (auto child : node.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) append(child.value());
    }
  }

  Prefixes ns_;
  std::vector<std::string> pending_;  // paragraphs of the outermost open one
  std::vector<std::size_t> open_;     // their slots, innermost last
  std::string out_;
};

}  // namespace

Result<std::string> read_docx_text(std::string_view bytes) {
  auto archive = open_archive(bytes);
  if (!archive) return Error{archive.error()};
  zip_t* za = archive->get();

  if (claimed_size(za) > kDocxMaxUncompressed) return make_error(std::string(kTooLarge));
  const zip_int64_t index = zip_name_locate(za, "word/document.xml", ZIP_FL_NOCASE);
  if (index < 0) return make_error(std::string(kNoMainPart));

  // The body, then the footnotes, then the endnotes (parts a document may lack).
  std::vector<std::string> parts;
  for (const char* name : {"word/document.xml", "word/footnotes.xml", "word/endnotes.xml"}) {
    const zip_int64_t at = zip_name_locate(za, name, ZIP_FL_NOCASE);
    if (at < 0) continue;
    auto xml = read_entry(za, static_cast<zip_uint64_t>(at));
    if (!xml) return Error{xml.error()};
    parts.push_back(std::move(xml).value());
  }
  archive->reset();  // the compressed bytes are no longer needed

  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    pugi::xml_document doc;
    // Whitespace-only text is kept when it is an element's only content:
    // <w:t xml:space="preserve"> </w:t> is a real space.
    const auto parsed = doc.load_buffer_inplace(parts[i].data(), parts[i].size(),
                                                pugi::parse_default | pugi::parse_ws_pcdata_single,
                                                pugi::encoding_auto);
    if (!parsed) {
      if (i == 0) return unreadable(parsed.description());
      continue;  // damaged notes do not cost the body
    }
    const auto root = doc.document_element();
    const Prefixes prefixes = find_prefixes(root);
    if (i == 0) {
      text += TextCollector(prefixes).collect(root);
      continue;
    }
    // Each note's paragraphs; the separator lines Word keeps as notes of their own are no text.
    for (auto note : root.children()) {
      const auto kind = local_name(note.name(), prefixes.word);
      if (kind != "footnote" && kind != "endnote") continue;
      const std::string_view type = note.attribute((prefixes.word + "type").c_str()).value();
      if (!type.empty() && type != "normal") continue;
      text += TextCollector(prefixes).collect(note);
    }
  }
  parts.clear();
  return text;
}

}  // namespace zentaro
