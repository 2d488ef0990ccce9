/*
 * Shares one lazily loaded embedding model between coroutines and ranks document chunks against a
 * question with it. A request first obtains the model, starting the load or waiting for one under
 * way, and then does its heavy work on the worker pool. The load state has no lock, so the
 * coroutines and the preload and unload calls must run on the same event loop. Parsed chunk
 * vectors are used from pool threads and are guarded by a mutex instead. They are kept by chunk id
 * and also packed end to end for the last list scored.
 */
#include "embeddings/embedding_service.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/event_loop.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "embeddings/embedding_files.hpp"

namespace zentaro {

namespace fs = std::filesystem;

fs::path default_onnxruntime_library() {
  // An installed program's own copy (PREFIX/lib/zentarogpt), else one beside
  // the executable, else the one the build was made with.
  constexpr std::string_view kLibrary = "libonnxruntime.so";
  if (auto exe = executable_dir()) {
    const fs::path library = private_files_dir(*exe, "lib", kLibrary) / kLibrary;
    std::error_code ec;
    if (fs::is_regular_file(library, ec)) return library;
  }
  // Returned without a check that it exists; a missing library shows up as the load error when it
  // is opened.
  return ZENTARO_ONNXRUNTIME_LIBRARY;
}

EmbeddingService::EmbeddingService(asio::any_io_executor loop, asio::thread_pool::executor_type pool,
                                   EmbeddingServiceOptions options)
    : loop_(loop), pool_(pool), options_(std::move(options)), load_finished_(loop) {}

// Runs on a pool thread, so it only reads the options and leaves storing the result to
// obtain_model. With an empty model host nothing is fetched, and the files must already be in the
// folder.
Result<EmbeddingService::Model> EmbeddingService::load_blocking() const {
  fs::path dir;
  if (options_.model_dir) {
    dir = *options_.model_dir;
  } else {
    auto cache = embedding_cache_dir();
    if (!cache) return make_error(cache.error());
    dir = std::move(cache).value();
  }
  if (!options_.model_host.empty()) {
    if (auto fetched = ensure_embedding_files(dir, options_.model_host); !fetched) return make_error(fetched.error());
  }
  auto files = find_embedding_model_files(dir);
  if (!files) return make_error(files.error());
  auto model = EmbeddingModel::load(*files, options_.runtime_library.value_or(default_onnxruntime_library()),
                                    options_.threads);
  if (!model) return make_error(model.error());
  return Model(std::move(model).value());
}

// A load runs at most once at a time. Its failure is remembered as well as its success, so later
// callers get the same message at once instead of repeating a slow attempt.
asio::awaitable<Result<EmbeddingService::Model>> EmbeddingService::obtain_model() {
  for (;;) {
    if (model_) co_return model_;
    if (load_error_) co_return make_error(*load_error_);
    if (!loading_) break;
    // Another caller's load is running: wait for it to end, then look again.
    asio::error_code ignored;
    auto finished = load_finished_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(finished);
  }

  // Set before the first suspension, so no other coroutine on the loop can start a second load in
  // between.
  loading_ = true;
  ++loads_started_;
  // The timer serves as a signal, not a clock: it never expires by itself, and waiters stay until
  // it is cancelled.
  load_finished_.expires_at(asio::steady_timer::time_point::max());
  auto load = run_blocking(pool_, [this]() -> Result<Model> {
    try {
      return load_blocking();
    } catch (const std::exception& e) {
      // An exception has to become an error here; otherwise loading_ would stay set and the
      // waiters would never be woken.
      return make_error(e.what());
    }
  });
  Result<Model> loaded = co_await std::move(load);
  loading_ = false;
  if (loaded) {
    model_ = *loaded;
    app_log()->info("[EmbeddingService] Model loaded successfully.");
  } else {
    load_error_ = loaded.error();
    app_log()->error("[EmbeddingService] Failed to load embedding model: {}", loaded.error());
  }
  // Comes after the outcome is stored, so that woken callers find either the model or the error.
  load_finished_.cancel();
  co_return loaded;
}

asio::awaitable<Result<std::vector<float>>> EmbeddingService::embed_text(std::string text) {
  auto obtain = obtain_model();
  Result<Model> model = co_await std::move(obtain);
  if (!model) co_return make_error(model.error());
  // The task holds its own shared pointer, so an unload during the run does not destroy the model
  // under it.
  auto run = run_blocking(pool_, [m = *model, text = std::move(text)] { return m->embed(text); });
  co_return co_await std::move(run);
}

// The outer result fails when there is no model; the inner ones tell which texts failed.
// embed_many blocks one thread of this pool while the model's separate threads do the work, so it
// cannot end up waiting for its own thread.
asio::awaitable<Result<std::vector<Result<std::vector<float>>>>> EmbeddingService::embed_texts(
    std::vector<std::string> texts) {
  auto obtain = obtain_model();
  Result<Model> model = co_await std::move(obtain);
  if (!model) co_return make_error(model.error());
  auto run = run_blocking(pool_, [m = *model, texts = std::move(texts)] { return m->embed_many(texts); });
  co_return co_await std::move(run);
}

// The caller must hold vectors_mutex_ and be done with the reference before releasing it. An entry
// is reused while the id and the length of the stored text agree; the text itself is not compared.
// The conversation and file name are kept so that forget_chunks can find the entry.
const EmbeddingService::CachedVector& EmbeddingService::cached_vector(const DocumentChunk& chunk) {
  auto it = vectors_.find(chunk.id);
  if (it == vectors_.end() || it->second.text_size != chunk.embedding.size()) {
    CachedVector cached{chunk.embedding.size(), chunk.conversation_id, chunk.file_name,
                        parse_embedding(chunk.embedding)};
    cached.length = vector_length(cached.vector);
    it = vectors_.insert_or_assign(chunk.id, std::move(cached)).first;
  }
  return it->second;
}

// Order counts, since scores are read by position: the same chunks rearranged do not match. A
// chunk without an id never matches, so a list containing one is packed again on each call. The
// cheap length comparison comes before the one of the ids.
bool EmbeddingService::PackedList::matches(const std::vector<DocumentChunk>& chunks) const {
  if (chunks.size() != ids.size()) return false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].id.empty() || chunks[i].embedding.size() != text_sizes[i] || chunks[i].id != ids[i]) return false;
  }
  return true;
}

