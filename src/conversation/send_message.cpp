#include <algorithm>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "conversation/flows.hpp"
#include "conversation/prompt.hpp"
#include "conversation/reply_run.hpp"
#include "conversation/request_kinds.hpp"
#include "engine/demo_reply.hpp"

namespace zentaro {

namespace {

constexpr std::size_t kHistory = 10;
constexpr std::size_t kTopChunks = 5;
constexpr std::string_view kStoppedWithText = " *[Generation stopped]*";
constexpr std::string_view kStoppedEmpty = "*(Generation stopped)*";
constexpr std::string_view kNoErrorMessage = "Failed to generate response";

bool local_file(const ModelRecord& m) {
  return m.downloaded == 1 && m.local_path && !m.local_path->empty() && !m.local_path->starts_with(kBrowserModelPrefix);
}

// The model to load: the run's own when it has a local file, else the
// first downloaded one that has.
std::optional<ModelRecord> model_to_load(const AppState& state, const std::string& model_id) {
  for (const auto& m : state.models)
    if (m.id == model_id && local_file(m)) return m;
  for (const auto& m : state.models)
    if (local_file(m)) return m;
  return std::nullopt;
}

// Passages of the conversation's ready documents closest to the question,
// grouped by file in the order each file first appears among the hits.
asio::awaitable<std::string> document_context(FlowServices& s, const std::string& conversation_id,
                                              const std::string& question) {
  const auto& documents = s.state.state().uploaded_documents;
  if (std::none_of(documents.begin(), documents.end(),
                   [](const UploadedDocument& d) { return d.status == DocumentStatus::ready; }))
    co_return std::string();
  auto reading = s.records.get_document_chunks_shared(conversation_id);
  auto chunks = co_await std::move(reading);
  if (!chunks) {
    app_log()->warn("Document context retrieval failed: {}", chunks.error());
    co_return std::string();
  }
  if ((*chunks)->empty()) co_return std::string();
  auto ranking = s.embeddings.find_relevant_chunks(question, *chunks, kTopChunks);
  auto hits = co_await std::move(ranking);

  std::vector<std::pair<std::string, std::string>> groups;  // file name, its texts
  for (const auto& hit : hits) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == hit.file_name; });
    if (group == groups.end()) {
      groups.emplace_back(hit.file_name, hit.chunk_text);
    } else {
      group->second += "\n\n" + hit.chunk_text;
    }
  }
  std::string context;
  for (const auto& [file, texts] : groups) {
    if (!context.empty()) context += "\n\n";
    context += "--- From: " + file + " ---\n" + texts;
  }
  co_return context;
}

std::vector<ChatMessage> prompt_messages(const PromptFacts& facts, const std::vector<StateMessage>& history,
                                         const std::string& question) {
  std::vector<ChatMessage> messages;
  messages.push_back({"system", system_message(facts)});
  for (const auto& m : history) messages.push_back({m.role, std::string(without_sources_block(m.content))});
  messages.push_back({"user", final_user_message(facts, question)});
  return messages;
}

void log_failure(std::string_view what, const Result<void>& result) {
  if (!result) app_log()->warn("{} {}", what, result.error());
}

// The background work of one reply: the diagram, stored copies, the title.
class ReplyWork {
 public:
  ReplyWork(FlowServices s, std::shared_ptr<ReplyRun> run, asio::any_io_executor loop, CancelHandle cancel,
            std::string diagram_input, bool diagram_request)
      : s_(std::move(s)),
        run_(std::move(run)),
        loop_(std::move(loop)),
        cancel_(std::move(cancel)),
        diagram_input_(std::move(diagram_input)),
        diagram_request_(diagram_request) {}

  // The stream handler of the engine.
  void on_token(std::string_view piece, bool done) {
    if (done) {
      on_end();
      return;
    }
    if (piece.empty() || ended_) return;
    if (run_->reply_text.empty() && !diagram_started_ && diagram_request_) start_diagram();
    // The model's text never opens or closes a block of the content.
    std::string kept = neutralise_reply_piece(run_->reply_text, piece);
    run_->reply_text += kept;
    s_.state.dispatch(action::AppendStream{kept});
    // The message holds sources block + reply text: the piece extends it.
    s_.state.dispatch(action::UpdateStreamMessage{run_->id, std::move(kept), true});
  }

  bool ended() const { return ended_; }
  bool from_chat = false;
  bool first_question = false;

