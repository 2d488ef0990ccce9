#pragma once
// Conversations taken out and brought back: a Markdown text to read, and a
// versioned JSON file that another ZentaroGPT imports as a new conversation.
//
// The JSON file, version 1:
//   {
//     "format": "zentarogpt.conversation",
//     "version": 1,
//     "title": text, "model": text, "createdAt": ms since the Unix epoch,
//     "documents": [file name, ...]            (the documents used; never their text)
//     "messages": [{"role": "user" | "assistant", "content": text, "createdAt": ms}, ...]
//   }
// `content` is the stored content exactly: a reply keeps its sources and
// diagram blocks. A reader of version 1 ignores members it does not know.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "conversation/flow_services.hpp"
#include "data/records.hpp"

namespace zentaro {

inline constexpr std::string_view kConversationFormat = "zentarogpt.conversation";
inline constexpr std::int64_t kConversationVersion = 1;
inline constexpr std::size_t kMaxImportBytes = std::size_t{10} << 20;

inline constexpr std::string_view kImportTooLargeText = "The file is larger than 10 MB and was not imported.";
inline constexpr std::string_view kImportNotConversationText =
    "This file is not a ZentaroGPT conversation and was not imported.";
inline constexpr std::string_view kImportNewerText =
    "This conversation was exported by a newer version of ZentaroGPT and cannot be imported here.";
inline constexpr std::string_view kImportDamagedText = "The conversation file is damaged and was not imported: ";
inline constexpr std::string_view kUnknownFormatText = "Unknown export format: ";

struct ConversationExport {
  Conversation conversation;
  std::vector<Message> messages;  // oldest first
  std::vector<std::string> documents;
};

std::string conversation_markdown(const ConversationExport& exported, std::string_view date_locale);
std::string conversation_json(const ConversationExport& exported);

// What an import file holds, checked: a conversation (without ids) and its
// messages, or the text saying why it is refused.
Result<ConversationExport> read_conversation_json(std::string_view text);

// The conversation's text in the format asked for ("markdown" or "json").
// The active conversation is taken as it is shown, a reply still streaming
// as far as it has come; any other as it is stored.
asio::awaitable<Result<std::string>> export_conversation(FlowServices services, std::string id, std::string format);
// A new conversation, with new ids, from an export file; listed first and
// opened. Nothing is stored when the file is refused. Gives its id.
asio::awaitable<Result<std::string>> import_conversation(FlowServices services, std::string text);

}  // namespace zentaro