// Vector i occupies values[offsets[i]] up to values[offsets[i + 1]], so there is one offset more
// than there are chunks. Vectors of 384, 384 and 0 numbers give the offsets 0, 384, 768, 768. The
// list is built aside and moved in at the end, so an exception leaves the previous one whole.
// Needs vectors_mutex_ held.
void EmbeddingService::pack(const std::vector<DocumentChunk>& chunks) {
  PackedList packed;
  packed.ids.reserve(chunks.size());
  packed.text_sizes.reserve(chunks.size());
  packed.offsets.reserve(chunks.size() + 1);
  packed.lengths.reserve(chunks.size());
  // Only an estimate to avoid regrowth; vectors of another length are stored just as well.
  packed.values.reserve(chunks.size() * kEmbeddingDimensions);
  packed.offsets.push_back(0);
  for (const auto& chunk : chunks) {
    packed.ids.push_back(chunk.id);
    packed.text_sizes.push_back(chunk.embedding.size());
    if (chunk.id.empty()) {  // nothing to keep it by
      const auto vector = parse_embedding(chunk.embedding);
      packed.values.insert(packed.values.end(), vector.begin(), vector.end());
      packed.lengths.push_back(vector_length(vector));
    } else {
      const CachedVector& cached = cached_vector(chunk);
      packed.values.insert(packed.values.end(), cached.vector.begin(), cached.vector.end());
      packed.lengths.push_back(cached.length);
    }
    packed.offsets.push_back(packed.values.size());
  }
  packed_ = std::move(packed);
}