 private:
  void on_end() {
    if (ended_) return;
    ended_ = true;
    run_->finished = true;
    const std::string content = run_->content();
    s_.state.dispatch(action::FinaliseStream{run_->id, content});
    run_->stored = true;
    queue_write(run_, loop_, [s = s_, id = run_->id, conversation = run_->conversation_id, content]() mutable
                -> asio::awaitable<void> {
      auto saving = s.records.save_message(id, conversation, "assistant", content);
      log_failure("Failed to save assistant message:", co_await std::move(saving));
    });
    if (from_chat && first_question) {
      asio::co_spawn(
          loop_,
          [s = s_, conversation = run_->conversation_id, title = first_question_title(question)]() mutable
          -> asio::awaitable<void> {
            auto renaming = s.records.update_conversation_title(conversation, title);
            log_failure("Failed to update conversation title:", co_await std::move(renaming));
          },
          asio::detached);
    }
    if (diagram_result_) {
      add_diagram(*diagram_result_);
    } else if (!diagram_started_ && diagram_request_) {
      start_diagram();
    }
  }

  void start_diagram() {
    diagram_started_ = true;
    asio::co_spawn(
        loop_,
        [this, self = self_]() -> asio::awaitable<void> {
          auto asking = s_.engine.generate_diagram(run_->model_id, diagram_input_, cancel_);
          std::string result = co_await std::move(asking);
          if (run_->finished) {
            add_diagram(result);
          } else {
            diagram_result_ = std::move(result);
          }
        },
        asio::detached);
  }

  void add_diagram(const std::string& result) {
    if (result.empty() || run_->failed) return;
    run_->diagram_block = std::string(kDiagramStart) + escape_diagram_markers(result) + std::string(kDiagramEnd);
    show_and_store(s_, run_, loop_);
  }

 public:
  std::string question;
  std::shared_ptr<ReplyWork> self_;  // kept alive by the diagram job

 private:
  FlowServices s_;
  std::shared_ptr<ReplyRun> run_;
  asio::any_io_executor loop_;
  CancelHandle cancel_;
  std::string diagram_input_;
  bool diagram_request_;
  bool diagram_started_ = false;
  bool ended_ = false;
  std::optional<std::string> diagram_result_;
};

}  // namespace

void queue_write(std::shared_ptr<ReplyRun> run, asio::any_io_executor loop,
                 std::function<asio::awaitable<void>()> write) {
  run->writes.push_back(std::move(write));
  if (run->writing) return;
  run->writing = true;
  asio::co_spawn(
      loop,
      [run]() -> asio::awaitable<void> {
        while (!run->writes.empty()) {
          auto next = std::move(run->writes.front());
          run->writes.pop_front();
          co_await next();
        }
        run->writing = false;
      },
      asio::detached);
}

void show_and_store(FlowServices& s, const std::shared_ptr<ReplyRun>& run, asio::any_io_executor loop) {
  const std::string content = run->content();
  s.state.dispatch(action::UpdateStreamMessage{run->id, content});
  if (!run->stored) return;
  queue_write(run, std::move(loop), [s, id = run->id, content]() mutable -> asio::awaitable<void> {
    auto updating = s.records.update_message_content(id, content);
    log_failure("Failed to update message content:", co_await std::move(updating));
  });
}

