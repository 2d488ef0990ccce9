#pragma once
// The persisted record types. The application state holds lists of the
// same records with the same field names.

#include <cstdint>
#include <optional>
#include <string>

namespace zentaro {

struct Conversation {
  std::string id;
  std::string title;
  std::string model;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Conversation&) const = default;
};

struct Message {
  std::string id;
  std::string conversation_id;
  std::string role;  // "user" or "assistant"
  std::string content;
  std::int64_t created_at = 0;
  bool operator==(const Message&) const = default;
};

// What an imported model file says about itself, as its card shows it.
struct ImportedFacts {
  std::string architecture;
  std::string size_label;    // "135M", "7B"
  std::string quantization;  // "Q4_1"; empty when the file does not say
  std::int64_t context_length = 0;  // trained context in tokens; 0 when the file does not say
  std::int64_t file_size = 0;       // bytes
  std::string source_path;          // the user's file it was imported from
  bool operator==(const ImportedFacts&) const = default;
};

struct ModelRecord {
  std::string id;
  std::string name;
  std::string description;
  std::string size;
  std::string url;
  std::optional<std::string> local_path;
  std::int64_t downloaded = 0;
  std::int64_t download_progress = 0;
  std::int64_t created_at = 0;
  // Set only for a model file the user imported; catalog models have none.
  std::optional<ImportedFacts> imported;
  bool operator==(const ModelRecord&) const = default;
};

// A model file the user imported into the models folder (its own table,
// beside the catalog's rows).
struct ImportedModel {
  std::string id;          // "imported-" and the start of the file's SHA-256
  std::string name;        // general.name, else the file name
  ImportedFacts facts;
  std::string sha256;      // of the whole file
  std::string local_path;  // the copy or link in the models folder
  std::int64_t created_at = 0;
  bool operator==(const ImportedModel&) const = default;
};

// The model record a card draws for an imported model: downloaded, its file
// size as the size text, no address.
ModelRecord imported_model_record(const ImportedModel& model);

// A file size as the cards show sizes: "98 MB", "4.9 GB".
std::string file_size_text(std::int64_t bytes);

struct DocumentChunk {
  std::string id;
  std::string conversation_id;
  std::string file_name;
  std::string chunk_text;
  std::string embedding;  // JSON array of numbers, or "[]"
  std::int64_t created_at = 0;
  bool operator==(const DocumentChunk&) const = default;
};

}  // namespace zentaro
