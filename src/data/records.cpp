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
void to_json(nlohmann::json& j, const DocumentChunk& c) {
  j = {{"id", c.id}, {"conversation_id", c.conversation_id}, {"file_name", c.file_name},
       {"chunk_text", c.chunk_text}, {"embedding", c.embedding}, {"created_at", c.created_at}};
}

}  // namespace zentaro
