/*
 * Keeps the accepted extensions in one table and answers lookups and both listings from it, in
 * table order. A new row reaches them all at once, but a new kind also needs a case in the
 * extractor's switch.
 */
#include "documents/document_types.hpp"

#include <algorithm>

namespace zentaro {

namespace {

constexpr DocumentType kTypes[] = {
    {"pdf", DocumentKind::pdf},    {"docx", DocumentKind::word},  {"txt", DocumentKind::text},
    {"png", DocumentKind::image},  {"jpg", DocumentKind::image},  {"jpeg", DocumentKind::image},
    {"webp", DocumentKind::image},
};

}  // namespace

std::span<const DocumentType> document_types() { return kTypes; }

const DocumentType* find_document_type(std::string_view extension) {
  auto it = std::find_if(std::begin(kTypes), std::end(kTypes),
                         [&](const DocumentType& t) { return t.extension == extension; });
  // Points into the static table, so callers may keep it and must not free it.
  return it == std::end(kTypes) ? nullptr : &*it;
}

std::string document_types_text() {
  std::string text;
  for (const auto& t : kTypes) {
    if (!text.empty()) text += ", ";
    // Upper-cases ASCII letters only, leaving digits alone.
    for (char c : t.extension) text.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  return text;
}

std::string document_types_accept_list() {
  std::string list;
  for (const auto& t : kTypes) {
    if (!list.empty()) list += ",";
    list += ".";
    list += t.extension;
  }
  return list;
}

}  // namespace zentaro
