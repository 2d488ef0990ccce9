/*
 * Takes a question through to its stored reply. answer_question saves the question, gathers web
 * and document context, fits the prompt and lets the engine stream into a ReplyWork; send_message
 * calls it directly, while regenerate_reply and edit_last_question first clear the old replies
 * through ask_again. The flow, the stream handler and the diagram job share one ReplyRun, and both
 * the state and the store get content composed from its pieces. store_reply keeps a single writer
 * per reply, and the flow ends only after reply_stored has seen that writer catch up.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "conversation/document_context.hpp"
#include "conversation/flows.hpp"
#include "conversation/prompt.hpp"
#include "conversation/prompt_fit.hpp"
#include "conversation/reply_run.hpp"
#include "conversation/request_kinds.hpp"
#include "engine/demo_reply.hpp"

namespace zentaro {

namespace {

// Counts messages, not exchanges: ten are, for instance, five questions with their replies.
constexpr std::size_t kHistory = 10;
constexpr std::size_t kTopChunks = 5;
// Follows text that has streamed, hence the leading space; the next constant is the whole reply
// when nothing has.
constexpr std::string_view kStoppedWithText = " *[Generation stopped]*";
constexpr std::string_view kStoppedEmpty = "*(Generation stopped)*";
constexpr std::string_view kNoErrorMessage = "Failed to generate response";
constexpr std::string_view kNotSavedText = "Your message could not be saved: ";
constexpr std::string_view kReplyNotSavedText = "The reply could not be saved: ";
// The stored copy of a streaming reply is written at most this often.
constexpr std::int64_t kStoreEveryMs = 1000;

// A path that starts with kBrowserModelPrefix does not count as a local file, even on a record
// marked as downloaded.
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
// best first.
asio::awaitable<std::vector<ChunkMatch>> ranked_passages(FlowServices& s, const std::string& conversation_id,
                                                        const std::string& question) {
  const auto& documents = s.state.state().uploaded_documents;
  // Without a ready document the question is not ranked at all. A ranking that fails is logged
  // below and gives the same empty result, so the reply goes on without passages.
  if (std::none_of(documents.begin(), documents.end(),
                   [](const UploadedDocument& d) { return d.status == DocumentStatus::ready; }))
    co_return std::vector<ChunkMatch>{};
  auto ranking = rank_document_chunks(s.records, s.embeddings, conversation_id, question, kTopChunks);
  auto ranked = co_await std::move(ranking);
  if (!ranked) {
    app_log()->warn("Document context retrieval failed: {}", ranked.error());
    co_return std::vector<ChunkMatch>{};
  }
  std::vector<ChunkMatch> hits;
  hits.reserve(ranked->size());
  for (auto& r : *ranked) hits.push_back(std::move(r.match));
  co_return hits;
}

std::string passage_heading(const ChunkMatch& hit) { return "--- From: " + hit.file_name + " ---\n"; }

// The first `count` passages grouped by file.
std::string document_context_text(const std::vector<ChunkMatch>& hits, std::size_t count) {
  // The span's first() must not be asked for more than it holds, so the count is capped: 5 asked
  // of 3 hits gives 3.
  return grouped_passages_text(std::span<const ChunkMatch>(hits).first(std::min(count, hits.size())));
}

std::vector<ChatMessage> prompt_messages(const PromptFacts& facts, const std::vector<StateMessage>& history,
                                         const std::string& question) {
  std::vector<ChatMessage> messages;
  messages.push_back({"system", system_message(facts)});
  // Earlier replies are stored with their sources block; it is cut here so that the model sees the
  // reply and not the block's JSON.
  for (const auto& m : history) messages.push_back({m.role, std::string(without_sources_block(m.content))});
  messages.push_back({"user", final_user_message(facts, question)});
  return messages;
}

struct FittedPrompt {
  std::vector<ChatMessage> messages;
  std::uint64_t max_tokens = kMaxReplyTokens;
};

// The prompt made to fit the server's context, counted by its tokenizer:
// the oldest history left out first, then the lowest-ranked passages.
asio::awaitable<std::variant<FittedPrompt, PromptTooLong>> fit_to_context(FlowServices& s, PromptFacts facts,
                                                                         const std::vector<StateMessage>& history,
                                                                         const std::string& question,
                                                                         const std::vector<ChunkMatch>& passages) {
  // The order of the texts is what gives the counts their meaning: system head, passages, history,
  // question. With 2 passages and 3 earlier messages there are 7 counts: 0 is the system text, 1
  // to 2 the passages, 3 to 5 the history and 6 the question. Any text added here must be matched
  // in the ranges below, which also rely on one count per text.
  std::vector<std::string> texts;
  texts.push_back(system_message_head(facts, !passages.empty()));
  for (const auto& hit : passages) texts.push_back(passage_heading(hit) + hit.chunk_text + "\n\n");
  for (const auto& m : history) texts.emplace_back(without_sources_block(m.content));
  texts.push_back(final_user_message(facts, question));
  auto counting = s.engine.count_tokens(texts);
  const auto counts = co_await std::move(counting);

  PromptSizes sizes{.context = s.engine.context_size(), .system = counts.front(), .question = counts.back()};
  sizes.passages.assign(counts.begin() + 1, counts.begin() + 1 + static_cast<std::ptrdiff_t>(passages.size()));
  sizes.history.assign(counts.begin() + 1 + static_cast<std::ptrdiff_t>(passages.size()), counts.end() - 1);
  const auto fitted = fit_prompt(sizes, kMaxReplyTokens);
  if (const auto* too_long = std::get_if<PromptTooLong>(&fitted)) {
    app_log()->warn("The question does not fit the model's context: {} tokens, {} available", too_long->needed,
                    too_long->available);
    co_return *too_long;
  }
  const auto& fit = std::get<PromptFit>(fitted);
  if (fit.first_history > 0 || fit.passages < passages.size())
    app_log()->info("The prompt was fitted into {} tokens: {} of {} earlier messages and {} of {} passages kept",
                    fit.prompt_tokens, history.size() - fit.first_history, history.size(), fit.passages,
                    passages.size());
  // `facts` is this coroutine's own copy, so cutting the passages here leaves the caller's full
  // document text as it was.
  facts.document_context = document_context_text(passages, fit.passages);
  // Messages are dropped from the front: with 10 earlier messages and first_history 4, the last 6
  // are kept in their order.
  const std::vector<StateMessage> kept(history.begin() + static_cast<std::ptrdiff_t>(fit.first_history),
                                       history.end());
  co_return FittedPrompt{prompt_messages(facts, kept, question), fit.max_tokens};
}

// A question the store could not take (a full disk, say) is not asked: the
// user hears why.
asio::awaitable<void> not_saved(FlowServices& s, const std::string& why) {
  app_log()->warn("Failed to save the question: {}", why);
  auto telling = s.dialogs.ask(DialogKind::alert, std::string(kNotSavedText) + why);
  co_await std::move(telling);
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
    // The end comes as a call with `done` set; a piece passed along with it is not read. The
    // engine, the demo reply and answer_question itself, after a stop during loading, all end a
    // reply this way.
    if (done) {
      on_end();
      return;
    }
    if (piece.empty() || ended_) return;
    // The diagram job starts with the first piece that has text and runs beside the stream.
    // diagram_started_ keeps it to one job for each reply.
    if (run_->reply_text.empty() && !diagram_started_ && diagram_request_) start_diagram();
    // The model's text never opens or closes a block of the content.
    std::string kept = neutralise_reply_piece(run_->reply_text, piece);
    // The piece must be neutralised against the text before it is appended, because a marker may
    // have begun in an earlier piece.
    run_->reply_text += kept;
    s_.state.dispatch(action::AppendStream{kept});
    // The message holds sources block + reply text: the piece extends it.
    s_.state.dispatch(action::UpdateStreamMessage{run_->id, std::move(kept), true});
    store_at_most_each_second();
  }

  bool ended() const { return ended_; }
  bool from_chat = false;
  bool first_question = false;

 private:
  void on_end() {
    // A second end report is ignored, so the title and the final write are asked for once.
    if (ended_) return;
    ended_ = true;
    // Set before store_reply, whose writer tells the user of a failed write only when the reply
    // has ended.
    run_->finished = true;
    const std::string content = run_->content();
    s_.state.dispatch(action::FinaliseStream{run_->id, content});
    store_reply(s_, run_, loop_);
    // The demo reply leaves from_chat false and so never renames. A conversation created by
    // answer_question already has this title; one that existed but was empty gets it here.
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
    // A diagram that arrived during the stream has waited for this moment. If no piece with text
    // ever came, the job has not been started yet and starts now.
    if (diagram_result_) {
      add_diagram(*diagram_result_);
    } else if (!diagram_started_ && diagram_request_) {
      start_diagram();
    }
  }

  // A crash loses at most the last second of the reply: the stored copy
  // follows the stream once a second.
  void store_at_most_each_second() {
    // The planned write takes the content as it is when it runs, so it covers this piece too.
    if (run_->flush_planned) return;
    const std::int64_t since = s_.now() - run_->last_store_ms;
    // For example, with the last write asked for at 5000 and the clock at 5300, `since` is 300 and
    // a write is planned 700 ms ahead. A negative value means the clock went back; writing at once
    // avoids a wait far longer than a second.
    if (since >= kStoreEveryMs || since < 0) {
      store_reply(s_, run_, loop_);
      return;
    }
    run_->flush_planned = true;
    asio::co_spawn(
        loop_,
        [s = s_, run = run_, loop = loop_, wait = kStoreEveryMs - since]() mutable -> asio::awaitable<void> {
          auto waiting = s.timer.wait(std::chrono::milliseconds(wait));
          co_await std::move(waiting);
          run->flush_planned = false;
          // If the reply ended during the wait, its ending has already asked for the final write.
          if (!run->finished && !run->failed) store_reply(s, run, loop);
        },
        asio::detached);
  }

  void start_diagram() {
    diagram_started_ = true;
    // The job uses `this`, so it takes its own copy of self_; the flow may drop its reference
    // while the diagram is still being made. self_ must therefore be set before the first piece
    // arrives.
    asio::co_spawn(
        loop_,
        [this, self = self_]() -> asio::awaitable<void> {
          auto asking = s_.engine.generate_diagram(run_->model_id, diagram_input_, cancel_);
          std::string result = co_await std::move(asking);
          // While the reply streams, pieces are appended to the end of the message, so a diagram
          // block shown now would end up in the middle of the text. An early result is kept for
          // on_end.
          if (run_->finished) {
            add_diagram(result);
          } else {
            diagram_result_ = std::move(result);
          }
        },
        asio::detached);
  }

  void add_diagram(const std::string& result) {
    // An empty result means no block, and a failed or stopped reply gets no diagram.
    if (result.empty() || run_->failed) return;
    run_->diagram_block = std::string(kDiagramStart) + escape_diagram_markers(result) + std::string(kDiagramEnd);
    show_and_store(s_, run_, loop_);
  }

 public:
  std::string question;
  // Makes the object own itself, which is a cycle: it is not freed until answer_question resets
  // this at its end.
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

void store_reply(FlowServices& s, const std::shared_ptr<ReplyRun>& run, asio::any_io_executor loop) {
  // Set before the check for a running writer, which then goes round once more. Three calls during
  // one write lead to one further write, with the newest content.
  run->store_wanted = true;
  run->last_store_ms = s.now();
  if (run->storing) return;
  run->storing = true;
  // The timer is set never to expire and serves as a signal: reply_stored waits on it and the
  // writer cancels it when done.
  if (!run->stored) run->stored = std::make_shared<asio::steady_timer>(loop, asio::steady_timer::time_point::max());
  asio::co_spawn(
      loop,
      [s, run]() -> asio::awaitable<void> {
        while (run->store_wanted) {
          // Cleared before the content is read. Cleared after the write, it would wipe out a
          // request made meanwhile and the newest text would stay unsaved.
          run->store_wanted = false;
          const std::string content = run->content();
          Result<void> written;
          if (run->row_exists) {
            auto updating = s.records.update_message_content(run->id, content);
            written = co_await std::move(updating);
          } else {
            auto saving = s.records.save_message(run->id, run->conversation_id, "assistant", content);
            written = co_await std::move(saving);
            // Set only on success, so after a failed insert the next write tries to insert again
            // and does not update a row that is not there.
            if (written) run->row_exists = true;
          }
          log_failure("Failed to save assistant message:", written);
          run->last_store = written;
        }
        // The flag is cleared and the timer taken out of the run before the waiters wake, so they
        // see the writer as finished, and a later store_reply makes a new timer.
        run->storing = false;
        auto caught_up = std::exchange(run->stored, nullptr);
        caught_up->cancel();
        // The reply has ended and its last write failed (a full disk, say):
        // the user hears that it is not kept.
        if (!run->last_store && (run->finished || run->failed) && !run->told_unsaved) {
          run->told_unsaved = true;
          auto telling = s.dialogs.ask(DialogKind::alert, std::string(kReplyNotSavedText) + run->last_store.error());
          co_await std::move(telling);
        }
      },
      asio::detached);
}

asio::awaitable<Result<void>> reply_stored(std::shared_ptr<ReplyRun> run) {
  // Checked again after each wake, because a new writer may have started in the meantime.
  while (run->storing) {
    // The local copy keeps the timer alive when the writer takes it out of the run. Cancelling
    // ends the wait with an error code, which redirect_error catches so that it is not thrown.
    auto caught_up = run->stored;
    asio::error_code ignored;
    auto waiting = caught_up->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
  }
  // Still the initial success value if no write was ever asked for, so call store_reply first.
  co_return run->last_store;
}

void show_and_store(FlowServices& s, const std::shared_ptr<ReplyRun>& run, asio::any_io_executor loop) {
  if (!run->shown) return;  // the message is made with the content as it is then
  // Sends the whole content, unlike on_token, which sends one piece to be appended.
  s.state.dispatch(action::UpdateStreamMessage{run->id, run->content()});
  store_reply(s, run, std::move(loop));
}

namespace {

// A question asked again: already stored and shown, with the messages
// before it.
struct AskedAgain {
  std::vector<StateMessage> earlier;
};

asio::awaitable<Result<void>> answer_question(FlowServices s, std::string question, std::optional<AskedAgain> again) {
  // 1. Guard, on the state as it is now.
  const AppState& snapshot = s.state.state();
  // `snapshot` refers to the live state and is not a copy. What later steps need from it, such as
  // the history and the model id, is copied out before the flow suspends or dispatches.
  if (script_trim(question).empty() || snapshot.is_generating) co_return Result<void>{};
  auto loop = co_await asio::this_coro::executor;

  // 2. Decisions.
  const std::vector<StateMessage>& before = again ? again->earlier : snapshot.messages;
  const bool online = s.online.online();
  const bool image_request = is_image_request(question);
  // A request for pictures searches the web even when web search is switched off; offline, nothing
  // is searched.
  const bool search = (snapshot.web_search_enabled || image_request) && online;
  // With 14 earlier messages `from` is 4, so messages 4 to 13 are sent. With ten or fewer it is 0,
  // which also keeps the unsigned subtraction from wrapping.
  const std::size_t from = before.size() > kHistory ? before.size() - kHistory : 0;
  const std::vector<StateMessage> history(before.begin() + static_cast<std::ptrdiff_t>(from), before.end());
  // Decided now, because the question itself joins the state's messages in step 4.
  const bool first_question = before.empty();
  std::vector<Message> earlier;
  // The subject of a picture request may lie further back than the history sent to the model, so
  // the whole conversation is passed on.
  if (search && image_request) earlier.assign(before.begin(), before.end());
  auto run = std::make_shared<ReplyRun>();
  run->model_id = snapshot.active_model_id && !snapshot.active_model_id->empty() ? *snapshot.active_model_id
                                                                                  : std::string(kDefaultModelId);

  // 3. Conversation.
  if (again) {
    run->conversation_id = snapshot.active_conversation_id.value_or(std::string());
  } else if (snapshot.active_conversation_id) {
    run->conversation_id = *snapshot.active_conversation_id;
  } else {
    auto creating = new_conversation(s, first_question_title(question), [] { return true; });
    auto created = co_await std::move(creating);
    if (!created) {
      auto telling = not_saved(s, created.error());
      co_await std::move(telling);
      co_return make_error(created.error());
    }
    run->conversation_id = *created;
  }

  // 4. Question (asked again: it is stored and shown already).
  if (!again) {
    const std::string question_id = random_uuid();
    // Stored before it is shown: if the store refuses it, the chat shows no question that would be
    // missing later.
    auto saving = s.records.save_message(question_id, run->conversation_id, "user", question);
    auto saved = co_await std::move(saving);
    if (!saved) {
      auto telling = not_saved(s, saved.error());
      co_await std::move(telling);
      co_return saved;
    }
    s.state.dispatch(action::AddMessage{{{question_id, run->conversation_id, "user", question, s.now()}, false}});
  }
  // Chosen before the web search, since the picture search left running in the background needs an
  // id to find the reply by.
  run->id = random_uuid();

  // 5. Web enrichment.
  if (search) {
    auto enriching = enrich_with_web(s, run, question, image_request, std::move(earlier));
    co_await std::move(enriching);
  }

  // 6. Document context.
  std::vector<ChunkMatch> passages;
  // Documents are an extra: an exception here is logged and the question is answered without them.
  try {
    auto retrieving = ranked_passages(s, run->conversation_id, question);
    passages = co_await std::move(retrieving);
  } catch (const std::exception& e) {
    app_log()->warn("Document context retrieval failed: {}", e.what());
  }
  const std::string documents = document_context_text(passages, passages.size());
  // The diagram job gets all the ranked passages, while the chat prompt may lose some in
  // fit_to_context.
  const std::string diagram_input =
      documents.empty() ? question : "Document Context:\n" + documents + "\n\nUser Query: " + question;

  // 7. Placeholder. Sources found on the web are kept at once.
  s.state.dispatch(action::AddMessage{{{run->id, run->conversation_id, "assistant", run->sources_block, s.now()}, true}});
  // From here show_and_store passes updates on. Earlier ones only stay in the run, and the
  // placeholder was made with the sources block as it stood.
  run->shown = true;
  if (!run->sources_block.empty()) store_reply(s, run, loop);
  s.state.dispatch(action::SetGenerating{true});
  s.state.dispatch(action::ClearStream{});

  // 8. Prompt.
  const PromptFacts facts{.date = short_date(s.now(), s.date_locale),
                          .search = search,
                          .image_request = image_request,
                          .image_count = run->image_count,
                          .document_context = documents,
                          .web_context = run->web_context};
  // This unfitted prompt is used by the demo reply alone; the engine gets the one built by
  // fit_to_context.
  std::vector<ChatMessage> messages = prompt_messages(facts, history, question);

  // 9. Cancel handle.
  CancelHandle cancel = make_cancel_handle();
  // stop_generation reaches the reply through this shared handle, and the engine's chat and the
  // diagram job get the same one.
  s.reply_cancel.current = cancel;

  // 10, 11. Engine and stream handler.
  auto work = std::make_shared<ReplyWork>(s, run, loop, cancel, diagram_input, is_diagram_request(question));
  work->self_ = work;
  work->question = question;
  work->first_question = first_question;
  TokenCallback on_token = [work](std::string_view piece, bool done) { work->on_token(piece, done); };

  std::optional<std::string> failure;  // shown as an error
  std::optional<std::string> notice;   // shown as the reply
  bool demo = false;
  // A remote server needs no model of this computer's: it is asked as it is.
  if (!s.engine.remote() && !s.engine.is_model_loaded(run->model_id)) {
    auto chosen = model_to_load(s.state.state(), run->model_id);
    if (!chosen) {
      // No model on this computer can be loaded, so a demo reply runs through the same handler and
      // is stored like any other.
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
  // The stop is checked here because loading can take long and may still succeed after it.
  if (!demo && !failure && cancel->cancelled()) {
    // Stopped while the model loaded: the reply ends with what it has.
    work->from_chat = true;
    on_token("", true);
  } else if (!demo && !failure) {
    // The prompt as it fits the context the server runs with.
    auto fitting = fit_to_context(s, facts, history, question, passages);
    auto fitted = co_await std::move(fitting);
    // A question that is too long is not a failure: its explanation becomes the reply text,
    // without the "Error: " prefix.
    if (const auto* too_long = std::get_if<PromptTooLong>(&fitted)) {
      notice = too_long_text(*too_long);
    } else {
      auto& prompt = std::get<FittedPrompt>(fitted);
      // Must be set before the chat starts, since on_end reads it while chat is still running.
      work->from_chat = true;
      auto chatting = s.engine.chat(run->model_id, std::move(prompt.messages), on_token, cancel,
                                    {.max_tokens = prompt.max_tokens});
      auto chatted = co_await std::move(chatting);
      if (!chatted) failure = chatted.error();
    }
  }

  // 12. Failure, or a reply of the program's own.
  Result<void> outcome;
  // If the handler has already seen the end, the reply is final and a later failure does not
  // change it.
  if ((failure || notice) && !work->ended()) {
    run->failed = true;
    // A stop comes before any error, as stopping can itself make the chat return one. "Hello"
    // becomes "Hello *[Generation stopped]*", and an empty reply becomes the bracketed notice
    // alone.
    if (cancel->cancelled()) {
      run->reply_text = run->reply_text.empty() ? std::string(kStoppedEmpty) : run->reply_text + std::string(kStoppedWithText);
    } else if (notice) {
      run->reply_text = *notice;
    } else {
      // What streamed before the failure stays, the failure after it.
      const std::string error =
          "Error: " + (failure->empty() ? std::string(kNoErrorMessage) : neutralise_reply_text(*failure));
      run->reply_text = run->reply_text.empty() ? error : run->reply_text + "\n\n" + error;
    }
    s.state.dispatch(action::FinaliseStream{run->id, run->content()});
    store_reply(s, run, loop);
  }
  // The question ends once its reply is kept (or could not be).
  auto storing = reply_stored(run);
  // The flow's result says whether the reply was stored. A failed generation is told in the reply
  // text and does not make the flow fail.
  outcome = co_await std::move(storing);

  // 13. End.
  s.state.dispatch(action::SetGenerating{false});
  // stop_generation may have cleared the handle already and a newer question may have set its own,
  // so only this reply's handle is removed.
  if (s.reply_cancel.current == cancel) s.reply_cancel.current.reset();
  work->self_.reset();  // a running diagram job keeps its own reference
  co_return outcome;
}

// Where the active conversation's last question stands in the state; none
// when there is no question or a reply runs.
std::optional<std::size_t> last_question(const AppState& state) {
  // Searches from the end and gives up at a message that is still streaming. The test `i-- > 0`
  // lets the unsigned index reach 0 and stop: with 3 messages it visits 2, 1 and 0.
  if (state.is_generating || !state.active_conversation_id) return std::nullopt;
  for (std::size_t i = state.messages.size(); i-- > 0;) {
    if (state.messages[i].role == "user") return i;
    if (state.messages[i].streaming) return std::nullopt;
  }
  return std::nullopt;
}

// The question at `at` with the new text, the replies after it gone from the
// store and then from the state; then the pipeline answers it again.
asio::awaitable<Result<void>> ask_again(FlowServices s, std::size_t at, std::optional<std::string> new_text) {
  // A copy, because the state may change during the store calls below. `at` must be a valid index
  // into it.
  const std::vector<StateMessage> messages = s.state.state().messages;
  const StateMessage asked = messages[at];
  for (std::size_t i = at + 1; i < messages.size(); ++i) {
    auto removing = s.records.delete_message(messages[i].id);
    auto removed = co_await std::move(removing);
    if (!removed) co_return removed;
  }
  StateMessage question = asked;
  if (new_text) {
    auto updating = s.records.update_message_content(asked.id, *new_text);
    auto updated = co_await std::move(updating);
    if (!updated) co_return updated;
    question.content = *new_text;
  }
  // The state may have moved on while the store worked: only the same
  // conversation, still idle, is changed.
  const AppState& now = s.state.state();
  if (now.is_generating || now.active_conversation_id != asked.conversation_id) co_return Result<void>{};
  // The state is cut back to end with the question, so the old replies leave the chat only after
  // the store has deleted them.
  std::vector<Message> kept(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(at));
  kept.push_back(question);
  s.state.dispatch(action::SetMessages{std::move(kept)});
  // Holds the messages before the question but not the question itself, which answer_question adds
  // to the prompt; otherwise the model would get it twice.
  AskedAgain again{{messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(at)}};
  auto answering = answer_question(s, question.content, std::move(again));
  co_return co_await std::move(answering);
}

}  // namespace

asio::awaitable<Result<void>> send_message(FlowServices s, std::string question) {
  auto answering = answer_question(std::move(s), std::move(question), std::nullopt);
  co_return co_await std::move(answering);
}

asio::awaitable<Result<void>> regenerate_reply(FlowServices s) {
  const auto at = last_question(s.state.state());
  // A question that is the last message has no reply to replace: at index 2 of 3 messages, 2 + 1
  // >= 3 gives the error. edit_last_question has no such test, so an unanswered question can still
  // be edited.
  if (!at || *at + 1 >= s.state.state().messages.size()) co_return make_error(std::string(kNothingToRegenerateText));
  auto asking = ask_again(std::move(s), *at, std::nullopt);
  co_return co_await std::move(asking);
}

asio::awaitable<Result<void>> edit_last_question(FlowServices s, std::string text) {
  if (script_trim(text).empty()) co_return make_error(std::string(kEmptyQuestionText));
  const auto at = last_question(s.state.state());
  if (!at) co_return make_error(std::string(kNothingToEditText));
  auto asking = ask_again(std::move(s), *at, std::move(text));
  co_return co_await std::move(asking);
}

void stop_generation(FlowServices s) {
  // Null when no reply is running or the stop was already given. The flow holds its own copy of
  // the handle and still sees the cancel after this reset.
  if (s.reply_cancel.current) {
    s.reply_cancel.current->cancel();
    s.reply_cancel.current.reset();
  }
  // The state goes idle at once, while the flow may still be finishing and storing the stopped
  // reply.
  s.state.dispatch(action::SetGenerating{false});
}

}  // namespace zentaro
