#pragma once
// The application state the screens draw, its actions, and the one
// transition that applies them. The transition edits the state in place and
// records what it changed as a list of changes, from which the store builds
// the patch it sends to the page; nothing copies the whole state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data/records.hpp"

namespace zentaro {

enum class View { chat, models, settings };

enum class DocumentStatus { uploading, extracting, embedding, ready, error };

// A message as the chat shows it: the stored record, and whether the reply
// is still being generated.
struct StateMessage : Message {
  bool streaming = false;
  bool operator==(const StateMessage&) const = default;
};

// One document attached to the active conversation.
struct UploadedDocument {
  std::string id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string file_type;  // lower-case extension without the dot; empty when restored
  DocumentStatus status = DocumentStatus::uploading;
  std::string status_message;
  std::int64_t chunk_count = 0;
  std::int64_t uploaded_at = 0;  // ms since the Unix epoch
  bool operator==(const UploadedDocument&) const = default;
};

// Why the record store did not open, and the file it is in.
struct DatabaseProblem {
  std::string reason;
  std::string path;
  bool operator==(const DatabaseProblem&) const = default;
};

// The remote server the questions go to, as the chat header names it.
struct RemoteServerShown {
  std::string model;
  std::string host;  // "gpu.example:8000"
  bool operator==(const RemoteServerShown&) const = default;
};

struct AppState {
  bool db_ready = false;
  std::vector<Conversation> conversations;  // newest first
  std::optional<std::string> active_conversation_id;
  std::vector<StateMessage> messages;  // of the active conversation, oldest first
  std::vector<ModelRecord> models;     // in the record store's order
  // null at start; the empty text once the active model was removed and no
  // other model is downloaded. Either means no model is active.
  std::optional<std::string> active_model_id;
  bool is_generating = false;
  std::string streaming_content;
  View view = View::chat;
  bool sidebar_open = false;
  bool web_search_enabled = false;
  bool is_searching = false;
  std::vector<UploadedDocument> uploaded_documents;
  bool is_processing_file = false;
  // Set while the record store cannot be opened; the loading screen says so.
  std::optional<DatabaseProblem> database_problem;
  // Set while questions go to a remote server instead of the local one.
  std::optional<RemoteServerShown> remote_server;
  bool operator==(const AppState&) const = default;
};

namespace action {
struct DbReady {};
struct SetConversations { std::vector<Conversation> conversations; };
struct SetMessages { std::vector<Message> messages; };
struct SetModels { std::vector<ModelRecord> models; };
struct SetActiveConversation { std::optional<std::string> id; };
struct SetActiveModel { std::string id; };  // or the empty text
struct SetGenerating { bool generating; };
struct AppendStream { std::string text; };
struct ClearStream {};
struct AddMessage { StateMessage message; };
// The message gets new content. With `tail`, `content` is what the reply
// grew by since the last update, so a streamed piece costs its own size.
struct UpdateStreamMessage {
  std::string id;
  std::string content;
  bool tail = false;
};
struct FinaliseStream { std::string id; std::string content; };
struct SetView { View view; };
struct ToggleSidebar {};
struct UpdateModelProgress { std::string id; std::int64_t progress; };
struct UpdateModelDownloaded { std::string id; std::string path; };
struct DeleteModel { std::string id; };
// An imported model's card: added at the end of the list, or replacing the
// one of its id.
struct ListModel { ModelRecord model; };
// The card of an imported model leaves the list.
struct UnlistModel { std::string id; };
struct DeleteConversation { std::string id; };
struct UpdateConversationTitle { std::string id; std::string title; };
struct ToggleWebSearch {};
struct SetSearching { bool searching; };
struct AddDocument { UploadedDocument document; };
struct UpdateDocumentStatus {
  std::string id;
  DocumentStatus status;
  std::string status_message;
  std::optional<std::int64_t> chunk_count;
};
struct RemoveDocument { std::string id; };
struct ClearAllDocuments {};
struct SetProcessingFile { bool processing; };
struct SetUploadedDocuments { std::vector<UploadedDocument> documents; };
struct SetDatabaseProblem { std::optional<DatabaseProblem> problem; };
struct SetRemoteServer { std::optional<RemoteServerShown> server; };
}  // namespace action

using Action = std::variant<
    action::DbReady, action::SetConversations, action::SetMessages, action::SetModels,
    action::SetActiveConversation, action::SetActiveModel, action::SetGenerating, action::AppendStream,
    action::ClearStream, action::AddMessage, action::UpdateStreamMessage, action::FinaliseStream, action::SetView,
    action::ToggleSidebar, action::UpdateModelProgress, action::UpdateModelDownloaded, action::DeleteModel,
    action::ListModel, action::UnlistModel,
    action::DeleteConversation, action::UpdateConversationTitle, action::ToggleWebSearch, action::SetSearching,
    action::AddDocument, action::UpdateDocumentStatus, action::RemoveDocument, action::ClearAllDocuments,
    action::SetProcessingFile, action::SetUploadedDocuments, action::SetDatabaseProblem, action::SetRemoteServer>;

// The state's fields, as changes name them.
enum class Field {
  db_ready,
  conversations,
  active_conversation_id,
  messages,
  models,
  active_model_id,
  is_generating,
  streaming_content,
  view,
  sidebar_open,
  web_search_enabled,
  is_searching,
  uploaded_documents,
  is_processing_file,
  database_problem,
  remote_server,
};

// The members of a list item that a change may name on its own.
enum class Member { content, streaming };

// One change the transition made, in the order made. Values are read from
// the state right after the action, so a change holds no copy of them,
// except the text an append adds.
struct Change {
  enum class Kind {
    set_field,      // the field has a new value
    append_text,    // the text field grew by `text`
    push_item,      // item `index` was added at the end of the list
    set_item,       // item `index` of the list was replaced
    remove_item,    // item `index` was removed; later items moved down
    append_member,  // the member of item `index` grew by `text`
    set_member,     // the member of item `index` has a new value
    clear_member,   // the member of item `index` went back to its default
  };
  Kind kind;
  Field field;
  std::size_t index = 0;
  Member member = Member::content;
  std::string text;
  bool operator==(const Change&) const = default;
};

// Applies one action; appends what changed to `changes` (nothing when the
// action changes nothing, as when it names an id that is not in its list).
void apply_action(AppState& state, Action action, std::vector<Change>& changes);

}  // namespace zentaro
