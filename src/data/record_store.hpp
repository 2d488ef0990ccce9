#pragma once
// The record store: conversations, messages, model rows and document chunks
// in the SQLite database "nimbral". Every operation runs on one FIFO thread
// of its own, so writes issued in order apply in order, and is awaited from
// the core loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/result.hpp"
#include "data/model_catalog.hpp"
#include "data/records.hpp"

namespace zentaro {

inline constexpr std::string_view kDatabaseFileName = "nimbral.db";

// Milliseconds since the Unix epoch.
using WallClock = std::function<std::int64_t()>;
std::int64_t wall_clock_ms();

// The embedding as stored: a JSON array of numbers.
std::string serialise_embedding(std::span<const float> vector);

class RecordDatabase;

class RecordStore {
 public:
  RecordStore(std::filesystem::path file, std::vector<ModelInfo> catalog, WallClock now = wall_clock_ms);
  ~RecordStore();

  // Finishes the operation in progress and drops the queued ones. Idempotent.
  void stop();

  // Told, on the store's thread, after chunks were deleted: all of a
  // conversation's (no file name) or those of one file. Set before first use.
  using ChunksDeleted =
      std::function<void(const std::string& conversation_id, const std::optional<std::string>& file_name)>;
  void on_chunks_deleted(ChunksDeleted listener) { chunks_deleted_ = std::move(listener); }

  asio::awaitable<Result<void>> initDatabase();
  asio::awaitable<Result<std::vector<Conversation>>> getConversations();
  asio::awaitable<Result<void>> createConversation(std::string id, std::string title, std::string model);
  asio::awaitable<Result<void>> updateConversationTitle(std::string id, std::string title);
  asio::awaitable<Result<void>> deleteConversation(std::string id);
  asio::awaitable<Result<std::vector<Message>>> getMessages(std::string conversation_id);
  asio::awaitable<Result<void>> saveMessage(std::string id, std::string conversation_id, std::string role,
                                            std::string content);
  asio::awaitable<Result<void>> updateMessageContent(std::string id, std::string content);
  asio::awaitable<Result<std::vector<ModelRecord>>> getModels();
  asio::awaitable<Result<void>> markModelDownloaded(std::string id, std::string local_path);
  asio::awaitable<Result<void>> updateModelProgress(std::string id, std::int64_t progress);
  asio::awaitable<Result<void>> markModelDeleted(std::string id);
  asio::awaitable<Result<std::vector<DocumentChunk>>> getDocumentChunks(std::string conversation_id);
  asio::awaitable<Result<void>> saveDocumentChunk(std::string id, std::string conversation_id, std::string file_name,
                                                  std::string chunk_text, std::vector<float> embedding);
  asio::awaitable<Result<void>> deleteDocumentChunksByFile(std::string conversation_id, std::string file_name);
  asio::awaitable<Result<void>> deleteDocumentChunks(std::string conversation_id);

 private:
  template <class F>
  auto on_store_thread(F f) -> asio::awaitable<std::invoke_result_t<F&, RecordDatabase&>>;

  std::unique_ptr<RecordDatabase> db_;
  ChunksDeleted chunks_deleted_;
  asio::thread_pool thread_{1};
};

}  // namespace zentaro
