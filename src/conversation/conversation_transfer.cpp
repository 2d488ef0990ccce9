#include "conversation/conversation_transfer.hpp"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "conversation/flows.hpp"
#include "conversation/prompt.hpp"
#include "conversation/reply_content.hpp"
#include "conversation/request_kinds.hpp"

namespace zentaro {

namespace {

using json = nlohmann::json;

// The fence around a text: longer than any run of backticks inside it.
std::string fence_for(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::string link_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      out += ' ';
      continue;
    }
    if (c == '[' || c == ']' || c == '\\' || c == '*' || c == '_' || c == '`' || c == '<' || c == '>') out += '\\';
    out += c;
  }
  return out;
}

std::string link_target(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == ' ') out += "%20";
    else if (c == '(') out += "%28";
    else if (c == ')') out += "%29";
    else if (c == '<') out += "%3C";
    else if (c == '>') out += "%3E";
    else if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The sources of a reply's sources block, as (title, address) pairs.
std::vector<std::pair<std::string, std::string>> block_sources(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto end = sources_block_end(content);
  if (!end) return out;
  const std::size_t value_end = json_value_end(content, kSourcesStart.size());
  const json parsed =
      json::parse(content.substr(kSourcesStart.size(), value_end - kSourcesStart.size()), nullptr, false);
  const json* list = &parsed;
  if (parsed.is_object()) {
    auto it = parsed.find("sources");
    if (it == parsed.end()) return out;
    list = &*it;
  }
  if (!list->is_array()) return out;
  for (const auto& source : *list) {
    if (!source.is_object()) continue;
    const std::string url = source.value("url", json("")).is_string() ? source.value("url", "") : "";
    const std::string title = source.value("title", json("")).is_string() ? source.value("title", "") : "";
    if (!url.empty()) out.emplace_back(title.empty() ? url : title, url);
  }
  return out;
}

// The diagram text of a reply's diagram block, or empty.
std::string block_diagram(std::string_view content) {
  std::string_view rest = without_sources_block(content);
  const auto start = rest.find(kDiagramStartMarker);
  if (start == std::string_view::npos) return {};
  rest.remove_prefix(start + kDiagramStartMarker.size());
  const auto end = rest.find(kDiagramEndMarker);
  if (end == std::string_view::npos) return {};
  std::string_view diagram = rest.substr(0, end);
  while (!diagram.empty() && (diagram.front() == '\n' || diagram.front() == '\r')) diagram.remove_prefix(1);
  while (!diagram.empty() && (diagram.back() == '\n' || diagram.back() == '\r')) diagram.remove_suffix(1);
  return std::string(diagram);
}

std::string date_and_time(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  localtime_r(&seconds, &t);
  char text[32];
  std::strftime(text, sizeof text, "%H:%M", &t);
  return text;
}

std::string where(std::size_t index, std::string_view member) {
  return "messages[" + std::to_string(index) + "]." + std::string(member);
}

Result<ConversationExport> damaged(const std::string& what) {
  return make_error(std::string(kImportDamagedText) + what);
}

}  // namespace

std::string conversation_markdown(const ConversationExport& e, std::string_view date_locale) {
  std::string md = "# " + message_visible_text("user", e.conversation.title) + "\n\n";
  md += "*" + short_date(e.conversation.created_at, date_locale) + " " + date_and_time(e.conversation.created_at) +
        " \xC2\xB7 " + e.conversation.model + "*\n\n";
  if (!e.documents.empty()) {
    md += "Documents:";
    for (const auto& d : e.documents) md += "\n- " + link_text(d);
    md += "\n\n";
  }
  for (const auto& m : e.messages) {
    const bool reply = m.role == "assistant";
    md += reply ? "## ZentaroGPT\n\n" : "## You\n\n";
    std::string text = message_visible_text(m.role, m.content);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    md += text + "\n\n";
    if (!reply) continue;
    const auto sources = block_sources(m.content);
    if (!sources.empty()) {
      md += "Sources:\n";
      for (const auto& [title, url] : sources) md += "- [" + link_text(title) + "](" + link_target(url) + ")\n";
      md += "\n";
    }
    const std::string diagram = block_diagram(m.content);
    if (!diagram.empty()) {
      const std::string fence = fence_for(diagram);
      md += fence + "json\n" + diagram + "\n" + fence + "\n\n";
    }
  }
  while (md.ends_with("\n\n")) md.pop_back();
  return md;
}

