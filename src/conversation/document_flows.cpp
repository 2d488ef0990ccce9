#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "conversation/flows.hpp"
#include "conversation/prompt.hpp"
#include "documents/document_processor.hpp"
#include "documents/document_types.hpp"

namespace zentaro {

namespace {

constexpr std::uint64_t kBytesPerMb = 1'048'576;
constexpr std::uint64_t kMaxMb = 50;
constexpr std::string_view kNoChunksText = "No text could be extracted from this file.";
constexpr std::string_view kProcessingFailedText = "Processing failed";
constexpr std::string_view kDocumentTitlePrefix = "Document: ";
constexpr std::size_t kProgressEvery = 5;
// Chunks embedded together, per embedding thread: few enough that progress
// and storing follow closely, and memory stays small.
constexpr std::size_t kChunksPerThread = 4;
// An accepted file whose bytes stop coming (or never start) for this long fails.
constexpr auto kUploadPatience = std::chrono::seconds(60);
constexpr std::string_view kUploadStalledText = "Upload failed: no bytes of the file arrived for 60 seconds";

const UploadedDocument* find_document(const AppState& state, const std::string& id) {
  for (const auto& d : state.uploaded_documents)
    if (d.id == id) return &d;
  return nullptr;
}

void set_status(FlowServices& s, const DocumentJob& job, DocumentStatus status, std::string text,
                std::optional<std::int64_t> chunk_count = std::nullopt) {
  if (job.stopped) return;
  s.state.dispatch(action::UpdateDocumentStatus{job.document_id, status, std::move(text), chunk_count});
}

// The conversation the job's chunks belong to: its batch's, made by the
// first job of the batch that gets here when none was active at acceptance.
asio::awaitable<Result<std::string>> batch_conversation(FlowServices s, const DocumentJob& job) {
  DocumentBatch& batch = *job.batch;
  while (batch.creating) {
    asio::error_code ignored;
    auto made = batch.created.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(made);
  }
  if (batch.conversation_id) co_return *batch.conversation_id;
  if (batch.creation_error) co_return make_error(*batch.creation_error);

  batch.creating = true;
  // The new conversation becomes the active one unless the user has moved
  // on meanwhile (loaded or started another chat, which took this document
  // off the list).
  auto creating = new_conversation(s, batch.new_title, [&s, document = job.document_id] {
    const auto& now_state = s.state.state();
    return !now_state.active_conversation_id && find_document(now_state, document);
  });
  auto created = co_await std::move(creating);
  batch.creating = false;
  batch.created.cancel();
  if (!created) {
    batch.creation_error = created.error();
    co_return make_error(created.error());
  }
  const std::string id = *created;
  batch.conversation_id = id;
  co_return id;
}

// Ends the upload of a job whose bytes do not come: every minute it looks
// whether any byte came since the last look.
asio::awaitable<void> watch_upload(FlowServices s, std::shared_ptr<DocumentJob> job) {
  std::optional<std::uint64_t> seen = s.uploads.progress(job->upload_path);
  while (seen) {
    auto waiting = s.timer.wait(kUploadPatience);
    co_await std::move(waiting);
    if (job->bytes_in || job->stopped) co_return;
    const auto now = s.uploads.progress(job->upload_path);
    if (now && *now == *seen) {
      app_log()->warn("Upload of {} stalled at {} bytes", job->file_name, *now);
      s.uploads.close(job->upload_path, std::string(kUploadStalledText));
      co_return;
    }
    seen = now;
  }
}

// The chunks' vectors, in their order; a chunk the model cannot embed (or
// every chunk, when there is no model) is stored without one.
asio::awaitable<std::vector<NewChunk>> embed_group(FlowServices s, std::vector<std::string> texts) {
  std::vector<NewChunk> out;
  if (texts.empty()) co_return out;
  auto embedding = s.embeddings.embed_texts(texts);
  auto vectors = co_await std::move(embedding);
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::vector<float> vector;
    if (vectors && (*vectors)[i]) vector = std::move((*vectors)[i]).value();
    out.push_back({random_uuid(), std::move(texts[i]), std::move(vector)});
  }
  co_return out;
}

// Work started at once on the core loop, its result awaited later.
template <class T>
struct Started {
  explicit Started(const asio::any_io_executor& loop) : finished(loop, asio::steady_timer::time_point::max()) {}
  std::optional<T> value;
  asio::steady_timer finished;  // cancelled once `value` is set

