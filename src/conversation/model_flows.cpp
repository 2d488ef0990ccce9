/*
 * Downloads, removes, imports and selects models. The flows that touch files do the file work
 * first, then write the record, and dispatch the finished result last, so a model is dispatched as
 * downloaded only after the store has accepted it. Progress goes to the state while the work runs,
 * and its registration is ended before the record is written. Pointers from find_model lead into
 * the live state, so a flow copies what it needs before it suspends, or looks the model up again
 * afterwards.
 */
#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "conversation/flows.hpp"

namespace zentaro {

namespace {

// Null for an id that is not listed. The pointer leads into the state's own vector, so do not hold
// it across a dispatch or a suspension: either may change the vector.
const ModelRecord* find_model(const AppState& state, const std::string& id) {
  auto it = std::find_if(state.models.begin(), state.models.end(), [&](const ModelRecord& m) { return m.id == id; });
  return it == state.models.end() ? nullptr : &*it;
}

ImportedFacts imported_facts(const GgufFacts& facts, const std::string& source_path) {
  return {.architecture = facts.architecture,
          .size_label = facts.size_label,
          .quantization = facts.quantization,
          .context_length = static_cast<std::int64_t>(facts.context_length),
          .file_size = static_cast<std::int64_t>(facts.file_size),
          .source_path = source_path};
}

Error unknown_model(const std::string& id) { return make_error("Unknown model: " + id); }

// A download shows progress from 1 until it ends; start-up clears any that
// a closed program left behind.
bool downloading(const ModelRecord& m) { return m.downloaded == 0 && m.download_progress > 0; }

// Stores a progress without holding up the flow.
void store_progress(FlowServices& s, asio::any_io_executor loop, std::string id, std::int64_t progress) {
  // Detached: the caller goes on at once, and a write that fails is only logged. The id is moved
  // into the lambda because the write may outlast the caller's copy.
  asio::co_spawn(
      loop,
      [&records = s.records, id = std::move(id), progress]() -> asio::awaitable<void> {
        auto stored = co_await records.update_model_progress(id, progress);
        if (!stored) app_log()->warn("Failed to update model progress: {}", stored.error());
      },
      asio::detached);
}

}  // namespace

asio::awaitable<Result<void>> download_model(FlowServices s, std::string id) {
  const ModelRecord* model = find_model(s.state.state(), id);
  if (!model) co_return unknown_model(id);
  // A second request while the download runs counts as success and starts nothing.
  if (downloading(*model)) co_return Result<void>{};
  const std::string url = model->url;
  auto loop = co_await asio::this_coro::executor;

  if (!s.online.online()) {
    co_await s.dialogs.ask(DialogKind::alert, std::string(kOfflineDownloadText));
    co_return Result<void>{};
  }

  // Progress 1 makes downloading() true before the first report arrives, so a repeated call takes
  // the early return above.
  s.state.dispatch(action::UpdateModelProgress{id, 1});
  // The handler refers to this coroutine's own `s`, so the registration must end before the flow
  // does. It ignores reports for other models.
  auto progress = s.model_files.on_download_progress([&s, loop, id](const DownloadProgress& p) {
    if (p.model_id != id) return;
    const auto percent = static_cast<std::int64_t>(p.progress);
    s.state.dispatch(action::UpdateModelProgress{id, percent});
    store_progress(s, loop, id, percent);
  });

  // Gathers the steps that can fail, so that a failed download and a failed record write share the
  // one failure path below.
  auto finish = [&]() -> asio::awaitable<Result<void>> {
    auto path = co_await s.model_files.download_model(id, url);
    progress.end();
    if (!path) co_return make_error(path.error());
    auto marked = co_await s.records.mark_model_downloaded(id, *path);
    if (!marked) co_return marked;
    s.state.dispatch(action::UpdateModelDownloaded{id, *path});
    s.state.dispatch(action::SetActiveModel{id});
    co_return Result<void>{};
  };
  auto done = co_await finish();
  if (done) co_return done;

  progress.end();
  app_log()->warn("Download failed: {}", done.error());
  co_await s.dialogs.ask(DialogKind::alert, std::string(kDownloadFailedText) + done.error());
  // Back at 0, downloading() is false and the download can be started again. This runs after the
  // alert is answered; until then a new request still returns early.
  s.state.dispatch(action::UpdateModelProgress{id, 0});
  store_progress(s, loop, id, 0);
  // The user has already been told, so the caller gets success and need not report it again.
  co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_model(FlowServices s, std::string id) {
  const ModelRecord* model = find_model(s.state.state(), id);
  if (!model) co_return unknown_model(id);
  const bool imported = model->imported.has_value();
  // Only the copy (or link) in the models folder goes; the user's own file stays.
  auto deleted = co_await s.model_files.delete_model(id);
  // A file that cannot be deleted does not stop the removal: the record and the state are still
  // updated.
  if (!deleted) app_log()->warn("Failed to delete native model file: {}", deleted.error());
  if (imported) {
    auto forgotten = co_await s.records.delete_imported_model(id);
    if (!forgotten) co_return forgotten;
    s.state.dispatch(action::UnlistModel{id});
  } else {
    auto marked = co_await s.records.mark_model_deleted(id);
    if (!marked) co_return marked;
    s.state.dispatch(action::DeleteModel{id});
  }

  const AppState& state = s.state.state();
  if (state.active_model_id != id) co_return Result<void>{};
  auto next = std::find_if(state.models.begin(), state.models.end(),
                           [&](const ModelRecord& m) { return m.id != id && m.downloaded == 1; });
  // With no other downloaded model the active id becomes an empty string, which answer_question
  // treats like no active model.
  s.state.dispatch(action::SetActiveModel{next == state.models.end() ? std::string() : next->id});
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> import_model(FlowServices s, std::string path) {
  // What the copy shows while it runs: a card with its progress, from the
  // moment the file is known to be a model; it goes again if the copy fails.
  struct Copy {
    std::optional<std::string> id;
    bool listed = false;
  };
  auto copy = std::make_shared<Copy>();
  auto progress = s.model_files.on_download_progress([&s, copy](const DownloadProgress& p) {
    // Until the announcing callback below has listed a card there is nothing to update, so earlier
    // reports are dropped.
    if (!copy->listed || p.model_id != copy->id) return;
    // Clamping keeps the card in the downloading state: a report of 0 becomes 1 and 100 becomes
    // 99. Completion shows only when the stored record is listed at the end.
    s.state.dispatch(action::UpdateModelProgress{p.model_id, std::clamp<std::int64_t>(
                                                                 static_cast<std::int64_t>(p.progress), 1, 99)});
  });
  auto placing = s.model_files.import_model(path, [&s, copy, path](const ImportedModelFile& file) {
    copy->id = file.id;
    // A model that is already listed keeps its card. `listed` stays false, so a failed import does
    // not take that card away.
    if (find_model(s.state.state(), file.id)) return;
    ImportedModel shown{.id = file.id, .name = file.facts.name, .facts = imported_facts(file.facts, path)};
    ModelRecord card = imported_model_record(shown);
    card.downloaded = 0;
    card.download_progress = 1;
    card.local_path.reset();
    s.state.dispatch(action::ListModel{std::move(card)});
    copy->listed = true;
  });
  auto placed = co_await std::move(placing);
  progress.end();
  auto unlist_copy = [&] {
    if (copy->listed && copy->id) s.state.dispatch(action::UnlistModel{*copy->id});
  };
  if (!placed) {
    unlist_copy();
    app_log()->warn("Model import failed: {}", placed.error());
    co_return make_error(placed.error());
  }

  const ModelRecord* known = find_model(s.state.state(), placed->id);
  // The file and a downloaded record both exist, so the model is only made active. If the file is
  // there but no downloaded record is, the import goes on and saves one.
  if (placed->already_there && known && known->downloaded == 1) {
    s.state.dispatch(action::SetActiveModel{placed->id});
    co_return placed->id;
  }
  ImportedModel model{.id = placed->id,
                      .name = placed->facts.name,
                      .facts = imported_facts(placed->facts, path),
                      .sha256 = placed->sha256,
                      .local_path = placed->path};
  auto saving = s.records.save_imported_model(std::move(model));
  auto saved = co_await std::move(saving);
  if (!saved) {
    // Nothing stays that the store does not know of.
    if (!placed->already_there) {
      auto removed = co_await s.model_files.delete_model(placed->id);
      if (!removed) app_log()->warn("Failed to delete native model file: {}", removed.error());
    }
    unlist_copy();
    co_return make_error("The model file was not imported: it could not be stored: " + saved.error());
  }
  s.state.dispatch(action::ListModel{imported_model_record(*saved)});
  s.state.dispatch(action::SetActiveModel{placed->id});
  co_return placed->id;
}

Result<void> select_model(FlowServices s, const std::string& id) {
  // Being listed is enough here. If the chosen model has no local file, model_to_load picks
  // another when a question is asked.
  if (!find_model(s.state.state(), id)) return unknown_model(id);
  s.state.dispatch(action::SetActiveModel{id});
  return {};
}

}  // namespace zentaro
