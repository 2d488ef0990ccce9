#pragma once
// The JSON the command-line tool reads and prints: document chunks, web
// results and pictures, under the field names of their stored and shown forms.

#include <nlohmann/json.hpp>

#include "data/records.hpp"
#include "web/web_pages.hpp"
#include "web/web_search.hpp"

namespace zentaro {

using json = nlohmann::json;

inline void to_json(json& out, const WebSource& s) {
  out = json{{"title", s.title}, {"url", s.url}, {"snippet", s.snippet}, {"source", s.source}};
}

inline void to_json(json& out, const WebImage& image) {
  out = json{{"title", image.title}, {"url", image.url}, {"image", image.image}, {"thumbnail", image.thumbnail}};
  if (image.width) out["width"] = *image.width;
  if (image.height) out["height"] = *image.height;
  out["source"] = image.source;
}

inline void to_json(json& out, const WebSearchResult& result) {
  out = json{{"context", result.context}, {"sources", result.sources}};
}

// Lenient: a missing or mistyped field reads as empty; the embedding may be
// given as its stored text or as the array itself.
inline void from_json(const json& j, DocumentChunk& c) {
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
