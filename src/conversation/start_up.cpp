#include <algorithm>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "conversation/flows.hpp"
#include "conversation/inference_settings.hpp"

namespace zentaro {

namespace {

constexpr char kModelExtension[] = ".gguf";

bool held_by_browser(const ModelRecord& m) { return m.local_path && m.local_path->starts_with(kBrowserModelPrefix); }

// A progress between 1 and 99 without a finished file is a download that
// ended with the program: none runs now, so it starts again from 0 (the
// model store resumes its partial file).
asio::awaitable<Result<void>> reset_cut_off_downloads(RecordStore& records, std::vector<ModelRecord>& models) {
  for (auto& m : models) {
    if (m.downloaded != 0 || m.download_progress <= 0 || m.download_progress >= 100) continue;
    auto reset = co_await records.update_model_progress(m.id, 0);
    if (!reset) co_return reset;
    m.download_progress = 0;
  }
  co_return Result<void>{};
}

// Brings the records in line with the files the host holds. Records
// changed before a failure keep their changes.
asio::awaitable<Result<void>> reconcile(FlowServices& s, std::vector<ModelRecord>& models) {
  auto files = co_await s.model_files.list_models();
  if (!files) co_return make_error(files.error());
  for (auto& m : models) {
    const std::string expected = m.id + kModelExtension;
    auto file = std::find_if(files->begin(), files->end(), [&](const LocalModel& f) { return f.name == expected; });
    if (file != files->end()) {
      if (m.downloaded == 1 && m.local_path == file->path) continue;
      auto marked = co_await s.records.mark_model_downloaded(m.id, file->path);
      if (!marked) co_return marked;
      m.downloaded = 1;
      m.local_path = file->path;
      m.download_progress = 100;
    } else if (m.downloaded == 1 && !held_by_browser(m)) {
      auto marked = co_await s.records.mark_model_deleted(m.id);
      if (!marked) co_return marked;
      m.downloaded = 0;
      m.local_path.reset();
      m.download_progress = 0;
    }
  }
  co_return Result<void>{};
}

// The imported models whose files are still in the models folder, as cards.
// One whose file is gone is forgotten: it cannot be downloaded again.
asio::awaitable<Result<std::vector<ModelRecord>>> imported_cards(FlowServices& s) {
  auto imported = co_await s.records.get_imported_models();
  if (!imported) co_return make_error(imported.error());
  auto files = co_await s.model_files.list_models();
  if (!files) co_return make_error(files.error());
  std::vector<ModelRecord> cards;
  for (auto& m : *imported) {
    const std::string expected = m.id + kModelExtension;
    auto file = std::find_if(files->begin(), files->end(), [&](const LocalModel& f) { return f.name == expected; });
    if (file == files->end()) {
      app_log()->warn("The imported model {} is gone from the models folder; it is no longer listed", m.id);
      auto forgotten = co_await s.records.delete_imported_model(m.id);
      if (!forgotten) co_return make_error(forgotten.error());
      continue;
    }
    m.local_path = file->path;
    cards.push_back(imported_model_record(m));
  }
  co_return cards;
}

}  // namespace

asio::awaitable<void> start_up(FlowServices s) {
  auto opened = co_await s.records.init_database();
  if (!opened) {
    app_log()->warn("Database initialization failed: {}", opened.error());
    // The loading screen says why and offers to quit or start afresh.
    s.state.dispatch(action::SetDatabaseProblem{DatabaseProblem{opened.error(), s.records.file().string()}});
    co_return;
  }
  s.state.dispatch(action::SetDatabaseProblem{std::nullopt});
  s.state.dispatch(action::DbReady{});

  auto conversations = co_await s.records.get_conversations();
  auto models = co_await s.records.get_models();
  if (!conversations || !models) {
    app_log()->warn("Failed to load data: {}", conversations ? models.error() : conversations.error());
    co_return;
  }

  if (auto reset = co_await reset_cut_off_downloads(s.records, *models); !reset)
    app_log()->warn("Failed to reset interrupted downloads: {}", reset.error());
  if (auto synced = co_await reconcile(s, *models); !synced)
    app_log()->warn("Failed to sync local models: {}", synced.error());
  if (auto imported = co_await imported_cards(s); imported) {
    models->insert(models->end(), std::make_move_iterator(imported->begin()),
                   std::make_move_iterator(imported->end()));
  } else {
    app_log()->warn("Failed to load the imported models: {}", imported.error());
  }

  // A conversation made while start-up read the store (an upload as soon as
  // the store is ready) is newer than the list read: it stays, first.
  std::vector<Conversation> listed_conversations;
  for (const auto& made : s.state.state().conversations) {
    const bool read = std::any_of(conversations->begin(), conversations->end(),
                                  [&](const Conversation& c) { return c.id == made.id; });
    if (!read) listed_conversations.push_back(made);
  }
  listed_conversations.insert(listed_conversations.end(), std::make_move_iterator(conversations->begin()),
                              std::make_move_iterator(conversations->end()));
  s.state.dispatch(action::SetConversations{std::move(listed_conversations)});
  // A model imported while start-up read the store is listed already: it stays.
  for (const auto& listed : s.state.state().models) {
    const bool read = std::any_of(models->begin(), models->end(),
                                  [&](const ModelRecord& m) { return m.id == listed.id; });
    if (!read) models->push_back(listed);
  }
  s.state.dispatch(action::SetModels{std::move(models).value()});

  const auto& listed = s.state.state().models;
  auto active = std::find_if(listed.begin(), listed.end(), [](const ModelRecord& m) { return m.downloaded == 1; });
  if (active != listed.end()) s.state.dispatch(action::SetActiveModel{active->id});
  // A remote server takes the questions instead: no local server is started.
  auto choosing = load_inference_choice(s);
  if (co_await std::move(choosing)) load_active_model(s);

  s.embeddings.preload_embedding_model();
}

void load_active_model(FlowServices s) {
  const AppState& state = s.state.state();
  if (!state.active_model_id) return;
  auto active = std::find_if(state.models.begin(), state.models.end(),
                             [&](const ModelRecord& m) { return m.id == *state.active_model_id; });
  if (active == state.models.end() || active->downloaded != 1) return;
  const auto path = active->local_path;
  // Loaded through the engine, so the first question finds its server
  // running (or joins the load still under way) instead of starting another.
  if (!path || path->empty() || path->starts_with(kBrowserModelPrefix)) return;
  asio::co_spawn(
      s.state.executor(),
      [&engine = s.engine, id = active->id, path]() -> asio::awaitable<void> {
        auto loading = engine.load_model(id, path);
        auto loaded = co_await std::move(loading);
        if (!loaded) app_log()->warn("{} {}", kAutoStartFailedLog, loaded.error());
      },
      asio::detached);
}

asio::awaitable<Result<void>> start_with_new_database(FlowServices s) {
  if (s.state.state().db_ready || !s.state.state().database_problem)
    co_return make_error(std::string("The database is open"));
  auto moving = s.records.move_aside_damaged();
  auto moved = co_await std::move(moving);
  if (!moved) {
    app_log()->warn("Failed to move the database aside: {}", moved.error());
    s.state.dispatch(action::SetDatabaseProblem{DatabaseProblem{moved.error(), s.records.file().string()}});
    co_return make_error(moved.error());
  }
  app_log()->warn("The database that did not open is kept as {}", moved->string());
  auto starting = start_up(s);
  co_await std::move(starting);
  if (const auto& problem = s.state.state().database_problem) co_return make_error(problem->reason);
  co_return Result<void>{};
}

}  // namespace zentaro
