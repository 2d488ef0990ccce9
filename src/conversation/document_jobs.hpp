#pragma once
// The processing jobs of uploaded files that are still running: how many
// there are (the state's isProcessingFile and the embedding model's release
// follow the count, not the first job to end), which conversation each
// writes to, and which were stopped because their document, or its
// conversation, went away. Core loop only.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

namespace zentaro {

// The files accepted by one upload call share their conversation: the one
// active at acceptance, or else one conversation made by the first of them
// that needs it.
struct DocumentBatch {
  std::optional<std::string> conversation_id;  // set at acceptance, or once made
  std::string new_title;                       // for the conversation made for the batch
  bool creating = false;
  std::optional<std::string> creation_error;
  asio::steady_timer created;  // cancelled when the making has ended

  explicit DocumentBatch(const asio::any_io_executor& loop) : created(loop, asio::steady_timer::time_point::max()) {}
};

struct DocumentJob {
  std::string document_id;
  std::string file_name;
  std::string upload_path;
  std::shared_ptr<DocumentBatch> batch;
  bool stopped = false;
  bool stored_any = false;
  bool bytes_in = false;  // the upload has ended, one way or another
};

class DocumentJobs {
 public:
  using JobPtr = std::shared_ptr<DocumentJob>;

  void add(JobPtr job) { jobs_.push_back(std::move(job)); }
  // The job has ended; true when it was the last one running.
  bool end(const DocumentJob& job) {
    std::erase_if(jobs_, [&](const JobPtr& j) { return j.get() == &job; });
    return jobs_.empty();
  }
  std::size_t running() const { return jobs_.size(); }

  // Marks the jobs of these documents, or of this conversation, stopped and
  // returns them.
  std::vector<JobPtr> stop_documents(const std::vector<std::string>& document_ids) {
    return stop_if([&](const DocumentJob& j) {
      return std::find(document_ids.begin(), document_ids.end(), j.document_id) != document_ids.end();
    });
  }
  std::vector<JobPtr> stop_conversation(const std::string& conversation_id) {
    return stop_if([&](const DocumentJob& j) { return j.batch->conversation_id == conversation_id; });
  }

 private:
  template <class Pred>
  std::vector<JobPtr> stop_if(Pred pred) {
    std::vector<JobPtr> stopped;
    for (const auto& j : jobs_)
      if (!j->stopped && pred(*j)) {
        j->stopped = true;
        stopped.push_back(j);
      }
    return stopped;
  }

  std::vector<JobPtr> jobs_;
};

}  // namespace zentaro
