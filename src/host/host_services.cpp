#include <asio/post.hpp>

#include "base/event_loop.hpp"
#include "host/model_files.hpp"
#include "host/server_control.hpp"
#include "host/server_supervisor.hpp"

namespace zentaro {

namespace {

// Runs a blocking host call on the pool; what it throws becomes a failure
// text like any other.
template <class F>
auto on_pool(asio::thread_pool::executor_type pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto guarded = [f = std::move(f)]() mutable -> R {
    try {
      return f();
    } catch (const std::exception& e) {
      return make_error(std::string("unexpected failure: ") + e.what());
    }
  };
  // Named locals, not temporaries of the co_await expression: GCC 12 may
  // destroy such temporaries twice.
  auto running = run_blocking(pool, std::move(guarded));
  auto result = co_await std::move(running);
  co_return result;
}

template <class T>
Result<void> done(const Result<T>& result) {
  if (!result) return make_error(result.error());
  return {};
}

}  // namespace

SupervisedServer::SupervisedServer(ServerSupervisor& supervisor, asio::thread_pool::executor_type pool,
                                   asio::any_io_executor loop)
    : supervisor_(supervisor), pool_(pool), loop_(std::move(loop)) {
  supervisor_.on_server_end([this](const ServerEnd& end) {
    asio::post(loop_, [this, end] { ends_.notify(end); });
  });
}

SupervisedServer::~SupervisedServer() { supervisor_.on_server_end(nullptr); }

asio::awaitable<Result<std::uint64_t>> SupervisedServer::start_server(std::string model_path,
                                                                      std::uint64_t context_size) {
  auto job = [this, launch = ServerLaunch{.model_path = std::move(model_path), .n_ctx = context_size}] {
    return supervisor_.launch_blocking(launch);
  };
  auto starting = on_pool(pool_, std::move(job));
  auto started = co_await std::move(starting);
  if (!started) co_return make_error(started.error());
  co_return started->server;
}

Subscription SupervisedServer::on_server_end(std::function<void(const ServerEnd&)> listener) {
  return ends_.add(std::move(listener));
}

asio::awaitable<Result<void>> SupervisedServer::stop_server() {
  auto stopping = on_pool(pool_, [this] { return supervisor_.stop_blocking(); });
  auto stopped = co_await std::move(stopping);
  co_return done(stopped);
}

asio::awaitable<Result<std::vector<LocalModel>>> StoredModelFiles::list_models() {
  auto listing = on_pool(pool_, [this] { return store_.list_blocking(); });
  auto listed = co_await std::move(listing);
  co_return listed;
}

asio::awaitable<Result<std::string>> StoredModelFiles::download_model(std::string model_id, std::string url) {
  auto job = [this, model_id = std::move(model_id), url = std::move(url)] {
    return store_.download_blocking(model_id, url);
  };
  auto downloading = on_pool(pool_, std::move(job));
  auto path = co_await std::move(downloading);
  co_return path;
}

asio::awaitable<Result<void>> StoredModelFiles::delete_model(std::string model_id) {
  auto job = [this, model_id = std::move(model_id)] { return store_.remove_blocking(model_id); };
  auto removing = on_pool(pool_, std::move(job));
  auto removed = co_await std::move(removing);
  co_return done(removed);
}

asio::awaitable<Result<ImportedModelFile>> StoredModelFiles::import_model(
    std::string path, std::function<void(const ImportedModelFile&)> on_copy) {
  auto job = [this, path = std::move(path), on_copy = std::move(on_copy)] {
    return store_.import_blocking(path, true, [this, &on_copy](const ImportedModelFile& file) {
      if (on_copy) asio::post(loop_, [on_copy, file] { on_copy(file); });
    });
  };
  auto importing = on_pool(pool_, std::move(job));
  auto imported = co_await std::move(importing);
  co_return imported;
}

Subscription StoredModelFiles::on_download_progress(std::function<void(const DownloadProgress&)> listener) {
  return progress_.add(std::move(listener));
}

void StoredModelFiles::report(const DownloadProgress& progress) {
  asio::post(loop_, [this, progress] { progress_.notify(progress); });
}

}  // namespace zentaro
