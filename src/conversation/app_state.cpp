#include "conversation/app_state.hpp"

#include <algorithm>
#include <utility>

namespace zentaro {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using Kind = Change::Kind;

// Lists are matched by id. Messages are searched from the end, where the
// reply being streamed is.
template <class List>
std::optional<std::size_t> find_id(const List& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& item) { return item.id == id; });
  if (it == list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

std::optional<std::size_t> find_message(const std::vector<StateMessage>& messages, const std::string& id) {
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].id == id) return i;
  return std::nullopt;
}

class Transition {
 public:
  Transition(AppState& state, std::vector<Change>& changes) : s_(state), changes_(changes) {}

  void operator()(action::DbReady) { set(Field::db_ready, s_.db_ready, true); }
  void operator()(action::SetConversations& a) { replace(Field::conversations, s_.conversations, a.conversations); }
  void operator()(action::SetMessages& a) {
    std::vector<StateMessage> messages;
    messages.reserve(a.messages.size());
    for (auto& m : a.messages) messages.push_back(StateMessage{std::move(m), false});
    replace(Field::messages, s_.messages, messages);
  }
  void operator()(action::SetModels& a) { replace(Field::models, s_.models, a.models); }
  void operator()(action::SetActiveConversation& a) {
    set(Field::active_conversation_id, s_.active_conversation_id, std::move(a.id));
  }
  void operator()(action::SetActiveModel& a) {
    set(Field::active_model_id, s_.active_model_id, std::optional<std::string>(std::move(a.id)));
  }
  void operator()(action::SetGenerating a) { set(Field::is_generating, s_.is_generating, a.generating); }
  void operator()(action::AppendStream& a) {
    if (a.text.empty()) return;
    s_.streaming_content += a.text;
    record({.kind = Kind::append_text, .field = Field::streaming_content, .text = std::move(a.text)});
  }
  void operator()(action::ClearStream) { set(Field::streaming_content, s_.streaming_content, std::string()); }
  void operator()(action::AddMessage& a) { push(Field::messages, s_.messages, std::move(a.message)); }
  void operator()(action::UpdateStreamMessage& a) {
    auto i = find_message(s_.messages, a.id);
    if (!i) return;
    if (a.tail) {
      grow_content(*i, std::move(a.content));
    } else {
      set_content(*i, std::move(a.content));
    }
  }
  void operator()(action::FinaliseStream& a) {
    if (auto i = find_message(s_.messages, a.id)) {
      set_content(*i, std::move(a.content));
      if (s_.messages[*i].streaming) {
        s_.messages[*i].streaming = false;
        record({.kind = Kind::clear_member, .field = Field::messages, .index = *i, .member = Member::streaming});
      }
    }
    set(Field::streaming_content, s_.streaming_content, std::string());
  }
  void operator()(action::SetView a) { set(Field::view, s_.view, a.view); }
  void operator()(action::ToggleSidebar) { set(Field::sidebar_open, s_.sidebar_open, !s_.sidebar_open); }
  void operator()(action::UpdateModelProgress& a) {
    edit(Field::models, s_.models, a.id, [&](ModelRecord& m) { m.download_progress = a.progress; });
  }
  void operator()(action::UpdateModelDownloaded& a) {
    edit(Field::models, s_.models, a.id, [&](ModelRecord& m) {
      m.downloaded = 1;
      m.local_path = std::move(a.path);
      m.download_progress = 100;
    });
  }
  void operator()(action::DeleteModel& a) {
    edit(Field::models, s_.models, a.id, [](ModelRecord& m) {
      m.downloaded = 0;
      m.local_path.reset();
      m.download_progress = 0;
    });
  }
  void operator()(action::ListModel& a) {
    auto i = find_id(s_.models, a.model.id);
    if (!i) {
      push(Field::models, s_.models, std::move(a.model));
      return;
    }
    if (s_.models[*i] == a.model) return;
    s_.models[*i] = std::move(a.model);
    record({.kind = Kind::set_item, .field = Field::models, .index = *i});
  }
  void operator()(action::UnlistModel& a) {
    auto i = find_id(s_.models, a.id);
    if (!i) return;
    s_.models.erase(s_.models.begin() + static_cast<std::ptrdiff_t>(*i));
    record({.kind = Kind::remove_item, .field = Field::models, .index = *i});
  }
  void operator()(action::DeleteConversation& a) {
    auto i = find_id(s_.conversations, a.id);
    if (!i) return;
    s_.conversations.erase(s_.conversations.begin() + static_cast<std::ptrdiff_t>(*i));
    record({.kind = Kind::remove_item, .field = Field::conversations, .index = *i});
    if (s_.active_conversation_id != a.id) return;
    set(Field::active_conversation_id, s_.active_conversation_id, std::optional<std::string>());
    if (!s_.messages.empty()) replace(Field::messages, s_.messages, std::vector<StateMessage>());
    if (!s_.uploaded_documents.empty())
      replace(Field::uploaded_documents, s_.uploaded_documents, std::vector<UploadedDocument>());
  }
  void operator()(action::UpdateConversationTitle& a) {
    edit(Field::conversations, s_.conversations, a.id, [&](Conversation& c) { c.title = std::move(a.title); });
  }
  void operator()(action::ToggleWebSearch) {
    set(Field::web_search_enabled, s_.web_search_enabled, !s_.web_search_enabled);
  }
  void operator()(action::SetSearching a) { set(Field::is_searching, s_.is_searching, a.searching); }
  void operator()(action::AddDocument& a) {
    push(Field::uploaded_documents, s_.uploaded_documents, std::move(a.document));
  }
  void operator()(action::UpdateDocumentStatus& a) {
    edit(Field::uploaded_documents, s_.uploaded_documents, a.id, [&](UploadedDocument& d) {
      d.status = a.status;
      d.status_message = std::move(a.status_message);
      if (a.chunk_count) d.chunk_count = *a.chunk_count;
    });
  }
  void operator()(action::RemoveDocument& a) {
    auto i = find_id(s_.uploaded_documents, a.id);
    if (!i) return;
    s_.uploaded_documents.erase(s_.uploaded_documents.begin() + static_cast<std::ptrdiff_t>(*i));
    record({.kind = Kind::remove_item, .field = Field::uploaded_documents, .index = *i});
  }
  void operator()(action::ClearAllDocuments) {
    if (!s_.uploaded_documents.empty())
      replace(Field::uploaded_documents, s_.uploaded_documents, std::vector<UploadedDocument>());
  }
  void operator()(action::SetProcessingFile a) { set(Field::is_processing_file, s_.is_processing_file, a.processing); }
  void operator()(action::SetDatabaseProblem& a) {
    set(Field::database_problem, s_.database_problem, std::move(a.problem));
  }
  void operator()(action::SetRemoteServer& a) { set(Field::remote_server, s_.remote_server, std::move(a.server)); }
  void operator()(action::SetUploadedDocuments& a) {
    replace(Field::uploaded_documents, s_.uploaded_documents, a.documents);
  }