std::vector<double> EmbeddingService::score_vectors(const std::vector<float>& question,
                                                    const std::vector<DocumentChunk>& chunks) {
  const double question_length = vector_length(question);
  // Held through the scoring too, because the spans below point into packed_, which another call
  // could replace.
  std::lock_guard lock(vectors_mutex_);
  if (!packed_.matches(chunks)) pack(chunks);
  std::vector<double> scores;
  scores.reserve(chunks.size());
  const std::span<const float> values(packed_.values);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto vector = values.subspan(packed_.offsets[i], packed_.offsets[i + 1] - packed_.offsets[i]);
    scores.push_back(cosine(question, question_length, vector, packed_.lengths[i]));
  }
  return scores;
}

asio::awaitable<std::vector<ChunkMatch>> EmbeddingService::find_relevant_chunks(std::string question,
                                                                              std::vector<DocumentChunk> chunks,
                                                                              std::size_t top) {
  auto shared = std::make_shared<const std::vector<DocumentChunk>>(std::move(chunks));
  auto ranking = find_relevant_chunks(std::move(question), shared, top);
  auto matches = co_await std::move(ranking);
  // The list can be large (every chunk with its stored vector text): free it
  // on the worker pool rather than before the answer.
  asio::post(pool_, [dropped = std::move(shared)] {});
  co_return matches;
}

asio::awaitable<std::vector<ChunkMatch>> EmbeddingService::find_relevant_chunks(
    std::string question, std::shared_ptr<const std::vector<DocumentChunk>> chunks, std::size_t top) {
  if (!chunks || chunks->empty()) co_return std::vector<ChunkMatch>{};
  auto obtain = obtain_model();
  Result<Model> model = co_await std::move(obtain);
  // One trip to the pool: embed the question, then score, or fall back to
  // keywords when there is no model or it fails on the question.
  auto rank = run_blocking(pool_, [&] {
    auto vector = model ? (*model)->embed(question) : Result<std::vector<float>>(make_error(model.error()));
    if (!vector) return keyword_ranking(question, *chunks, top);
    const auto scores = score_vectors(*vector, *chunks);
    return top_matches(*chunks, scores, top);
  });
  auto matches = co_await std::move(rank);
  co_return matches;
}

// No keyword fallback here: nullopt means that the question could not be embedded, while an empty
// list means that there were no chunks to score.
asio::awaitable<std::optional<std::vector<double>>> EmbeddingService::score_chunks(
    std::string question, std::shared_ptr<const std::vector<DocumentChunk>> chunks) {
  if (!chunks || chunks->empty()) co_return std::vector<double>{};
  auto obtain = obtain_model();
  Result<Model> model = co_await std::move(obtain);
  if (!model) co_return std::nullopt;
  auto score = run_blocking(pool_, [&]() -> std::optional<std::vector<double>> {
    auto vector = (*model)->embed(question);
    if (!vector) return std::nullopt;
    return score_vectors(*vector, *chunks);
  });
  auto scores = co_await std::move(score);
  co_return scores;
}

// Does nothing after a failed load either, so preloading does not retry. The coroutine is detached
// and uses `this`, so the service must outlive it.
void EmbeddingService::preload_embedding_model() {
  if (model_ || loading_ || load_error_) return;
  asio::co_spawn(
      loop_,
      [this]() -> asio::awaitable<void> {
        auto obtain = obtain_model();
        (void)co_await std::move(obtain);  // a failure is remembered as the load error
      },
      asio::detached);
}

// The next request loads the model again. Cached chunk vectors stay, as they come from stored text
// and not from the loaded model.
void EmbeddingService::unload_embedding_model() {
  if (!model_) return;
  // Uploads still embedding keep the model alive until their run ends.
  model_.reset();
  app_log()->info("[EmbeddingService] Model unloaded successfully.");
}

void EmbeddingService::forget_chunks(const std::string& conversation_id, const std::optional<std::string>& file_name) {
  std::lock_guard lock(vectors_mutex_);
  // Dropped whole, since the packed list does not record conversations; the next scoring rebuilds
  // it from the vectors that remain. Without a file name, every entry of the conversation goes.
  packed_ = {};
  std::erase_if(vectors_, [&](const auto& entry) {
    return entry.second.conversation_id == conversation_id && (!file_name || entry.second.file_name == *file_name);
  });
}

}  // namespace zentaro
