/*
 * Connects the page's conversation, model, document, search and dialog commands to the flows
 * behind them. Each handler takes arguments already decoded against the command table, hands them
 * to a flow or service, and turns the outcome into the JSON reply that the table declares: null, a
 * text, or a list built by a helper here. A failure goes back with its error text unchanged. The
 * handlers are coroutines on the core loop, so anything slow has to be awaited rather than waited
 * for.
 */
#include "app/commands/commands.hpp"
#include "conversation/conversation_transfer.hpp"
#include "conversation/flows.hpp"

namespace zentaro {

namespace {

// For operations that succeed without a value: success becomes JSON null, which is the "null"
// reply type in the command table.
Result<json> reply(const Result<void>& result) {
  if (!result) return make_error(result.error());
  return json(nullptr);
}

// [{name, size}], size in bytes.
Result<std::vector<OfferedFile>> offered_files(const json& list) {
  // decode_args has checked only that `files` is an array, so the items are checked here. An empty
  // array passes and gives an empty vector.
  std::vector<OfferedFile> files;
  for (const auto& item : list) {
    // Each good item adds one entry, so files.size() is also the zero-based index of the item at
    // hand: after two good items, a bad third is reported as "item 2".
    const std::string where = "invalid args `files` for command `handleFileUpload`: item " +
                              std::to_string(files.size());
    // The order matters: contains("name") must hold before item["name"], because operator[] on a
    // const json must not be given a missing key.
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
      return make_error(where + " needs a text `name`");
    // Stricter than as_uint in the command table: 1024 passes, but -1 and 1024.0 are both refused,
    // as neither is stored as an unsigned integer.
    if (!item.contains("size") || !item["size"].is_number_unsigned())
      return make_error(where + " needs a whole, non-negative `size`");
    files.push_back({item["name"].get<std::string>(), item["size"].get<std::uint64_t>()});
  }
  return files;
}

json tickets_json(const std::vector<UploadTicket>& tickets) {
  // Starts as an array, not a default json, so that no tickets gives [] rather than null.
  json out = json::array();
  for (const auto& t : tickets) {
    // Only an accepted file has an id and an upload path to report; a refused one carries the flag
    // alone.
    if (t.accepted) {
      out.push_back({{"accepted", true}, {"id", t.document_id}, {"upload", t.upload_path}});
    } else {
      out.push_back({{"accepted", false}});
    }
  }
  return out;
}

// Keeps the order of the hits as the search gave them, and passes each snippet on as it is, with
// whatever marks it holds.
json hits_json(const std::vector<MessageHit>& hits) {
  json out = json::array();
  for (const auto& h : hits) {
    out.push_back({{"conversationId", h.conversation_id},
                   {"messageId", h.message_id},
                   {"title", h.title},
                   {"role", h.role},
                   {"createdAt", h.created_at},
                   {"snippet", h.snippet}});
  }
  return out;
}

}  // namespace

// Each handler captures its own copy of `s`, but `dialogs` only by reference, so the PageDialogs
// must outlive the handlers. A coroutine lambda reads its captures through the closure, and `args`
// is a reference too, so both must stay alive until the coroutine has finished, not just until it
// first suspends.
void register_conversation_commands(Dispatcher& dispatcher, FlowServices s, PageDialogs& dialogs) {
  dispatcher.on_core("sendMessage", [s](const Args& args) -> asio::awaitable<Result<json>> {
    auto done = co_await send_message(s, args.text("text"));
    co_return reply(done);
  });
  dispatcher.on_core("startWithNewDatabase", [s](const Args&) -> asio::awaitable<Result<json>> {
    auto done = co_await start_with_new_database(s);
    co_return reply(done);
  });
  dispatcher.on_core("stopGeneration", [s](const Args&) -> asio::awaitable<Result<json>> {
    // Nothing to await and no result to check; the co_return below still makes this a coroutine,
    // the form its declared return type needs.
    stop_generation(s);
    co_return json(nullptr);
  });
  dispatcher.on_core("startNewChat", [s](const Args&) -> asio::awaitable<Result<json>> {
    start_new_chat(s);
    co_return json(nullptr);
  });
  dispatcher.on_core("loadConversation", [s](const Args& args) -> asio::awaitable<Result<json>> {
    auto done = co_await load_conversation(s, args.text("id"));
    co_return reply(done);
  });
  dispatcher.on_core("removeConversation", [s](const Args& args) -> asio::awaitable<Result<json>> {
    auto done = co_await remove_conversation(s, args.text("id"));
    co_return reply(done);
  });
  dispatcher.on_core("selectModel", [s](const Args& args) -> asio::awaitable<Result<json>> {
    // select_model gives its result directly, without an await, but it can still fail, so it goes
    // through reply().
    co_return reply(select_model(s, args.text("id")));
  });
  dispatcher.on_core("downloadModel", [s](const Args& args) -> asio::awaitable<Result<json>> {
    auto done = co_await download_model(s, args.text("id"));
    co_return reply(done);
  });
  dispatcher.on_core("removeModel", [s](const Args& args) -> asio::awaitable<Result<json>> {
    auto done = co_await remove_model(s, args.text("id"));
    co_return reply(done);
  });
  dispatcher.on_core("importModel", [s](const Args& args) -> asio::awaitable<Result<json>> {
    auto importing = import_model(s, args.text("path"));
    // An asio awaitable is move-only and is consumed by the await, so a named one has to be moved
    // into co_await. The same holds for the other named awaitables below.
    auto id = co_await std::move(importing);
    if (!id) co_return make_error(id.error());
    co_return json(std::move(id).value());
  });
  dispatcher.on_core("toggleWebSearch", [s](const Args&) -> asio::awaitable<Result<json>> {
    toggle_web_search(s);
    co_return json(nullptr);
  });
  dispatcher.on_core("handleFileUpload", [s](const Args& args) -> asio::awaitable<Result<json>> {
    // value() returns null for an absent key. The dereference relies on `files` being a required
    // Array in the command table; making it optional there would need a check here.
    auto files = offered_files(*args.value("files"));
    // One malformed item refuses the whole call before the upload flow sees any file. A file the
    // flow turns down is different: the call succeeds and its ticket says accepted: false.
    if (!files) co_return make_error(files.error());
    auto accepting = handle_file_upload(s, std::move(files).value());
    auto tickets = co_await std::move(accepting);
    co_return tickets_json(tickets);
  });
  dispatcher.on_core("removeDocument", [s](const Args& args) -> asio::awaitable<Result<json>> {
    auto done = co_await remove_document(s, args.text("id"));
    co_return reply(done);
  });
  dispatcher.on_core("clearAllDocuments", [s](const Args&) -> asio::awaitable<Result<json>> {
    co_await clear_all_documents(s);
    co_return json(nullptr);
  });
  dispatcher.on_core("regenerateReply", [s](const Args&) -> asio::awaitable<Result<json>> {
    auto regenerating = regenerate_reply(s);
    auto done = co_await std::move(regenerating);
    co_return reply(done);
  });
  dispatcher.on_core("editLastQuestion", [s](const Args& args) -> asio::awaitable<Result<json>> {
    auto editing = edit_last_question(s, args.text("text"));
    auto done = co_await std::move(editing);
    co_return reply(done);
  });
  dispatcher.on_core("exportConversation", [s](const Args& args) -> asio::awaitable<Result<json>> {
    // The table's "markdown" | "json" narrows only the TypeScript type; decode_args checks just
    // that `format` is a string, so other words reach export_conversation as well.
    auto exporting = export_conversation(s, args.text("id"), args.text("format"));
    auto text = co_await std::move(exporting);
    if (!text) co_return make_error(text.error());
    co_return json(std::move(text).value());
  });
  dispatcher.on_core("importConversation", [s](const Args& args) -> asio::awaitable<Result<json>> {
    // "json" is the argument's key: its value is the file's text, passed on unparsed.
    auto importing = import_conversation(s, args.text("json"));
    auto id = co_await std::move(importing);
    if (!id) co_return make_error(id.error());
    co_return json(std::move(id).value());
  });
  dispatcher.on_core("searchConversations", [s](const Args& args) -> asio::awaitable<Result<json>> {
    auto searching = s.records.search_messages(args.text("query"));
    auto hits = co_await std::move(searching);
    // Finding nothing is not an error: an empty result goes on to hits_json and becomes [].
    if (!hits) co_return make_error(hits.error());
    co_return hits_json(hits.value());
  });
  dispatcher.on_core("answerDialog", [&dialogs](const Args& args) -> asio::awaitable<Result<json>> {
    // `id` is a required UInt and `ok` a required Bool, so the dereference and flag() both find a
    // value. An id of 0 is still a value, not an absent one.
    co_return reply(dialogs.answer(*args.uint("id"), args.flag("ok")));
  });
}

}  // namespace zentaro
