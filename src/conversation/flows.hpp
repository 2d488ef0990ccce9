#pragma once
// The flows outside a question: start-up, models and conversations. Each is
// a coroutine on the core loop that changes the state only by dispatching
// actions; a failure the caller must hear of comes back as its text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "conversation/flow_services.hpp"

namespace zentaro {

inline constexpr std::string_view kOfflineDownloadText =
    "No internet connection detected. Please connect to download the model.";
inline constexpr std::string_view kDownloadFailedText = "Failed to download model: ";
inline constexpr std::string_view kAutoStartFailedLog = "[ZentaroGPT] Auto-start server failed (will retry on first chat):";
// The model a conversation is recorded with when none is active.
inline constexpr std::string_view kDefaultModelId = "ZentaroGPT";
// The path of a model the browser engine holds; never given to the local server.
inline constexpr std::string_view kBrowserModelPrefix = "webgpu://";

// Opens the store, loads the lists, matches the model records with the model
// files, makes the first downloaded model active and has the engine load it
// (not waited for), then begins loading the embedding model. Runs once.
asio::awaitable<void> start_up(FlowServices services);
// After the store did not open: its files are moved aside (kept, renamed)
// and start-up runs again on a new store.
asio::awaitable<Result<void>> start_with_new_database(FlowServices services);

// Has the engine start the local server on the active model's file, without
// waiting for it; a failure is logged (the first question tries again).
void load_active_model(FlowServices services);

asio::awaitable<Result<void>> download_model(FlowServices services, std::string model_id);
asio::awaitable<Result<void>> remove_model(FlowServices services, std::string model_id);
Result<void> select_model(FlowServices services, const std::string& model_id);
// A model file of this machine (a full path) placed in the models folder,
// stored, listed and made active; gives its id. The same file imported
// before is selected instead. A refused or failed import changes nothing;
// its text says why.
asio::awaitable<Result<std::string>> import_model(FlowServices services, std::string path);

// Stores a new conversation recorded with the active model (or the default
// one), lists it first, and makes it the active one when `activate` says so
// once it is stored. Gives its id.
asio::awaitable<Result<std::string>> new_conversation(FlowServices services, std::string title,
                                                      std::function<bool()> activate);

void start_new_chat(FlowServices services);
asio::awaitable<Result<void>> load_conversation(FlowServices services, std::string conversation_id);
asio::awaitable<Result<void>> remove_conversation(FlowServices services, std::string conversation_id);
void toggle_web_search(FlowServices services);

// One question to a stored, streamed reply; done when the reply has ended
// (completed, stopped or failed). A diagram or pictures may come later.
asio::awaitable<Result<void>> send_message(FlowServices services, std::string question);
// The last reply removed, in the state and the store, and the question
// before it answered again (today's documents and web setting), without
// storing it twice. Fails when there is no reply to replace or one runs.
asio::awaitable<Result<void>> regenerate_reply(FlowServices services);
// The last question gets the new text, in the state and the store, its
// reply is removed, and the question is answered again.
asio::awaitable<Result<void>> edit_last_question(FlowServices services, std::string text);
inline constexpr std::string_view kNothingToRegenerateText = "There is no reply to regenerate.";
inline constexpr std::string_view kNothingToEditText = "There is no question to edit.";
inline constexpr std::string_view kEmptyQuestionText = "The question cannot be empty.";
// Cancels the running reply and shows that nothing generates any more.
void stop_generation(FlowServices services);

// The alert text for a file the upload refuses (its type, its size), or none.
std::optional<std::string> upload_refusal(std::string_view file_name, std::uint64_t size);

struct OfferedFile {
  std::string name;
  std::uint64_t size = 0;  // bytes
};
// What became of one offered file: refused, or a document whose bytes go to
// `upload_path`.
struct UploadTicket {
  bool accepted = false;
  std::string document_id;
  std::string upload_path;
};
// Accepts or refuses each file in order, asking the user where needed, and
// starts a processing job for each accepted one; returns before they end.
asio::awaitable<std::vector<UploadTicket>> handle_file_upload(FlowServices services, std::vector<OfferedFile> files);
// A document leaves the list, its stored chunks the active conversation.
asio::awaitable<Result<void>> remove_document(FlowServices services, std::string document_id);
asio::awaitable<void> clear_all_documents(FlowServices services);
// Stops the processing jobs writing to this conversation.
void stop_conversation_documents(FlowServices services, const std::string& conversation_id);

}  // namespace zentaro
