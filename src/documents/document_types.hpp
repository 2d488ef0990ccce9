#pragma once
// The kinds of file a document may be, by file name extension: one table that
// the upload's acceptance, the extractor and the page's file chooser all read.

#include <span>
#include <string>
#include <string_view>

namespace zentaro {

enum class DocumentKind { pdf, word, text, image };

struct DocumentType {
  std::string_view extension;  // lower case, without the "."
  DocumentKind kind;
};

// In the order the user is told of them.
std::span<const DocumentType> document_types();

// The type of a lower-case extension, or none.
const DocumentType* find_document_type(std::string_view extension);

// "PDF, DOCX, TXT, PNG, JPG, JPEG, WEBP"
std::string document_types_text();

// ".pdf,.docx,.txt,.png,.jpg,.jpeg,.webp": a file chooser's accept list.
std::string document_types_accept_list();

}  // namespace zentaro
