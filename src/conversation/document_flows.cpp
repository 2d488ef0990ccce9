#include <algorithm>
#include <array>
#include <cstdio>

#include "base/log.hpp"
#include "conversation/flows.hpp"
#include "knowledge/document_processor.hpp"

namespace zentaro {

namespace {

constexpr std::array<std::string_view, 7> kAcceptedTypes = {"pdf", "docx", "txt", "png", "jpg", "jpeg", "webp"};
constexpr std::uint64_t kBytesPerMb = 1'048'576;
constexpr std::uint64_t kMaxMb = 50;

}  // namespace

std::optional<std::string> upload_refusal(std::string_view file_name, std::uint64_t size) {
  const std::string type = file_extension(file_name);
  if (std::find(kAcceptedTypes.begin(), kAcceptedTypes.end(), type) == kAcceptedTypes.end())
    return "Unsupported file type: ." + type + "\nSupported: PDF, DOCX, TXT, PNG, JPG, JPEG, WEBP";
  if (size > kMaxMb * kBytesPerMb) {
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / kBytesPerMb);
    return "File too large: " + std::string(file_name) + " (" + mb + " MB)\nMaximum allowed: " +
           std::to_string(kMaxMb) + " MB";
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> remove_document(FlowServices s, std::string id) {
  const auto& documents = s.state.state().uploaded_documents;
  auto it = std::find_if(documents.begin(), documents.end(), [&](const UploadedDocument& d) { return d.id == id; });
  if (it == documents.end()) co_return make_error("Unknown document: " + id);
  const std::string file_name = it->file_name;
  if (const auto conversation = s.state.state().active_conversation_id) {
    auto deleting = s.records.delete_document_chunks_by_file(*conversation, file_name);
    auto deleted = co_await std::move(deleting);
    if (!deleted) app_log()->warn("Failed to delete document chunks: {}", deleted.error());
  }
  s.state.dispatch(action::RemoveDocument{id});
  co_return Result<void>{};
}

asio::awaitable<void> clear_all_documents(FlowServices s) {
  if (const auto conversation = s.state.state().active_conversation_id) {
    auto deleting = s.records.delete_document_chunks(*conversation);
    auto deleted = co_await std::move(deleting);
    if (!deleted) app_log()->warn("Failed to clear document chunks: {}", deleted.error());
  }
  s.state.dispatch(action::ClearAllDocuments{});
}

}  // namespace zentaro