 private:
  void record(Change change) { changes_.push_back(std::move(change)); }

  template <class T, class V>
  void set(Field field, T& slot, V&& value) {
    if (slot == value) return;
    slot = std::forward<V>(value);
    record({.kind = Kind::set_field, .field = field});
  }

  // A list given anew is always sent whole.
  template <class List>
  void replace(Field field, List& slot, List& value) {
    slot = std::move(value);
    record({.kind = Kind::set_field, .field = field});
  }
  template <class List>
  void replace(Field field, List& slot, List&& value) {
    replace(field, slot, value);
  }

  template <class List, class Item>
  void push(Field field, List& list, Item&& item) {
    list.push_back(std::forward<Item>(item));
    record({.kind = Kind::push_item, .field = field, .index = list.size() - 1});
  }

  template <class List, class Edit>
  void edit(Field field, List& list, const std::string& id, Edit change) {
    auto i = find_id(list, id);
    if (!i) return;
    auto& item = list[*i];
    auto before = item;
    change(item);
    if (item != before) record({.kind = Kind::set_item, .field = field, .index = *i});
  }

  void grow_content(std::size_t i, std::string tail) {
    if (tail.empty()) return;
    s_.messages[i].content += tail;
    record({.kind = Kind::append_member, .field = Field::messages, .index = i, .text = std::move(tail)});
  }

  // New content that extends the old travels as what it adds.
  void set_content(std::size_t i, std::string content) {
    auto& old = s_.messages[i].content;
    if (content.size() >= old.size() && std::string_view(content).starts_with(old)) {
      grow_content(i, content.substr(old.size()));
      return;
    }
    old = std::move(content);
    record({.kind = Kind::set_member, .field = Field::messages, .index = i, .member = Member::content});
  }

  AppState& s_;
  std::vector<Change>& changes_;
};

}  // namespace

void apply_action(AppState& state, Action action, std::vector<Change>& changes) {
  std::visit(Transition(state, changes), action);
}

}  // namespace zentaro
