#pragma once
// Each group of bridge commands registers its handlers here. The handlers
// decode arguments, call the typed services and flows, and turn their
// results into the bridge's JSON.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/page_dialogs.hpp"
#include "conversation/flow_services.hpp"
#include "conversation/state_store.hpp"
#include "data/model_catalog.hpp"
#include "engine/inference_engine.hpp"
#include "host/clipboard.hpp"
#include "host/file_chooser.hpp"
#include "host/model_store.hpp"
#include "host/open_url.hpp"
#include "host/server_supervisor.hpp"

namespace zentaro {

nlohmann::json to_json(const DownloadProgress& progress);

// start_inference_server, stop_inference_server, get_server_status,
// list_local_models, download_model_native, delete_model_native.
// download_model_native takes only the address `catalog` gives the model.
void register_host_commands(Dispatcher& dispatcher, ServerSupervisor& supervisor, ModelStore& models,
                            std::vector<ModelInfo> catalog);
// open_url.
void register_open_url(Dispatcher& dispatcher, UrlOpener& opener);
// copyToClipboard, through `clipboard` (null: refused with kNoClipboardText).
void register_clipboard(Dispatcher& dispatcher, ClipboardWriter* clipboard);
// chooseModelFile, through `chooser` (null: refused with kNoFileChooserText).
void register_file_chooser(Dispatcher& dispatcher, FileChooser* chooser);
// generateDiagram.
void register_engine_commands(Dispatcher& dispatcher, InferenceEngine& engine);
// getState, dispatch (only the visual actions).
void register_state_commands(Dispatcher& dispatcher, StateStore& state);
// The conversation and model operations, and answerDialog.
void register_conversation_commands(Dispatcher& dispatcher, FlowServices services, PageDialogs& dialogs);
// getInferenceSettings, setInferenceSettings, testInferenceServer, and
// getDataFolder (where `data_dir` is).
void register_inference_commands(Dispatcher& dispatcher, FlowServices services, std::filesystem::path data_dir);

}  // namespace zentaro
