#pragma once
// One reply being produced: the three pieces of its content and what the
// background work (pictures, diagram, stored copies) needs to find it by id.
// Shared by the send-message flow and its web enrichment; core loop only.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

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
  bool stored = false;    // the stored copy exists or is on its way

  // Every write of the content composes the three current pieces.
  std::string content() const { return sources_block + reply_text + diagram_block; }

  // Writes of the stored copy, applied one after another in issue order.
  std::deque<std::function<asio::awaitable<void>()>> writes;
  bool writing = false;
};

// Queues a write of the reply's stored copy behind the earlier ones.
void queue_write(std::shared_ptr<ReplyRun> run, asio::any_io_executor loop,
                 std::function<asio::awaitable<void>()> write);

// The content shown and, once stored, kept: after pictures or a diagram.
void show_and_store(FlowServices& s, const std::shared_ptr<ReplyRun>& run, asio::any_io_executor loop);

// The sources block for these results (empty when there are none).
std::string sources_block(const std::vector<WebSource>& sources, const std::vector<WebImage>& images);

// Consults the web for the question: sets the web context and the sources
// block, and leaves the picture search running in the background.
asio::awaitable<void> enrich_with_web(FlowServices s, std::shared_ptr<ReplyRun> run, std::string question,
                                      bool image_request, std::vector<Message> earlier);

}  // namespace zentaro
