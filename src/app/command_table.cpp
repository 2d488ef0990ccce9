#include "app/command_table.hpp"

#include "documents/document_types.hpp"

#include <cmath>
#include <limits>

namespace zentaro {

namespace {

constexpr ArgSpec kStartServerArgs[] = {
    {"modelPath", ArgType::Name},
    {"nCtx", ArgType::OptionalUInt},
    {"nThreads", ArgType::OptionalUInt},
    {"nGpuLayers", ArgType::OptionalUInt},
};
constexpr ArgSpec kDownloadArgs[] = {{"modelId", ArgType::Name}, {"url", ArgType::Name}};
constexpr ArgSpec kModelIdArgs[] = {{"modelId", ArgType::Name}};
constexpr ArgSpec kUrlArgs[] = {{"url", ArgType::Name}};
constexpr ArgSpec kDiagramArgs[] = {
    {"modelId", ArgType::Name}, {"input", ArgType::String}, {"existingDiagram", ArgType::OptionalString}};
constexpr ArgSpec kDispatchArgs[] = {{"type", ArgType::String}, {"payload", ArgType::OptionalJson}};
constexpr ArgSpec kIdArgs[] = {{"id", ArgType::Name}};
constexpr ArgSpec kTextArgs[] = {{"text", ArgType::String}};
constexpr ArgSpec kUploadArgs[] = {{"files", ArgType::Array, "{ name: string; size: number }[]"}};
constexpr ArgSpec kExportArgs[] = {{"id", ArgType::Name}, {"format", ArgType::String, "\"markdown\" | \"json\""}};
constexpr ArgSpec kImportArgs[] = {{"json", ArgType::String}};
constexpr ArgSpec kQueryArgs[] = {{"query", ArgType::String}};
constexpr ArgSpec kPathArgs[] = {{"path", ArgType::Name}};
constexpr ArgSpec kInferenceSettingsArgs[] = {{"mode", ArgType::String, "\"local\" | \"remote\""},
                                              {"url", ArgType::OptionalString},
                                              {"model", ArgType::OptionalString},
                                              {"apiKey", ArgType::OptionalString}};
constexpr ArgSpec kServerTestArgs[] = {{"url", ArgType::Name}, {"apiKey", ArgType::OptionalString}};
constexpr ArgSpec kAnswerArgs[] = {{"id", ArgType::UInt}, {"ok", ArgType::Bool}};

constexpr CommandSpec kCommands[] = {
    // Host commands: model files on disk, the inference server, outside links.
    {"start_inference_server", CommandKind::Host, kStartServerArgs, "number"},
    {"stop_inference_server", CommandKind::Host, {}, "boolean"},
    {"get_server_status", CommandKind::Host, {}, "boolean"},
    {"list_local_models", CommandKind::Host, {}, "LocalModel[]"},
    {"download_model_native", CommandKind::Host, kDownloadArgs, "string"},
    {"delete_model_native", CommandKind::Host, kModelIdArgs, "boolean"},
    {"open_url", CommandKind::Host, kUrlArgs, "null"},
    // Application state.
    {"getState", CommandKind::Core, {}, "StateSnapshot"},
    // Where the page loads the site icons of web sources from (a base address).
    {"getSiteIconsHost", CommandKind::Core, {}, "string"},
    // Whether the sources panel may load pictures from local hosts (only when the
    // search services themselves are configured on such hosts).
    {"getLocalPicturesAllowed", CommandKind::Core, {}, "boolean"},
    {"dispatch", CommandKind::Core, kDispatchArgs, "null"},
    // Conversations and models.
    {"sendMessage", CommandKind::Core, kTextArgs, "null"},
    {"stopGeneration", CommandKind::Core, {}, "null"},
    {"startNewChat", CommandKind::Core, {}, "null"},
    {"loadConversation", CommandKind::Core, kIdArgs, "null"},
    {"removeConversation", CommandKind::Core, kIdArgs, "null"},
    {"selectModel", CommandKind::Core, kIdArgs, "null"},
    {"downloadModel", CommandKind::Core, kIdArgs, "null"},
    {"removeModel", CommandKind::Core, kIdArgs, "null"},
    // A .gguf file of this machine, by its full path, placed in the models
    // folder and listed (its id); the desktop's chooser for such a file (its
    // path, or null when the user cancels; refused where the window has none).
    {"importModel", CommandKind::Core, kPathArgs, "string"},
    {"chooseModelFile", CommandKind::Core, {}, "string | null"},
    {"toggleWebSearch", CommandKind::Core, {}, "null"},
    {"handleFileUpload", CommandKind::Core, kUploadArgs, "UploadTicket[]"},
    {"removeDocument", CommandKind::Core, kIdArgs, "null"},
    {"clearAllDocuments", CommandKind::Core, {}, "null"},
    // Messages of every conversation whose visible text holds what was typed,
    // best first, at most 50; each snippet marks the matched terms between
    // U+0002 and U+0003.
    {"searchConversations", CommandKind::Core, kQueryArgs, "SearchHit[]"},
    // The last reply of the active conversation made anew; the last question
    // changed and answered anew.
    {"regenerateReply", CommandKind::Core, {}, "null"},
    {"editLastQuestion", CommandKind::Core, kTextArgs, "null"},
    // A conversation as Markdown or as the versioned JSON file; such a file
    // brought back as a new conversation (its id), listed and opened.
    {"exportConversation", CommandKind::Core, kExportArgs, "string"},
    {"importConversation", CommandKind::Core, kImportArgs, "string"},
    // The desktop's clipboard, where the view denies the page its own; fails
    // where the program has none to offer (browser mode).
    {"copyToClipboard", CommandKind::Core, kTextArgs, "null"},
    {"answerDialog", CommandKind::Core, kAnswerArgs, "null"},
    // When the store did not open: end the program, or keep the old file
    // aside (renamed) and start on a new one.
    {"quit", CommandKind::Core, {}, "null"},
    {"startWithNewDatabase", CommandKind::Core, {}, "null"},
    // The inference engine.
    {"generateDiagram", CommandKind::Core, kDiagramArgs, "string"},
    // Which server answers: this computer's, or a remote OpenAI-compatible
    // one. The API key goes in, never out: an absent apiKey keeps the stored
    // one, "" clears it. A test lists the models a server offers.
    {"getInferenceSettings", CommandKind::Core, {}, "InferenceSettings"},
    {"setInferenceSettings", CommandKind::Core, kInferenceSettingsArgs, "InferenceSettings"},
    {"testInferenceServer", CommandKind::Core, kServerTestArgs, "{ models: string[] }"},
    // Where the program keeps its data.
    {"getDataFolder", CommandKind::Core, {}, "string"},
};

constexpr EventSpec kEvents[] = {
    {"download-progress", "DownloadProgress"},
    {"state", "StatePatch"},
    {"dialog", "DialogRequest"},
};

std::string arg_error(const CommandSpec& decl, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(decl.name) + "`: " +
         std::string(reason);
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

// A JSON number that is a whole, non-negative value that fits 64 bits.
std::optional<std::uint64_t> as_uint(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && std::floor(d) == d && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }
std::span<const EventSpec> event_table() { return kEvents; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

const std::string& Args::text(std::string_view key) const {
  return values_.at(std::string(key)).get_ref<const std::string&>();
}

std::optional<std::uint64_t> Args::uint(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool Args::flag(std::string_view key) const { return values_.at(std::string(key)).get<bool>(); }

const json* Args::value(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? nullptr : &*it;
}

Result<Args> decode_args(const CommandSpec& decl, const json& args) {
  if (!args.is_null() && !args.is_object())
    return make_error("invalid args for command `" + std::string(decl.name) +
                      "`: expected an object, got " + describe(args));
  json out = json::object();
  for (const auto& a : decl.args) {
    const std::string key(a.key);
    const json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end()) v = &*it;
    }
    switch (a.type) {
      case ArgType::String:
      case ArgType::Name:
        if (!v) return make_error(arg_error(decl, a.key, "missing required key " + key));
        if (!v->is_string()) return make_error(arg_error(decl, a.key, "expected a string, got " + describe(*v)));
        // A NUL would end the text early wherever it becomes a C string: a file name,
        // a command-line argument, an address.
        if (a.type == ArgType::Name && v->get_ref<const std::string&>().find('\0') != std::string::npos)
          return make_error(arg_error(decl, a.key, "holds a NUL character"));
        out[key] = *v;
        break;
      case ArgType::OptionalUInt: {
        if (!v || v->is_null()) break;
        auto n = as_uint(*v);
        if (!n) return make_error(arg_error(decl, a.key, "expected a non-negative integer, got " + describe(*v)));
        out[key] = *n;
        break;
      }
      case ArgType::OptionalJson:
        if (v && !v->is_null()) out[key] = *v;
        break;
      case ArgType::OptionalString:
        if (!v || v->is_null()) break;
        if (!v->is_string()) return make_error(arg_error(decl, a.key, "expected a string, got " + describe(*v)));
        out[key] = *v;
        break;
      case ArgType::UInt: {
        if (!v) return make_error(arg_error(decl, a.key, "missing required key " + key));
        auto n = as_uint(*v);
        if (!n) return make_error(arg_error(decl, a.key, "expected a non-negative integer, got " + describe(*v)));
        out[key] = *n;
        break;
      }
      case ArgType::Bool:
        if (!v) return make_error(arg_error(decl, a.key, "missing required key " + key));
        if (!v->is_boolean()) return make_error(arg_error(decl, a.key, "expected a boolean, got " + describe(*v)));
        out[key] = *v;
        break;
      case ArgType::Array:
        if (!v) return make_error(arg_error(decl, a.key, "missing required key " + key));
        if (!v->is_array()) return make_error(arg_error(decl, a.key, "expected an array, got " + describe(*v)));
        out[key] = *v;
        break;
    }
  }
  return Args(std::move(out));
}

std::string bridge_typescript() {
  std::string ts =
      "// Generated from the native command table by zentarogpt-bridge-types. Do not edit.\n"
      "import type { DialogRequest, DownloadProgress, InferenceSettings, LocalModel, SearchHit, StatePatch, StateSnapshot, UploadTicket } from \"./types\";\n"
      "\n"
      "export interface BridgeCommands {\n";
  for (const auto& c : kCommands) {
    ts += "  \"" + std::string(c.name) + "\": { args: ";
    if (c.args.empty()) {
      ts += "Record<string, never>";
    } else {
      ts += "{ ";
      bool first = true;
      for (const auto& a : c.args) {
        if (!first) ts += "; ";
        first = false;
        ts += "\"" + std::string(a.key) + "\"";
        switch (a.type) {
          case ArgType::String:
          case ArgType::Name: ts += ": " + std::string(a.ts_type.empty() ? "string" : a.ts_type); break;
          case ArgType::OptionalUInt: ts += "?: number | null"; break;
          case ArgType::OptionalJson: ts += "?: " + std::string(a.ts_type.empty() ? "unknown" : a.ts_type); break;
          case ArgType::OptionalString: ts += "?: string | null"; break;
          case ArgType::UInt: ts += ": number"; break;
          case ArgType::Bool: ts += ": boolean"; break;
          case ArgType::Array: ts += ": " + std::string(a.ts_type.empty() ? "unknown[]" : a.ts_type); break;
        }
      }
      ts += " }";
    }
    ts += "; reply: " + std::string(c.reply_ts) + " };\n";
  }
  ts += "}\n\nexport interface BridgeEvents {\n";
  for (const auto& e : kEvents) ts += "  \"" + std::string(e.name) + "\": " + std::string(e.payload_ts) + ";\n";
  ts += "}\n";
  ts += "\n/** The document types the core accepts, as a file chooser's accept list. */\n";
  ts += "export const ACCEPTED_FILES = \"" + document_types_accept_list() + "\";\n";
  return ts;
}

}  // namespace zentaro
