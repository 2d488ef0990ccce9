/*
 * Runs one web or image search from the command line and prints the service's answer to stdout as
 * JSON. Each command checks its single argument first, so a usage error returns 2 before any
 * thread pool, loop or service is built. The searches are coroutines spawned on the loop's
 * executor while the calling thread blocks on their futures.
 */
#include <cstdio>
#include <iostream>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/bridge_protocol.hpp"
#include "app/settings.hpp"
#include "base/event_loop.hpp"
#include "host/online_indicator.hpp"
#include "cli_commands.hpp"
#include "cli_json.hpp"
#include "web/web_search.hpp"

namespace zentaro::cli {

namespace {

constexpr std::size_t kWorkerThreads = 8;

// One query: the single argument.
bool read_query(const Args& args, const char* usage, std::string& query) {
  if (args.size() != 1) {
    std::fputs(usage, stderr);
    return false;
  }
  query = args[0];
  return true;
}

// The service takes the pool's executor, so the pool must be declared before it and is destroyed
// after it.
struct Runtime {
  WorkerPool pool{kWorkerThreads};
  CoreLoop loop;
  WebSearchService service{web_addresses_from_environment(), WebLimits{},
                           std::make_shared<SystemOnlineIndicator>(), pool.executor()};
};

}  // namespace

int search(const Args& args) {
  std::string query;
  if (!read_query(args, "usage: zentarogpt-cli search QUERY\n", query)) return 2;
  Runtime rt;
  auto result = asio::co_spawn(rt.loop.executor(), rt.service.web_search(query), asio::use_future).get();
  std::cout << dump_json(nlohmann::json(result)) << "\n";
  return 0;
}

int images(const Args& args) {
  std::string query;
  if (!read_query(args, "usage: zentarogpt-cli images QUERY\n", query)) return 2;
  Runtime rt;
  // Both at once, as the reply pipeline starts them.
  auto bing = asio::co_spawn(rt.loop.executor(), rt.service.search_bing_images(query), asio::use_future);
  auto duck = asio::co_spawn(rt.loop.executor(), rt.service.search_duckduckgo_images(query), asio::use_future);
  // get() rethrows what a coroutine threw, so one failed search means no JSON at all, even if the
  // other succeeded.
  const nlohmann::json out{{"bing", bing.get()}, {"duckduckgo", duck.get()}};
  std::cout << dump_json(out) << "\n";
  return 0;
}

}  // namespace zentaro::cli
