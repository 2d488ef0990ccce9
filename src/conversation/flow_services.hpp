#pragma once
// What the conversation flows use, handed to each as one struct of
// references. The application provides the host's side (model files, the
// server, the page's dialogs); tests provide their own.

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/listeners.hpp"
#include "base/online.hpp"
#include "base/result.hpp"
#include "conversation/document_jobs.hpp"
#include "conversation/state_store.hpp"
#include "data/record_store.hpp"
#include "base/cancel.hpp"
#include "base/timer.hpp"
#include "engine/inference_engine.hpp"
#include "host/model_files.hpp"
#include "host/upload_inbox.hpp"
#include "embeddings/embedding_service.hpp"
#include "web/web_search.hpp"

namespace zentaro {

class InferenceChoice;

enum class DialogKind { alert, confirm };

// A modal box the user answers: an alert (answered true) or a question
// answered OK (true) or Cancel (false). Only the asking flow waits.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual asio::awaitable<bool> ask(DialogKind kind, std::string text) = 0;
};

// The cancel handle of the reply that most recently reached the engine, for
// stopGeneration; none when no reply runs.
struct ReplyCancel {
  CancelHandle current;
};

struct FlowServices {
  StateStore& state;
  RecordStore& records;
  ModelFiles& model_files;
  Dialogs& dialogs;
  const OnlineIndicator& online;
  EmbeddingService& embeddings;
  InferenceEngine& engine;
  InferenceChoice& inference;  // which server answers
  const WebSearchService& web;
  Timer& timer;
  ReplyCancel& reply_cancel;
  UploadInbox& uploads;
  DocumentJobs& document_jobs;
  asio::thread_pool::executor_type pool;  // for blocking work
  WallClock now;            // ms since the Unix epoch
  std::string date_locale;  // as the environment names it; empty: en_US
};

}  // namespace zentaro
