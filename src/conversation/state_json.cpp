/*
 * Translates between the application state and JSON in both directions. Going out, a whole state
 * becomes one object and a single change becomes a patch operation whose value is looked up in the
 * state passed with it. Coming in, payloads pass through a reader that remembers the first failure
 * and lets the rest of the object be read with placeholder values; the wrapper around it then
 * returns the error instead of the half-filled value. Parsed actions and states are returned to
 * the caller, and nothing here dispatches them. The key and status tables are tied to the numeric
 * order of their enums, so both must change together.
 */
#include "conversation/state_json.hpp"

#include <array>
#include <utility>

namespace zentaro {

// Found by the JSON library through argument-dependent lookup, which is what lets item_json return
// a Conversation where a json is expected. The keys are the ones read_conversation requires.
void to_json(json& j, const Conversation& c) {
  j = {{"id", c.id}, {"title", c.title}, {"model", c.model}, {"created_at", c.created_at},
       {"updated_at", c.updated_at}};
}
void to_json(json& j, const Message& m) {
  j = {{"id", m.id}, {"conversation_id", m.conversation_id}, {"role", m.role}, {"content", m.content},
       {"created_at", m.created_at}};
}
void to_json(json& j, const ModelRecord& m) {
  j = {{"id", m.id},
       {"name", m.name},
       {"description", m.description},
       {"size", m.size},
       {"url", m.url},
       {"local_path", m.local_path ? json(*m.local_path) : json(nullptr)},
       {"downloaded", m.downloaded},
       {"download_progress", m.download_progress},
       {"created_at", m.created_at}};
  // Unlike `local_path`, which is written as null when unset, `imported` is left out when there
  // are no facts. read_imported_facts takes an absent key and a null alike, so both forms read
  // back as no facts.
  if (m.imported) {
    const ImportedFacts& f = *m.imported;
    j["imported"] = {{"architecture", f.architecture},   {"size_label", f.size_label},
                     {"quantization", f.quantization},   {"context_length", f.context_length},
                     {"file_size", f.file_size},         {"source_path", f.source_path}};
  }
}

namespace {

// The position in this table is the numeric value of the Field: field_name indexes with it and
// to_json(AppState) casts the index back. A new Field needs its name at the same position.
// state_from_json spells the same keys out again, so a renamed key has to change there too.
constexpr std::array<std::string_view, 16> kFieldNames = {
    "dbReady",   "conversations", "activeConversationId", "messages",         "models",
    "activeModelId", "isGenerating", "streamingContent", "view",             "sidebarOpen",
    "webSearchEnabled", "isSearching", "uploadedDocuments", "isProcessingFile", "databaseProblem",
    "remoteServer",
};

// Used in both directions: status_name indexes by the enum value, and read_status casts the
// matching index back to a DocumentStatus. With a swapped pair of names, both directions would
// still agree with each other but mean the wrong status.
constexpr std::array<std::string_view, 5> kStatusNames = {"uploading", "extracting", "embedding", "ready", "error"};

std::string_view field_name(Field f) { return kFieldNames[static_cast<std::size_t>(f)]; }
std::string_view member_name(Member m) { return m == Member::content ? "content" : "streaming"; }
std::string_view view_name(View v) {
  switch (v) {
    case View::chat: return "chat";
    case View::models: return "models";
    case View::settings: return "settings";
  }
  // Reached when the value is none of the enumerators above; the caller still gets a name that
  // read_view accepts.
  return "chat";
}
std::string_view status_name(DocumentStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// These overloads give list_json and item_value one name to call for the four item types.
// Conversation and ModelRecord convert through the two-argument to_json functions above.
json item_json(const Conversation& c) { return c; }
json item_json(const ModelRecord& m) { return m; }
// The call must be explicit. Returning `m` directly would pick the conversion for its base
// Message, and the `streaming` flag would be lost without a compile error.
json item_json(const StateMessage& m) { return to_json(m); }
json item_json(const UploadedDocument& d) { return to_json(d); }

template <class List>
json list_json(const List& list) {
  // Created as an array up front so that an empty list is written as [] and not as null, which
  // read_list would refuse.
  json out = json::array();
  for (const auto& item : list) out.push_back(item_json(item));
  return out;
}

// Takes the T out of a Result<T>. The `list` helper in action_from_json uses it to learn the item
// type from the return type of the read function it is given.
template <class R>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};

// Gives the complete current value of one field, in the form state_from_json accepts for the same
// key. Unset optionals become null, so the key is present even when there is no value.
json field_value(Field f, const AppState& s) {
  switch (f) {
    case Field::db_ready: return s.db_ready;
    case Field::conversations: return list_json(s.conversations);
    case Field::active_conversation_id: return optional_text(s.active_conversation_id);
    case Field::messages: return list_json(s.messages);
    case Field::models: return list_json(s.models);
    case Field::active_model_id: return optional_text(s.active_model_id);
    case Field::is_generating: return s.is_generating;
    case Field::streaming_content: return s.streaming_content;
    case Field::view: return view_name(s.view);
    case Field::sidebar_open: return s.sidebar_open;
    case Field::web_search_enabled: return s.web_search_enabled;
    case Field::is_searching: return s.is_searching;
    case Field::uploaded_documents: return list_json(s.uploaded_documents);
    case Field::is_processing_file: return s.is_processing_file;
    case Field::database_problem:
      if (!s.database_problem) return nullptr;
      return {{"reason", s.database_problem->reason}, {"path", s.database_problem->path}};
    case Field::remote_server:
      if (!s.remote_server) return nullptr;
      return {{"model", s.remote_server->model}, {"host", s.remote_server->host}};
  }
  return nullptr;
}

// Reads one item from a list field. at() throws std::out_of_range when the state has no such item,
// so the state must already contain the change: for an item pushed at index 3, the list needs at
// least four entries. Fields that are not lists give null.
json item_value(Field f, std::size_t i, const AppState& s) {
  switch (f) {
    case Field::conversations: return item_json(s.conversations.at(i));
    case Field::messages: return item_json(s.messages.at(i));
    case Field::models: return item_json(s.models.at(i));
    case Field::uploaded_documents: return item_json(s.uploaded_documents.at(i));
    default: return nullptr;
  }
}

json member_value(Member m, const StateMessage& message) {
  return m == Member::content ? json(message.content) : json(message.streaming);
}

// ---- reading ---------------------------------------------------------------

class Reader {
 public:
  // Keeps a reference to the object, which must outlive the Reader. On a non-object the error is
  // set here, and read_with then skips the read function altogether.
  Reader(const json& object, std::string where) : j_(object), where_(std::move(where)) {
    if (!j_.is_object()) fail("expected an object");
  }