asio::awaitable<Result<void>> send_message(FlowServices s, std::string question) {
  // 1. Guard, on the state as it is now.
  const AppState& snapshot = s.state.state();
  if (script_trim(question).empty() || snapshot.is_generating) co_return Result<void>{};
  auto loop = co_await asio::this_coro::executor;

  // 2. Decisions.
  const bool online = s.online.online();
  const bool image_request = is_image_request(question);
  const bool search = (snapshot.web_search_enabled || image_request) && online;
  const std::size_t from = snapshot.messages.size() > kHistory ? snapshot.messages.size() - kHistory : 0;
  const std::vector<StateMessage> history(snapshot.messages.begin() + static_cast<std::ptrdiff_t>(from),
                                          snapshot.messages.end());
  const bool first_question = snapshot.messages.empty();
  std::vector<Message> earlier;
  if (search && image_request) earlier.assign(snapshot.messages.begin(), snapshot.messages.end());
  auto run = std::make_shared<ReplyRun>();
  run->model_id = snapshot.active_model_id && !snapshot.active_model_id->empty() ? *snapshot.active_model_id
                                                                                  : std::string(kDefaultModelId);

  // 3. Conversation.
  if (snapshot.active_conversation_id) {
    run->conversation_id = *snapshot.active_conversation_id;
  } else {
    auto creating = new_conversation(s, first_question_title(question), [] { return true; });
    auto created = co_await std::move(creating);
    if (!created) co_return make_error(created.error());
    run->conversation_id = *created;
  }

  // 4. Question.
  const std::string question_id = random_uuid();
  auto saving = s.records.save_message(question_id, run->conversation_id, "user", question);
  auto saved = co_await std::move(saving);
  if (!saved) co_return saved;
  s.state.dispatch(action::AddMessage{{{question_id, run->conversation_id, "user", question, s.now()}, false}});
  run->id = random_uuid();

  // 5. Web enrichment.
  if (search) {
    auto enriching = enrich_with_web(s, run, question, image_request, std::move(earlier));
    co_await std::move(enriching);
  }

  // 6. Document context.
  std::string documents;
  try {
    auto retrieving = document_context(s, run->conversation_id, question);
    documents = co_await std::move(retrieving);
  } catch (const std::exception& e) {
    app_log()->warn("Document context retrieval failed: {}", e.what());
  }
  const std::string diagram_input =
      documents.empty() ? question : "Document Context:\n" + documents + "\n\nUser Query: " + question;

  // 7. Placeholder.
  s.state.dispatch(action::AddMessage{{{run->id, run->conversation_id, "assistant", run->sources_block, s.now()}, true}});
  s.state.dispatch(action::SetGenerating{true});
  s.state.dispatch(action::ClearStream{});

  // 8. Prompt.
  const PromptFacts facts{.date = short_date(s.now(), s.date_locale),
                          .search = search,
                          .image_request = image_request,
                          .image_count = run->image_count,
                          .document_context = documents,
                          .web_context = run->web_context};
  std::vector<ChatMessage> messages = prompt_messages(facts, history, question);

  // 9. Cancel handle.
  CancelHandle cancel = make_cancel_handle();
  s.reply_cancel.current = cancel;

  // 10, 11. Engine and stream handler.
  auto work = std::make_shared<ReplyWork>(s, run, loop, cancel, diagram_input, is_diagram_request(question));
  work->self_ = work;
  work->question = question;
  work->first_question = first_question;
  TokenCallback on_token = [work](std::string_view piece, bool done) { work->on_token(piece, done); };

  std::optional<std::string> failure;
  bool demo = false;
  if (!s.engine.is_model_loaded(run->model_id)) {
    auto chosen = model_to_load(s.state.state(), run->model_id);
    if (!chosen) {
      demo = true;
      auto demo_reply = generate_demo_reply(messages, on_token, cancel, s.timer);
      co_await std::move(demo_reply);
    } else {
      if (chosen->id != run->model_id) s.state.dispatch(action::SetActiveModel{chosen->id});
      auto loading = s.engine.load_model(chosen->id, chosen->local_path);
      auto loaded = co_await std::move(loading);
      if (!loaded) failure = loaded.error();
    }
  }
  if (!demo && !failure) {
    work->from_chat = true;
    auto chatting = s.engine.chat(run->model_id, messages, on_token, cancel);
    co_await std::move(chatting);
  }

  // 12. Failure.
  Result<void> outcome;
  if (failure && !work->ended()) {
    run->failed = true;
    if (cancel->cancelled()) {
      run->reply_text = run->reply_text.empty() ? std::string(kStoppedEmpty) : run->reply_text + std::string(kStoppedWithText);
    } else {
      run->reply_text = "Error: " + (failure->empty() ? std::string(kNoErrorMessage) : neutralise_reply_text(*failure));
    }
    const std::string content = run->content();
    s.state.dispatch(action::FinaliseStream{run->id, content});
    auto storing = s.records.save_message(run->id, run->conversation_id, "assistant", content);
    outcome = co_await std::move(storing);
    run->stored = outcome.ok();
    // Pictures that came while it was stored are kept too.
    if (run->stored && run->content() != content) show_and_store(s, run, loop);
  }

  // 13. End.
  s.state.dispatch(action::SetGenerating{false});
  if (s.reply_cancel.current == cancel) s.reply_cancel.current.reset();
  work->self_.reset();  // a running diagram job keeps its own reference
  co_return outcome;
}

void stop_generation(FlowServices s) {
  if (s.reply_cancel.current) {
    s.reply_cancel.current->cancel();
    s.reply_cancel.current.reset();
  }
  s.state.dispatch(action::SetGenerating{false});
}

}  // namespace zentaro
