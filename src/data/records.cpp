/*
 * Turns the four record types into JSON objects whose keys are the field names, and reads a chunk
 * back from one. nlohmann::json finds these functions by argument-dependent lookup, so a record,
 * or a vector of them, converts by plain assignment. Reading assigns every field of the target
 * chunk, so none of its earlier contents survive.
 */
#include "data/records.hpp"

namespace zentaro {

void to_json(nlohmann::json& j, const Conversation& c) {
  j = {{"id", c.id}, {"title", c.title}, {"model", c.model}, {"created_at", c.created_at},
       {"updated_at", c.updated_at}};
}
void to_json(nlohmann::json& j, const Message& m) {
  j = {{"id", m.id}, {"conversation_id", m.conversation_id}, {"role", m.role}, {"content", m.content},
       {"created_at", m.created_at}};
}
void to_json(nlohmann::json& j, const ModelRecord& m) {
  j = {{"id", m.id},
       {"name", m.name},
       {"description", m.description},
       {"size", m.size},
       {"url", m.url},
       {"local_path", m.local_path ? nlohmann::json(*m.local_path) : nlohmann::json(nullptr)},
       {"downloaded", m.downloaded},
       {"download_progress", m.download_progress},
       {"created_at", m.created_at}};
}
// The embedding goes out as its stored text: "[0.5,2]" becomes a JSON string, not an array.
// from_json takes either form.
void to_json(nlohmann::json& j, const DocumentChunk& c) {
  j = {{"id", c.id}, {"conversation_id", c.conversation_id}, {"file_name", c.file_name},
       {"chunk_text", c.chunk_text}, {"embedding", c.embedding}, {"created_at", c.created_at}};
}

// Lenient: a missing or mistyped field reads as empty; the embedding may be
// given as its stored text or as the array itself.
void from_json(const nlohmann::json& j, DocumentChunk& c) {
  // contains() comes first because operator[] on a const object needs the key to exist; it is also
  // false when j is no object.
  auto text = [&](const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : ""; };
  c.id = text("id");
  c.conversation_id = text("conversation_id");
  c.file_name = text("file_name");
  c.chunk_text = text("chunk_text");
  if (j.contains("embedding") && j["embedding"].is_string()) {
    c.embedding = j["embedding"].get<std::string>();
  } else if (j.contains("embedding") && j["embedding"].is_array()) {
    c.embedding = j["embedding"].dump();
  } else {
    c.embedding = "[]";
  }
  c.created_at = j.contains("created_at") && j["created_at"].is_number_integer() ? j["created_at"].get<std::int64_t>() : 0;
}

}  // namespace zentaro
