#pragma once
// The record store: conversations, messages, model rows and document chunks
// in the SQLite database "nimbral". Every operation runs on one FIFO thread
// of its own, so writes issued in order apply in order, and is awaited from
// the core loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

// The full-text index over the stored chunks' texts: an FTS5 table that
// reads its texts from `document_chunks` and that triggers keep in step
// with it. The tokenizer splits at every character other than a letter or
// a digit, so `ASN1_MAX_TL_SIZE` is found as the phrase "asn1 max tl size"
// also where a PDF broke it across lines.
inline constexpr std::string_view kChunkIndexTable = "document_chunks_fts";

// A question as an FTS5 query that any of its words may match: each word a
// quoted string (quotes inside doubled), so no character of the question
// acts as query syntax. A word keeps its inner punctuation (`X.680`, `v3.7`
// and `ASN1_MAX_TL_SIZE` stay phrases of their parts); punctuation around
// it and the common words that say nothing about a passage ("what", "the")
// are left out, as is everything after the first 32 words. Empty when no
// word is left.
std::string chunk_search_query(std::string_view question);

// The full-text index over the messages: an FTS5 table holding each
// message's visible text (what its bubble shows as text: for a reply, without
// its sources and diagram blocks), under the message's rowid, kept in step
// with `messages` by triggers.
inline constexpr std::string_view kMessageIndexTable = "messages_fts";

// In a search hit's snippet, the characters around each matched term.
inline constexpr std::string_view kHitStart = "\x02";
inline constexpr std::string_view kHitEnd = "\x03";
inline constexpr std::size_t kMaxSearchHits = 50;

// What the user typed as an FTS5 query that no character of it can turn
// into query syntax: each white-space separated term a quoted string (quotes
// inside doubled), all of them required, the last one also as a prefix.
// Terms without a letter or a digit are left out; empty when none is left.
std::string message_search_query(std::string_view typed);

// A message that matches a search, with a snippet of its visible text in
// which every matched term stands between kHitStart and kHitEnd.
struct MessageHit {
  std::string conversation_id;
  std::string message_id;
  std::string title;
  std::string role;
  std::int64_t created_at = 0;
  std::string snippet;
  bool operator==(const MessageHit&) const = default;
};

class RecordDatabase;

// A document chunk about to be stored, with its vector (empty: none).
struct NewChunk {
  std::string id;
  std::string text;
  std::vector<float> embedding;
};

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

  // Opens the store and checks it (SQLite's quick check) before anything
  // else; a store that cannot be opened or fails the check stays closed.
  asio::awaitable<Result<void>> init_database();
  // For a store that did not open: renames its file, with its "-wal",
  // "-shm" and "-journal" files, to "<name>.damaged-<date>" beside it (a free name: nothing
  // is ever replaced or deleted), so init_database() starts afresh. Gives the
  // new name of the file.
  asio::awaitable<Result<std::filesystem::path>> move_aside_damaged();
  const std::filesystem::path& file() const { return file_; }
  asio::awaitable<Result<std::vector<Conversation>>> get_conversations();
  asio::awaitable<Result<void>> create_conversation(std::string id, std::string title, std::string model);
  asio::awaitable<Result<void>> update_conversation_title(std::string id, std::string title);
  asio::awaitable<Result<void>> delete_conversation(std::string id);
  asio::awaitable<Result<std::vector<Message>>> get_messages(std::string conversation_id);
  asio::awaitable<Result<void>> save_message(std::string id, std::string conversation_id, std::string role,
                                            std::string content);
  asio::awaitable<Result<void>> update_message_content(std::string id, std::string content);
  // A whole conversation with its messages, as given (times included), in
  // one transaction: all of it is stored or none.
  asio::awaitable<Result<void>> insert_conversation(Conversation conversation, std::vector<Message> messages);
  // The names of the documents uploaded into a conversation, in upload order.
  asio::awaitable<Result<std::vector<std::string>>> get_document_names(std::string conversation_id);
  // Removes one message; its conversation is left as it is.
  asio::awaitable<Result<void>> delete_message(std::string id);
  asio::awaitable<Result<std::vector<ModelRecord>>> get_models();
  asio::awaitable<Result<void>> mark_model_downloaded(std::string id, std::string local_path);
  asio::awaitable<Result<void>> update_model_progress(std::string id, std::int64_t progress);
  asio::awaitable<Result<void>> mark_model_deleted(std::string id);
  // The imported model files, oldest first. Saving one stamps it with the
  // time now (replacing a row of the same id) and gives it back so.
  asio::awaitable<Result<std::vector<ImportedModel>>> get_imported_models();
  asio::awaitable<Result<ImportedModel>> save_imported_model(ImportedModel model);
  asio::awaitable<Result<void>> delete_imported_model(std::string id);
  asio::awaitable<Result<std::vector<DocumentChunk>>> get_document_chunks(std::string conversation_id);
  // The same rows, shared: read once and kept until a chunk of the
  // conversation is written or deleted, so asking again costs nothing.
  using SharedChunks = std::shared_ptr<const std::vector<DocumentChunk>>;
  asio::awaitable<Result<SharedChunks>> get_document_chunks_shared(std::string conversation_id);
  asio::awaitable<Result<void>> save_document_chunk(std::string id, std::string conversation_id, std::string file_name,
                                                  std::string chunk_text, std::vector<float> embedding);
  // Several chunks of one file in one transaction: all are stored or none.
  // Chunks are read back in the order they were saved, also when many are
  // saved within one millisecond.
  asio::awaitable<Result<void>> save_document_chunks(std::string conversation_id, std::string file_name,
                                                   std::vector<NewChunk> chunks);
  asio::awaitable<Result<void>> delete_document_chunks_by_file(std::string conversation_id, std::string file_name);
  asio::awaitable<Result<void>> delete_document_chunks(std::string conversation_id);
  // The ids of the conversation's chunks that share words with the question,
  // best first by BM25, at most `limit`. None when the question has no words
  // to search for.
  asio::awaitable<Result<std::vector<std::string>>> search_document_chunks(std::string conversation_id,
                                                                          std::string question, std::size_t limit);
  // The messages whose visible text holds every term typed (the last one
  // also as the start of a word), best first by BM25, a newer message first
  // among equals; at most kMaxSearchHits. None when nothing searchable was typed.
  asio::awaitable<Result<std::vector<MessageHit>>> search_messages(std::string typed);

 private:
  template <class F>
  auto on_store_thread(F f) -> asio::awaitable<std::invoke_result_t<F&, RecordDatabase&>>;

  std::filesystem::path file_;
  WallClock now_;
  std::unique_ptr<RecordDatabase> db_;
  ChunksDeleted chunks_deleted_;
  std::map<std::string, SharedChunks> chunk_cache_;  // store thread only
  asio::thread_pool thread_{1};
};

}  // namespace zentaro
