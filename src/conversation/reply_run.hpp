#pragma once
// One reply being produced: the three pieces of its content and what the
// background work (pictures, diagram, stored copies) needs to find it by id.
// Shared by the send-message flow and its web enrichment; core loop only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "conversation/flow_services.hpp"
#include "conversation/reply_content.hpp"

namespace zentaro {

struct ReplyRun {
  std::string id;
  std::string conversation_id;
  std::string model_id;

  std::string sources_block;  // piece 1
  std::string reply_text;     // piece 2: as streamed (neutralised), or the stop or error text
  std::string diagram_block;  // piece 3
  std::vector<WebSource> sources;
  std::size_t image_count = 0;
  std::string web_context;

  bool finished = false;  // ended through the engine's end report
  bool failed = false;    // ended by a failure or a stop before the engine ran
  bool shown = false;     // the reply's message is in the chat

  // Every write of the content composes the three current pieces.
  std::string content() const { return sources_block + reply_text + diagram_block; }

  // The stored copy, written while the reply streams: one writer at a time,
  // each write taking the content as it is then.
  bool row_exists = false;     // the message's row is in the store
  bool store_wanted = false;   // a write is due
  bool storing = false;        // the writer runs
  bool flush_planned = false;  // a write is planned for when the second is up
  std::int64_t last_store_ms = 0;
  Result<void> last_store;     // how the latest write went
  bool told_unsaved = false;   // the user heard that the reply is not kept
  std::shared_ptr<asio::steady_timer> stored;  // cancelled whenever the writer has caught up
};

// Writes the reply's current content to the store now (behind a write in
// progress).
void store_reply(FlowServices& s, const std::shared_ptr<ReplyRun>& run, asio::any_io_executor loop);

// Waits until every write asked for so far is done; how the last went.
asio::awaitable<Result<void>> reply_stored(std::shared_ptr<ReplyRun> run);

// The content shown and kept: after pictures or a diagram.
void show_and_store(FlowServices& s, const std::shared_ptr<ReplyRun>& run, asio::any_io_executor loop);

// The sources block for these results (empty when there are none).
std::string sources_block(const std::vector<WebSource>& sources, const std::vector<WebImage>& images);

// Consults the web for the question: sets the web context and the sources
// block, and leaves the picture search running in the background.
asio::awaitable<void> enrich_with_web(FlowServices s, std::shared_ptr<ReplyRun> run, std::string question,
                                      bool image_request, std::vector<Message> earlier);

}  // namespace zentaro
