#pragma once
// The four persisted record types. The application state holds lists of the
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
  bool operator==(const ModelRecord&) const = default;
};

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
