#pragma once
// The inference engine service: has the local inference server started,
// waits for it to become healthy, streams chat replies from it and asks it
// for diagrams. Lives on the core loop; its HTTP runs on the worker pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/listeners.hpp"
#include "base/result.hpp"
#include "base/timer.hpp"
#include "engine/chat_types.hpp"
#include "engine/demo_reply.hpp"
#include "engine/remote_server.hpp"
#include "host/server_control.hpp"

namespace zentaro {

inline constexpr std::string_view kStartingServerText = "Starting local inference server...";
inline constexpr std::string_view kLoadingWeightsText = "Loading model weights...";
inline constexpr std::string_view kServerActiveText = "Local server active";
inline constexpr std::string_view kModelPathRequiredText = "Local model path is required for desktop inference";
inline constexpr std::string_view kServerFailedText = "Local inference server failed to start.";
// A reply cut off because the server's child process ended; followed by how.
inline constexpr std::string_view kServerEndedText = "The local inference server stopped";
// The context a server is started with, and the reply limit asked for by default.
inline constexpr std::uint64_t kServerContextSize = 8192;
inline constexpr std::uint64_t kMaxReplyTokens = 8192;

extern const std::string_view kDiagramSystemPrompt;

struct EngineOptions {
  ServerControl* server = nullptr;
  asio::thread_pool::executor_type pool;
  int port = 8080;                   // the inference server's loopback port
  Timer* timer = nullptr;
};

// The text of one Server-Sent Events stream, fed as bytes arrive: complete
// lines are handed on, the incomplete tail is kept.
class EventLineReader {
 public:
  enum class Line { Piece, Done, Other };
  // Calls on_piece for every non-empty delta; returns true once "[DONE]" came.
  template <class OnPiece>
  bool feed(std::string_view bytes, OnPiece on_piece);

  static Line parse(std::string_view line, std::string& piece);

 private:
  std::string pending_;
};

// What a chat request asks for beyond its messages.
struct ChatLimits {
  std::uint64_t max_tokens = kMaxReplyTokens;
};

class InferenceEngine {
 public:
  explicit InferenceEngine(EngineOptions options);
  ~InferenceEngine();

  bool is_loading() const { return is_loading_; }
  int load_progress() const { return load_progress_; }
  const std::string& load_text() const { return load_text_; }
  const std::optional<std::string>& running_server_model_id() const { return running_model_id_; }

  // Returns the unsubscribe operation.
  std::function<void()> on_load_state_change(std::function<void()> listener);

  // Starts the server on the model's file and waits until it is healthy. A
  // load of the same model already under way is joined rather than started
  // again; a load of another model replaces the server as it goes.
  asio::awaitable<Result<void>> load_model(std::string model_id, std::optional<std::string> model_path);
  // Streams the reply: the pieces, then ("", true), also when the caller
  // cancelled it. A failure (the server answered with an error, the
  // connection broke, the server ended) gives its text instead of the end
  // call; the pieces delivered before it stay delivered.
  asio::awaitable<Result<void>> chat(std::string model_id, std::vector<ChatMessage> messages, TokenCallback on_token,
                                     CancelHandle cancel, ChatLimits limits = {});
  // The number of tokens of each text as the running server's tokenizer
  // counts them; each text's count is kept until another model is loaded.
  // Where the server cannot count (none runs, it is too old), an estimate
  // from the text's length that errs on the high side.
  asio::awaitable<std::vector<std::uint64_t>> count_tokens(std::vector<std::string> texts);
  // The context, in tokens, the running server gives a request.
  std::uint64_t context_size() const { return context_size_; }
  // The model's reply text, or the empty text on any failure.
  asio::awaitable<std::string> generate_diagram(std::string model_id, std::string request, CancelHandle cancel = {},
                                               std::optional<std::string> existing_diagram = std::nullopt);
  bool is_model_loaded(const std::string& model_id) const { return running_model_id_ == model_id; }
  asio::awaitable<void> unload_model();

  // From now on the questions and diagrams go to `server` (the local server,
  // if one runs, is stopped first), or with none back to the local server,
  // which the next load starts.
  asio::awaitable<void> use_remote(std::optional<RemoteServer> server);
  const std::optional<RemoteServer>& remote() const { return remote_; }
  // The models a remote server offers; its failure named as a reply would name it.
  asio::awaitable<Result<std::vector<std::string>>> remote_models(RemoteServer server);

 private:
  struct PendingLoad;
  struct RunningChat;

  void notify_listeners();
  std::string url(std::string_view path) const;
  asio::awaitable<bool> probe_health();
  asio::awaitable<std::uint64_t> read_context_size();
  asio::awaitable<Result<void>> start_and_probe(std::shared_ptr<PendingLoad> pending,
                                                std::optional<std::string> model_path);
  // Waits `d` on the timer, or until the server of `pending` has ended.
  asio::awaitable<void> wait_unless_ended(std::shared_ptr<PendingLoad> pending, Clock::duration d);
  void server_ended(const ServerEnd& end);
  std::string ended_text(const ServerEnd& end) const;

  EngineOptions options_;
  bool is_loading_ = false;
  int load_progress_ = 0;
  std::string load_text_;
  std::optional<std::string> running_model_id_;
  std::optional<std::uint64_t> running_server_;  // the number of the server running_model_id_ runs on
  std::uint64_t context_size_ = kServerContextSize;
  std::optional<RemoteServer> remote_;
  std::shared_ptr<PendingLoad> pending_;  // the latest load while it runs
  std::vector<std::shared_ptr<RunningChat>> chats_;
  // Token counts by a hash of the text and its length, for the running model.
  std::unordered_map<std::uint64_t, std::uint64_t> token_counts_;
  Subscription server_ends_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
  std::uint64_t next_listener_ = 0;
};

template <class OnPiece>
bool EventLineReader::feed(std::string_view bytes, OnPiece on_piece) {
  pending_.append(bytes);
  std::size_t start = 0;
  bool done = false;
  std::string piece;
  for (std::size_t nl; !done && (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    switch (parse(std::string_view(pending_).substr(start, nl - start), piece)) {
      case Line::Piece: on_piece(std::move(piece)); break;
      case Line::Done: done = true; break;
      case Line::Other: break;
    }
  }
  pending_.erase(0, start);
  return done;
}

}  // namespace zentaro