  asio::awaitable<T> result() {
    while (!value) {
      asio::error_code ignored;
      auto waiting = finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await std::move(waiting);
    }
    co_return std::move(*value);
  }
};

template <class T>
std::shared_ptr<Started<T>> start_now(const asio::any_io_executor& loop, asio::awaitable<T> work) {
  auto started = std::make_shared<Started<T>>(loop);
  asio::co_spawn(
      loop,
      [started, work = std::move(work)]() mutable -> asio::awaitable<void> {
        auto value = co_await std::move(work);
        started->value = std::move(value);
        started->finished.cancel();
      },
      asio::detached);
  return started;
}

// Steps of one job up to "ready"; a failure comes back as its text. A job
// that was stopped ends early with success; its caller tidies up.
asio::awaitable<Result<void>> process(FlowServices s, DocumentJob& job) {
  auto arriving = s.uploads.arrival(job.upload_path);
  auto file = co_await std::move(arriving);
  job.bytes_in = true;
  if (job.stopped) co_return Result<void>{};
  if (!file) co_return make_error(file.error());

  set_status(s, job, DocumentStatus::extracting, "Extracting text...");
  auto processing = process_document_file(s.pool, job.file_name, *file,
                                          [s, &job](const std::string& text) mutable {
                                            set_status(s, job, DocumentStatus::extracting, text);
                                          });
  auto processed = co_await std::move(processing);
  // The bytes are no longer needed.
  s.uploads.close(job.upload_path);
  if (job.stopped) co_return Result<void>{};
  if (!processed) co_return make_error(processed.error());
  const auto& chunks = processed->chunks;
  if (chunks.empty()) co_return make_error(std::string(kNoChunksText));

  auto choosing = batch_conversation(s, job);
  auto conversation = co_await std::move(choosing);
  if (job.stopped) co_return Result<void>{};
  if (!conversation) co_return make_error(conversation.error());

  const std::string total = std::to_string(chunks.size());
  set_status(s, job, DocumentStatus::embedding, "Embedding " + total + " chunks...");
  // The chunks go in groups, a few per embedding thread. The next group is
  // embedded while the one before it is stored, and starts before that one
  // is done, so the model's threads do not wait for the slowest of a group.
  auto obtaining = s.embeddings.obtain_model();
  const auto model = co_await std::move(obtaining);
  const std::size_t group = kChunksPerThread * (model ? model.value()->threads() : 1);
  auto group_texts = [&](std::size_t begin) {
    const auto from = chunks.begin() + static_cast<std::ptrdiff_t>(begin);
    return std::vector<std::string>(from, from + static_cast<std::ptrdiff_t>(std::min(group, chunks.size() - begin)));
  };
  auto loop = co_await asio::this_coro::executor;
  auto current = start_now(loop, embed_group(s, group_texts(0)));
  for (std::size_t begin = 0; begin < chunks.size(); begin += group) {
    std::shared_ptr<Started<std::vector<NewChunk>>> following;
    if (begin + group < chunks.size()) following = start_now(loop, embed_group(s, group_texts(begin + group)));
    auto embedding = current->result();
    auto embedded = co_await std::move(embedding);
    if (job.stopped) co_return Result<void>{};
    const std::size_t count = embedded.size();
    auto saving = s.records.save_document_chunks(*conversation, job.file_name, std::move(embedded));
    auto saved = co_await std::move(saving);
    if (saved) job.stored_any = true;
    if (job.stopped) co_return Result<void>{};
    if (!saved) co_return make_error(saved.error());
    for (std::size_t k = begin + 1; k <= begin + count; ++k) {
      if (k % kProgressEvery == 0 || k == chunks.size())
        set_status(s, job, DocumentStatus::embedding, "Indexing chunks: " + std::to_string(k) + "/" + total,
                   static_cast<std::int64_t>(k));
    }
    current = std::move(following);
  }
  set_status(s, job, DocumentStatus::ready, "Ready \u2014 " + total + " chunks indexed",
             static_cast<std::int64_t>(chunks.size()));
  co_return Result<void>{};
}

asio::awaitable<void> run_job(FlowServices s, std::shared_ptr<DocumentJob> job) {
  auto processing = process(s, *job);
  auto done = co_await std::move(processing);
  if (!done && !job->stopped) {
    app_log()->error("File processing failed: {}", done.error());
    set_status(s, *job, DocumentStatus::error, done.error().empty() ? std::string(kProcessingFailedText) : done.error());
  }
  s.uploads.close(job->upload_path);
  // A stopped job leaves nothing behind that could come back as a restored
  // document.
  if (job->stopped && job->stored_any && job->batch->conversation_id) {
    auto deleting = s.records.delete_document_chunks_by_file(*job->batch->conversation_id, job->file_name);
    auto deleted = co_await std::move(deleting);
    if (!deleted) app_log()->warn("Failed to delete document chunks: {}", deleted.error());
  }
  if (s.document_jobs.end(*job)) {
    s.state.dispatch(action::SetProcessingFile{false});
    s.embeddings.unload_embedding_model();
  }
}

// Stops these jobs: a job waiting for its bytes stops at once, any other at
// its next step.
void stop_jobs(FlowServices& s, const std::vector<DocumentJobs::JobPtr>& jobs) {
  for (const auto& job : jobs) s.uploads.close(job->upload_path);
}

}  // namespace

