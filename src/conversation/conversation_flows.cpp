#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "conversation/flows.hpp"

namespace zentaro {

namespace {

constexpr char kRestoredStatus[] = "Ready";

bool known_conversation(const AppState& state, const std::string& id) {
  return std::any_of(state.conversations.begin(), state.conversations.end(),
                     [&](const Conversation& c) { return c.id == id; });
}

Error unknown_conversation(const std::string& id) { return make_error("Unknown conversation: " + id); }

// One ready document per file name, in the order of each file's oldest chunk.
std::vector<UploadedDocument> restored_documents(const std::string& conversation_id,
                                                 const std::vector<DocumentChunk>& chunks) {
  std::vector<UploadedDocument> documents;
  std::map<std::string, std::size_t> index;
  for (const auto& chunk : chunks) {
    auto [it, added] = index.try_emplace(chunk.file_name, documents.size());
    if (added) {
      documents.push_back({.id = conversation_id + "-" + chunk.file_name,
                           .file_name = chunk.file_name,
                           .file_size = 0,
                           .file_type = "",
                           .status = DocumentStatus::ready,
                           .status_message = kRestoredStatus,
                           .chunk_count = 0,
                           .uploaded_at = chunk.created_at});
    }
    ++documents[it->second].chunk_count;
  }
  return documents;
}

}  // namespace

void start_new_chat(FlowServices s) {
  s.state.dispatch(action::SetActiveConversation{std::nullopt});
  s.state.dispatch(action::SetMessages{});
  s.state.dispatch(action::SetView{View::chat});
  s.state.dispatch(action::ClearStream{});
  s.state.dispatch(action::ClearAllDocuments{});
}

asio::awaitable<Result<void>> load_conversation(FlowServices s, std::string id) {
  if (!known_conversation(s.state.state(), id)) co_return unknown_conversation(id);
  auto messages = co_await s.records.get_messages(id);
  if (!messages) co_return make_error(messages.error());
  s.state.dispatch(action::SetMessages{std::move(messages).value()});
  s.state.dispatch(action::SetActiveConversation{id});
  s.state.dispatch(action::SetView{View::chat});

  auto chunks = co_await s.records.get_document_chunks(id);
  if (!chunks) {
    app_log()->warn("Failed to restore document context: {}", chunks.error());
    co_return Result<void>{};
  }
  s.state.dispatch(action::SetUploadedDocuments{restored_documents(id, *chunks)});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_conversation(FlowServices s, std::string id) {
  if (!known_conversation(s.state.state(), id)) co_return unknown_conversation(id);
  stop_conversation_documents(s, id);
  auto deleted = co_await s.records.delete_conversation(id);
  if (!deleted) co_return deleted;
  s.state.dispatch(action::DeleteConversation{id});
  co_return Result<void>{};
}

void toggle_web_search(FlowServices s) { s.state.dispatch(action::ToggleWebSearch{}); }

}  // namespace zentaro
