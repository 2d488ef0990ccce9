#pragma once
// The bridge's command surface, declared once: every command the page may
// call, its argument keys and types, and its reply. Argument
// decoding, the dispatcher and the page's TypeScript types all come from here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zentaro {

using json = nlohmann::json;

enum class ArgType {
  String,        // required text
  Name,          // required text naming a file, a path, an address or an id: never holds a NUL
  OptionalUInt,  // non-negative integer; absent or null means not given
  OptionalJson,  // any JSON value; absent or null means not given
  OptionalString,  // text; absent or null means not given
  UInt,          // required non-negative integer
  Bool,          // required true or false
  Array,         // required JSON array
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  std::string_view ts_type = {};  // TypeScript type when narrower than the default
};

enum class CommandKind {
  Host,  // runs on the worker pool and may block
  Core,  // runs on the core loop as a coroutine and never blocks
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;
  std::string_view reply_ts;
};

struct EventSpec {
  std::string_view name;
  std::string_view payload_ts;
};

std::span<const CommandSpec> command_table();
std::span<const EventSpec> event_table();
const CommandSpec* find_command(std::string_view name);

// Arguments after decoding: every key the command declares is known to hold a
// value of its declared type, or to be absent.
class Args {
 public:
  Args() = default;
  explicit Args(json values) : values_(std::move(values)) {}

  const std::string& text(std::string_view key) const;
  std::optional<std::uint64_t> uint(std::string_view key) const;
  bool flag(std::string_view key) const;
  const json* value(std::string_view key) const;

 private:
  json values_ = json::object();
};

// Fails with a text naming the command and the offending key.
Result<Args> decode_args(const CommandSpec& decl, const json& args);

// The TypeScript declarations the page's bridge client is typed with, and
// the document types its file chooser offers.
std::string bridge_typescript();

}  // namespace zentaro