std::string conversation_json(const ConversationExport& e) {
  json messages = json::array();
  for (const auto& m : e.messages)
    messages.push_back({{"role", m.role}, {"content", m.content}, {"createdAt", m.created_at}});
  json out = {{"format", std::string(kConversationFormat)},
              {"version", kConversationVersion},
              {"title", e.conversation.title},
              {"model", e.conversation.model},
              {"createdAt", e.conversation.created_at},
              {"documents", e.documents},
              {"messages", std::move(messages)}};
  // Text that is not valid UTF-8 (it never should be) is written with U+FFFD.
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<ConversationExport> read_conversation_json(std::string_view text) {
  if (text.size() > kMaxImportBytes) return make_error(std::string(kImportTooLargeText));
  const json file = json::parse(text, nullptr, false);
  if (file.is_discarded() || !file.is_object() || !file.contains("format") || file["format"] != std::string(kConversationFormat))
    return make_error(std::string(kImportNotConversationText));
  const json& version = file.contains("version") ? file["version"] : json();
  if (!version.is_number_integer() && !version.is_number_unsigned()) return damaged("`version` should be a whole number.");
  if (version.get<std::int64_t>() > kConversationVersion) return make_error(std::string(kImportNewerText));
  if (version.get<std::int64_t>() < 1) return damaged("`version` should be 1.");

  ConversationExport e;
  auto text_member = [&](const json& object, std::string_view key, const std::string& name,
                         std::string& out) -> Result<void> {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return make_error("`" + name + "` should be text.");
    out = it->get<std::string>();
    return {};
  };
  auto time_member = [&](const json& object, std::string_view key, const std::string& name,
                         std::int64_t& out) -> Result<void> {
    auto it = object.find(std::string(key));
    if (it == object.end()) return {};  // optional
    if (!it->is_number_integer() && !it->is_number_unsigned())
      return make_error("`" + name + "` should be a whole number.");
    out = it->get<std::int64_t>();
    return {};
  };
  if (auto r = text_member(file, "title", "title", e.conversation.title); !r) return damaged(r.error());
  if (file.contains("model")) {
    if (auto r = text_member(file, "model", "model", e.conversation.model); !r) return damaged(r.error());
  }
  if (auto r = time_member(file, "createdAt", "createdAt", e.conversation.created_at); !r) return damaged(r.error());
  if (file.contains("documents")) {
    const json& documents = file["documents"];
    if (!documents.is_array()) return damaged("`documents` should be a list of names.");
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (!documents[i].is_string()) return damaged("`documents[" + std::to_string(i) + "]` should be text.");
      e.documents.push_back(documents[i].get<std::string>());
    }
  }
  if (!file.contains("messages") || !file["messages"].is_array()) return damaged("`messages` should be a list.");
  const json& messages = file["messages"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (!m.is_object()) return damaged("`messages[" + std::to_string(i) + "]` should be an object.");
    Message message;
    if (auto r = text_member(m, "role", where(i, "role"), message.role); !r) return damaged(r.error());
    if (message.role != "user" && message.role != "assistant")
      return damaged("`" + where(i, "role") + "` should be \"user\" or \"assistant\".");
    if (auto r = text_member(m, "content", where(i, "content"), message.content); !r) return damaged(r.error());
    if (auto r = time_member(m, "createdAt", where(i, "createdAt"), message.created_at); !r)
      return damaged(r.error());
    e.messages.push_back(std::move(message));
  }
  return e;
}

asio::awaitable<Result<std::string>> export_conversation(FlowServices s, std::string id, std::string format) {
  if (format != "markdown" && format != "json") co_return make_error(std::string(kUnknownFormatText) + format);
  auto listing = s.records.get_conversations();
  auto conversations = co_await std::move(listing);
  if (!conversations) co_return make_error(conversations.error());
  const auto found = std::find_if(conversations->begin(), conversations->end(),
                                  [&](const Conversation& c) { return c.id == id; });
  if (found == conversations->end()) co_return make_error("Conversation not found: " + id);
  ConversationExport e{*found, {}, {}};
  const AppState& state = s.state.state();
  if (state.active_conversation_id == id) {
    e.messages.assign(state.messages.begin(), state.messages.end());
  } else {
    auto reading = s.records.get_messages(id);
    auto messages = co_await std::move(reading);
    if (!messages) co_return make_error(messages.error());
    e.messages = std::move(messages).value();
  }
  auto naming = s.records.get_document_names(id);
  auto names = co_await std::move(naming);
  if (names) e.documents = std::move(names).value();
  co_return format == "json" ? conversation_json(e) : conversation_markdown(e, s.date_locale);
}

asio::awaitable<Result<std::string>> import_conversation(FlowServices s, std::string text) {
  auto read = read_conversation_json(text);
  if (!read) co_return make_error(read.error());
  ConversationExport e = std::move(read).value();
  const std::int64_t now = s.now();
  Conversation c{random_uuid(), e.conversation.title, e.conversation.model.empty() ? std::string(kDefaultModelId) : e.conversation.model,
                 e.conversation.created_at > 0 ? e.conversation.created_at : now, now};
  // New ids; times kept where they keep the order, else made to.
  std::int64_t last = 0;
  for (auto& m : e.messages) {
    m.id = random_uuid();
    m.conversation_id = c.id;
    m.created_at = std::max(m.created_at, last + 1);
    last = m.created_at;
  }
  auto storing = s.records.insert_conversation(c, e.messages);
  auto stored = co_await std::move(storing);
  if (!stored) co_return make_error(stored.error());
  std::vector<Conversation> listed = s.state.state().conversations;
  listed.insert(listed.begin(), c);
  s.state.dispatch(action::SetConversations{std::move(listed)});
  auto loading = load_conversation(s, c.id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return make_error(loaded.error());
  co_return c.id;
}

}  // namespace zentaro