  // A missing key, a null and a value of another type all fail the same way. The returned empty
  // string is a placeholder that lets the caller carry on; it means nothing once error() is set.
  std::string text(const char* key) {
    const json* v = get(key);
    if (!v || !v->is_string()) return fail_as<std::string>(key, "a text");
    return v->get<std::string>();
  }
  // A missing key counts as null. A value of another type is an error, not an absent text.
  std::optional<std::string> nullable_text(const char* key) {
    const json* v = get(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail_as<std::string>(key, "a text or null");
    return v->get<std::string>();
  }
  // The check is on the JSON type, not on the amount: 3 is accepted, while 3.0 is stored as a
  // floating-point number and refused.
  std::int64_t integer(const char* key) {
    const json* v = get(key);
    if (!v || !v->is_number_integer()) return fail_as<std::int64_t>(key, "an integer");
    return v->get<std::int64_t>();
  }
  // Absent and null both mean no value; anything else has to pass integer(), which reports the
  // error under the same key.
  std::optional<std::int64_t> optional_integer(const char* key) {
    const json* v = get(key);
    if (!v || v->is_null()) return std::nullopt;
    return integer(key);
  }
  bool boolean(const char* key) {
    const json* v = get(key);
    if (!v || !v->is_boolean()) return fail_as<bool>(key, "true or false");
    return v->get<bool>();
  }
  // The pointer refers into the object being read, so it is valid only as long as that object is.
  // Null means the key is missing; a key that holds a JSON null gives a non-null pointer.
  const json* get(const char* key) const {
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  // Tells whether the key is there, whatever it holds. In `has(k) && boolean(k)` an absent key
  // therefore means false, while a null still fails as not being true or false.
  bool has(const char* key) const { return get(key) != nullptr; }

  const std::optional<std::string>& error() const { return error_; }
  // The first failure wins. Later ones may merely follow from a placeholder that the first one
  // left behind, so they must not replace its message.
  void fail(std::string what) {
    if (!error_) error_ = where_ + ": " + std::move(what);
  }

 private:
  // Records the failure and returns a default value, so a read function can fill its whole struct
  // in one expression without checking after each key.
  template <class T>
  T fail_as(const char* key, const char* expected) {
    fail(std::string("`") + key + "` must be " + expected);
    return T{};
  }

  const json& j_;
  std::string where_;
  std::optional<std::string> error_;
};

// Runs `read` over an object and drops its value if anything failed on the way. T must be
// default-constructible. With `where` as "conversation" and a numeric title, the result is the
// error "conversation: `title` must be a text".
template <class T, class Read>
Result<T> read_with(const json& j, const std::string& where, Read read) {
  Reader r(j, where);
  T value{};
  if (!r.error()) value = read(r);
  if (r.error()) return make_error(*r.error());
  return value;
}

Result<Conversation> read_conversation(const json& j) {
  // The entries of a braced initializer are evaluated from left to right, so when several keys are
  // bad, the one listed first here is reported.
  return read_with<Conversation>(j, "conversation", [](Reader& r) {
    return Conversation{.id = r.text("id"),
                        .title = r.text("title"),
                        .model = r.text("model"),
                        .created_at = r.integer("created_at"),
                        .updated_at = r.integer("updated_at")};
  });
}

Result<StateMessage> read_message(const json& j) {
  return read_with<StateMessage>(j, "message", [](Reader& r) {
    StateMessage m;
    m.id = r.text("id");
    m.conversation_id = r.text("conversation_id");
    m.role = r.text("role");
    m.content = r.text("content");
    m.created_at = r.integer("created_at");
    // to_json leaves the flag out when it is false, so its absence has to read as false here.
    m.streaming = r.has("streaming") && r.boolean("streaming");
    if (m.role != "user" && m.role != "assistant") r.fail("`role` must be \"user\" or \"assistant\"");
    return m;
  });
}

// Works inside the Reader of the surrounding model: a failure is passed on to `r`, which makes the
// whole model fail. The prefixes add up, as in "model: imported: `file_size` must be an integer".
std::optional<ImportedFacts> read_imported_facts(Reader& r) {
  const json* facts = r.get("imported");
  if (!facts || facts->is_null()) return std::nullopt;
  auto read = read_with<ImportedFacts>(*facts, "imported", [](Reader& f) {
    return ImportedFacts{.architecture = f.text("architecture"),
                         .size_label = f.text("size_label"),
                         .quantization = f.text("quantization"),
                         .context_length = f.integer("context_length"),
                         .file_size = f.integer("file_size"),
                         .source_path = f.text("source_path")};
  });
  if (!read) {
    r.fail(read.error());
    return std::nullopt;
  }
  return std::move(read).value();
}

Result<ModelRecord> read_model(const json& j) {
  return read_with<ModelRecord>(j, "model", [](Reader& r) {
    return ModelRecord{.id = r.text("id"),
                       .name = r.text("name"),
                       .description = r.text("description"),
                       .size = r.text("size"),
                       .url = r.text("url"),
                       .local_path = r.nullable_text("local_path"),
                       .downloaded = r.integer("downloaded"),
                       .download_progress = r.integer("download_progress"),
                       .created_at = r.integer("created_at"),
                       .imported = read_imported_facts(r)};
  });
}

// The inverse of status_name. The text must match a table entry exactly, including case.
std::optional<DocumentStatus> read_status(const std::string& text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == text) return static_cast<DocumentStatus>(i);
  return std::nullopt;
}

Result<UploadedDocument> read_document(const json& j) {
  return read_with<UploadedDocument>(j, "document", [](Reader& r) {
    UploadedDocument d;
    d.id = r.text("id");
    d.file_name = r.text("fileName");
    auto size = r.integer("fileSize");
    // Checked before the conversion to unsigned, where -1 would become the largest 64-bit value.
    // The cast below still runs after a failure, but read_with discards the document.
    if (size < 0) r.fail("`fileSize` must not be negative");
    d.file_size = static_cast<std::uint64_t>(size);
    d.file_type = r.text("fileType");
    auto status = read_status(r.text("status"));
    if (!status) r.fail("`status` is not a document status");
    // The fallback only fills the field so that reading can go on; a failure has been recorded by
    // then, so no caller receives it.
    d.status = status.value_or(DocumentStatus::error);
    d.status_message = r.text("statusMessage");
    d.chunk_count = r.integer("chunkCount");
    d.uploaded_at = r.integer("uploadedAt");
    return d;
  });
}

// Has three outcomes: null succeeds with an empty optional, an object succeeds with a problem, and
// anything else is an error. Callers must test the Result before looking at the optional inside.
Result<std::optional<DatabaseProblem>> read_database_problem(const json& j) {
  if (j.is_null()) return std::optional<DatabaseProblem>();
  auto read = read_with<DatabaseProblem>(
      j, "database problem", [](Reader& r) { return DatabaseProblem{r.text("reason"), r.text("path")}; });
  if (!read) return make_error(read.error());
  return std::optional<DatabaseProblem>(std::move(read).value());
}

// All or nothing: the first bad item ends the reading with its error, and the items read before it
// are dropped. An empty array gives an empty list.
template <class T, class ReadItem>
Result<std::vector<T>> read_list(const json& j, ReadItem read_item) {
  if (!j.is_array()) return make_error("expected a list");
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    auto one = read_item(item);
    if (!one) return make_error(one.error());
    out.push_back(std::move(one).value());
  }
  return out;
}

// Comparing a json with a text is simply false when the json holds another type, so no type check
// is needed first.
std::optional<View> read_view(const json& j) {
  if (j == "chat") return View::chat;
  if (j == "models") return View::models;
  if (j == "settings") return View::settings;
  return std::nullopt;
}

Error payload_error(const std::string& type, const std::string& what) {
  return make_error("The action " + type + " needs " + what);
}

}  // namespace

// Converts through the base Message and then adds `streaming` only when it is true. read_message
// relies on this, and it fits patch_operation, which ends streaming by removing the key.
json to_json(const StateMessage& m) {
  json j = static_cast<const Message&>(m);
  if (m.streaming) j["streaming"] = true;
  return j;
}

json to_json(const UploadedDocument& d) {
  return {{"id", d.id},
          {"fileName", d.file_name},
          {"fileSize", d.file_size},
          {"fileType", d.file_type},
          {"status", status_name(d.status)},
          {"statusMessage", d.status_message},
          {"chunkCount", d.chunk_count},
          {"uploadedAt", d.uploaded_at}};
}

// Walks the name table rather than the struct, so a field appears in the output once it has both a
// table entry and a case in field_value.
json to_json(const AppState& state) {
  json j = json::object();
  for (std::size_t f = 0; f < kFieldNames.size(); ++f)
    j[std::string(kFieldNames[f])] = field_value(static_cast<Field>(f), state);
  return j;
}

// Describes one change as an operation on a path of keys and indexes. Appends carry their text in
// the change itself; set operations read the value from `state`, which must therefore already
// include the change. Text added to the content of message 2 becomes op "append" with path
// ["messages", 2, "content"].
json patch_operation(const Change& c, const AppState& state) {
  const json field(field_name(c.field));
  switch (c.kind) {
    case Change::Kind::set_field:
      return {{"op", "set"}, {"path", json::array({field})}, {"value", field_value(c.field, state)}};
    case Change::Kind::append_text:
      return {{"op", "append"}, {"path", json::array({field})}, {"value", c.text}};
    case Change::Kind::push_item:
    // A pushed and a replaced item give the same operation; only the index tells them apart, a
    // pushed one lying just past the old end of the list.
    case Change::Kind::set_item:
      return {{"op", "set"}, {"path", json::array({field, c.index})}, {"value", item_value(c.field, c.index, state)}};
    case Change::Kind::remove_item:
      return {{"op", "remove"}, {"path", json::array({field, c.index})}};
    case Change::Kind::append_member:
      return {{"op", "append"}, {"path", json::array({field, c.index, member_name(c.member)})}, {"value", c.text}};
    case Change::Kind::set_member:
      return {{"op", "set"},
              {"path", json::array({field, c.index, member_name(c.member)})},
              {"value", member_value(c.member, state.messages.at(c.index))}};
    case Change::Kind::clear_member:
      // A message carries `streaming` only while it streams.
      return {{"op", "remove"}, {"path", json::array({field, c.index, member_name(c.member)})}};
  }
  return nullptr;
}

// Starts from a default AppState, so an absent key keeps its default. An unknown key or a value of
// the wrong shape ends the reading, and no partly filled state is returned.
Result<AppState> state_from_json(const json& fields) {
  if (!fields.is_object()) return make_error("state: expected an object");
  AppState s;
  for (const auto& [key, value] : fields.items()) {
    std::optional<std::string> error;
    // These helpers write to the slot on success and otherwise leave an error without the key. The
    // check at the end of the loop adds it, giving for example "state: `dbReady` must be true or
    // false".
    auto boolean = [&](bool& slot) {
      if (value.is_boolean()) slot = value.get<bool>();
      else error = "must be true or false";
    };
    auto nullable = [&](std::optional<std::string>& slot) {
      if (value.is_null()) slot.reset();
      else if (value.is_string()) slot = value.get<std::string>();
      else error = "must be a text or null";
    };
    auto list = [&](auto& slot, auto read_item) {
      using T = typename std::decay_t<decltype(slot)>::value_type;
      auto read = read_list<T>(value, read_item);
      if (read) slot = std::move(read).value();
      else error = read.error();
    };
    if (key == "dbReady") boolean(s.db_ready);
    else if (key == "conversations") list(s.conversations, read_conversation);
    else if (key == "activeConversationId") nullable(s.active_conversation_id);
    else if (key == "messages") list(s.messages, read_message);
    else if (key == "models") list(s.models, read_model);
    else if (key == "activeModelId") nullable(s.active_model_id);
    else if (key == "isGenerating") boolean(s.is_generating);
    else if (key == "streamingContent") {
      if (value.is_string()) s.streaming_content = value.get<std::string>();
      else error = "must be a text";
    } else if (key == "view") {
      if (auto v = read_view(value)) s.view = *v;
      else error = "must be \"chat\", \"models\" or \"settings\"";
    } else if (key == "sidebarOpen") boolean(s.sidebar_open);
    else if (key == "webSearchEnabled") boolean(s.web_search_enabled);
    else if (key == "isSearching") boolean(s.is_searching);
    else if (key == "uploadedDocuments") list(s.uploaded_documents, read_document);
    else if (key == "isProcessingFile") boolean(s.is_processing_file);
    else if (key == "databaseProblem") {
      auto read = read_database_problem(value);
      if (read) s.database_problem = std::move(read).value();
      else error = read.error();
    } else if (key == "remoteServer") {
      if (value.is_null()) {
        s.remote_server.reset();
      } else {
        auto read = read_with<RemoteServerShown>(
            value, "remote server", [](Reader& r) { return RemoteServerShown{r.text("model"), r.text("host")}; });
        if (read) s.remote_server = std::move(read).value();
        else error = read.error();
      }
    } else error = "is not a field of the state";
    if (error) return make_error("state: `" + key + "` " + *error);
  }
  return s;
}

// Picks the action by its exact type name and checks the payload before building it. Types without
// data, such as DB_READY or TOGGLE_SIDEBAR, ignore the payload.
Result<Action> action_from_json(const std::string& type, const json& payload) {
  // For payloads with named keys. The type serves as the Reader's `where`, so a bad key reads "The
  // action FINALISE_STREAM: `id` must be a text".
  auto object = [&](auto read) -> Result<Action> {
    Reader r(payload, type);
    std::optional<Action> action;
    if (!r.error()) action = read(r);
    if (r.error()) return make_error("The action " + *r.error());
    // `action` holds a value here: it stays empty only if the Reader failed at construction, and
    // that case has returned above.
    return std::move(*action);
  };
  auto flag = [&](auto make) -> Result<Action> {
    if (!payload.is_boolean()) return payload_error(type, "true or false");
    return Action{make(payload.get<bool>())};
  };
  auto id = [&](auto make) -> Result<Action> {
    if (!payload.is_string()) return payload_error(type, "an id");
    return Action{make(payload.get<std::string>())};
  };
  auto list = [&](auto read_item, auto make) -> Result<Action> {
    using Item = typename result_value<decltype(read_item(payload))>::type;
    auto read = read_list<Item>(payload, read_item);
    if (!read) return payload_error(type, "a list: " + read.error());
    return Action{make(std::move(read).value())};
  };

  if (type == "DB_READY") return Action{action::DbReady{}};
  if (type == "SET_CONVERSATIONS")
    return list(read_conversation, [](auto l) { return action::SetConversations{std::move(l)}; });
  if (type == "SET_MESSAGES")
    return list(read_message, [](std::vector<StateMessage> l) {
      // Copying into Message keeps the base part alone, so a `streaming` flag in the payload is
      // still checked for its type but is not passed on.
      return action::SetMessages{std::vector<Message>(l.begin(), l.end())};
    });
  if (type == "SET_MODELS") return list(read_model, [](auto l) { return action::SetModels{std::move(l)}; });
  if (type == "SET_ACTIVE_CONVERSATION") {
    // Null selects no conversation. SET_ACTIVE_MODEL has no such case and refuses null.
    if (payload.is_null()) return Action{action::SetActiveConversation{}};
    return id([](std::string s) { return action::SetActiveConversation{std::move(s)}; });
  }
  if (type == "SET_ACTIVE_MODEL") return id([](std::string s) { return action::SetActiveModel{std::move(s)}; });
  if (type == "SET_GENERATING") return flag([](bool b) { return action::SetGenerating{b}; });
  if (type == "APPEND_STREAM") {
    if (!payload.is_string()) return payload_error(type, "a text");
    return Action{action::AppendStream{payload.get<std::string>()}};
  }
  if (type == "CLEAR_STREAM") return Action{action::ClearStream{}};
  if (type == "ADD_MESSAGE") {
    auto m = read_message(payload);
    if (!m) return payload_error(type, "a message: " + m.error());
    return Action{action::AddMessage{std::move(m).value()}};
  }
  if (type == "UPDATE_STREAM_MESSAGE")
    return object([](Reader& r) -> Action {
      // `tail` may be left out, which means false; if it is present, it must be a boolean.
      return action::UpdateStreamMessage{r.text("id"), r.text("content"), r.has("tail") && r.boolean("tail")};
    });
  if (type == "FINALISE_STREAM")
    return object([](Reader& r) -> Action { return action::FinaliseStream{r.text("id"), r.text("content")}; });
  if (type == "SET_VIEW") {
    auto v = read_view(payload);
    if (!v) return payload_error(type, "the payload \"chat\", \"models\" or \"settings\"");
    return Action{action::SetView{*v}};
  }
  if (type == "TOGGLE_SIDEBAR") return Action{action::ToggleSidebar{}};
  if (type == "UPDATE_MODEL_PROGRESS")
    return object([](Reader& r) -> Action { return action::UpdateModelProgress{r.text("id"), r.integer("progress")}; });
  if (type == "UPDATE_MODEL_DOWNLOADED")
    return object([](Reader& r) -> Action { return action::UpdateModelDownloaded{r.text("id"), r.text("path")}; });
  if (type == "DELETE_MODEL") return id([](std::string s) { return action::DeleteModel{std::move(s)}; });
  if (type == "LIST_MODEL") {
    auto m = read_model(payload);
    if (!m) return payload_error(type, "a model: " + m.error());
    return Action{action::ListModel{std::move(m).value()}};
  }
  if (type == "UNLIST_MODEL") return id([](std::string s) { return action::UnlistModel{std::move(s)}; });
  if (type == "DELETE_CONVERSATION") return id([](std::string s) { return action::DeleteConversation{std::move(s)}; });
  if (type == "UPDATE_CONVERSATION_TITLE")
    return object(
        [](Reader& r) -> Action { return action::UpdateConversationTitle{r.text("id"), r.text("title")}; });
  if (type == "TOGGLE_WEB_SEARCH") return Action{action::ToggleWebSearch{}};
  if (type == "SET_SEARCHING") return flag([](bool b) { return action::SetSearching{b}; });
  if (type == "ADD_DOCUMENT") {
    auto d = read_document(payload);
    if (!d) return payload_error(type, "a document: " + d.error());
    return Action{action::AddDocument{std::move(d).value()}};
  }
  if (type == "UPDATE_DOCUMENT_STATUS")
    return object([](Reader& r) -> Action {
      // The status is read before the other keys, so its error is the one reported if several are
      // bad. `chunkCount` may be absent or null, and the action then carries no count.
      auto status = read_status(r.text("status"));
      if (!status) r.fail("`status` is not a document status");
      return action::UpdateDocumentStatus{r.text("id"), status.value_or(DocumentStatus::error),
                                          r.text("statusMessage"), r.optional_integer("chunkCount")};
    });
  if (type == "REMOVE_DOCUMENT") return id([](std::string s) { return action::RemoveDocument{std::move(s)}; });
  if (type == "CLEAR_ALL_DOCUMENTS") return Action{action::ClearAllDocuments{}};
  if (type == "SET_PROCESSING_FILE") return flag([](bool b) { return action::SetProcessingFile{b}; });
  if (type == "SET_UPLOADED_DOCUMENTS")
    return list(read_document, [](auto l) { return action::SetUploadedDocuments{std::move(l)}; });
  if (type == "SET_REMOTE_SERVER") {
    // Null builds the action without a server, matching the null that field_value writes for an
    // unset `remoteServer`.
    if (payload.is_null()) return Action{action::SetRemoteServer{}};
    return object([](Reader& r) -> Action {
      return action::SetRemoteServer{RemoteServerShown{r.text("model"), r.text("host")}};
    });
  }
  if (type == "SET_DATABASE_PROBLEM") {
    // Null is a valid payload here and yields the same action that start_up dispatches once the
    // database has opened.
    auto read = read_database_problem(payload);
    if (!read) return payload_error(type, "null or {reason, path}: " + read.error());
    return Action{action::SetDatabaseProblem{std::move(read).value()}};
  }
  return make_error("Unknown action type: " + type);
}

}  // namespace zentaro