void stop_conversation_documents(FlowServices s, const std::string& conversation_id) {
  stop_jobs(s, s.document_jobs.stop_conversation(conversation_id));
}

asio::awaitable<std::vector<UploadTicket>> handle_file_upload(FlowServices s, std::vector<OfferedFile> files) {
  auto loop = co_await asio::this_coro::executor;
  std::vector<UploadTicket> tickets;
  std::shared_ptr<DocumentBatch> batch;
  for (const auto& file : files) {
    if (auto refusal = upload_refusal(file.name, file.size)) {
      auto asking = s.dialogs.ask(DialogKind::alert, std::move(*refusal));
      co_await std::move(asking);
      tickets.push_back({});
      continue;
    }
    // Replacing a ready document of the same name.
    const auto& documents = s.state.state().uploaded_documents;
    auto ready = std::find_if(documents.begin(), documents.end(), [&](const UploadedDocument& d) {
      return d.file_name == file.name && d.status == DocumentStatus::ready;
    });
    if (ready != documents.end()) {
      const std::string ready_id = ready->id;
      auto asking = s.dialogs.ask(DialogKind::confirm, "\"" + file.name + "\" is already uploaded. Replace it?");
      const bool replace = co_await std::move(asking);
      if (!replace) {
        tickets.push_back({});
        continue;
      }
      if (find_document(s.state.state(), ready_id)) {
        s.state.dispatch(action::RemoveDocument{ready_id});
        if (const auto conversation = s.state.state().active_conversation_id) {
          auto deleting = s.records.delete_document_chunks_by_file(*conversation, file.name);
          auto deleted = co_await std::move(deleting);
          if (!deleted) app_log()->warn("Failed to delete document chunks: {}", deleted.error());
        }
      }
    }

    if (!batch) {
      batch = std::make_shared<DocumentBatch>(loop);
      batch->conversation_id = s.state.state().active_conversation_id;
      batch->new_title = std::string(kDocumentTitlePrefix) + file.name;
    }
    auto job = std::make_shared<DocumentJob>();
    job->document_id = random_uuid();
    job->file_name = file.name;
    job->upload_path = s.uploads.open(file.size);
    job->batch = batch;
    s.state.dispatch(action::AddDocument{{.id = job->document_id,
                                          .file_name = file.name,
                                          .file_size = file.size,
                                          .file_type = file_extension(file.name),
                                          .status = DocumentStatus::uploading,
                                          .status_message = "Reading file...",
                                          .chunk_count = 0,
                                          .uploaded_at = s.now()}});
    s.state.dispatch(action::SetProcessingFile{true});
    s.document_jobs.add(job);
    tickets.push_back({true, job->document_id, job->upload_path});
    asio::co_spawn(loop, run_job(s, job), asio::detached);
    asio::co_spawn(loop, watch_upload(s, job), asio::detached);
  }
  co_return tickets;
}

std::optional<std::string> upload_refusal(std::string_view file_name, std::uint64_t size) {
  const std::string type = file_extension(file_name);
  if (!find_document_type(type))
    return "Unsupported file type: ." + type + "\nSupported: " + document_types_text();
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
  stop_jobs(s, s.document_jobs.stop_documents({id}));
  if (const auto conversation = s.state.state().active_conversation_id) {
    auto deleting = s.records.delete_document_chunks_by_file(*conversation, file_name);
    auto deleted = co_await std::move(deleting);
    if (!deleted) app_log()->warn("Failed to delete document chunks: {}", deleted.error());
  }
  s.state.dispatch(action::RemoveDocument{id});
  co_return Result<void>{};
}

asio::awaitable<void> clear_all_documents(FlowServices s) {
  std::vector<std::string> listed;
  for (const auto& d : s.state.state().uploaded_documents) listed.push_back(d.id);
  stop_jobs(s, s.document_jobs.stop_documents(listed));
  if (const auto conversation = s.state.state().active_conversation_id) {
    auto deleting = s.records.delete_document_chunks(*conversation);
    auto deleted = co_await std::move(deleting);
    if (!deleted) app_log()->warn("Failed to clear document chunks: {}", deleted.error());
  }
  s.state.dispatch(action::ClearAllDocuments{});
}

}  // namespace zentaro
