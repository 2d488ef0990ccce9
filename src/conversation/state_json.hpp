#pragma once
// The application state on the wire: the whole state, the patch operations
// made from its changes, and actions given as {type, payload}.
//
// Patch operations, applied in order by the page:
//   {"op":"set","path":[...],"value":V}  the value at path becomes V (an array
//                                        index equal to its length appends)
//   {"op":"append","path":[...],"value":"text"}  the text at path grows
//   {"op":"remove","path":[...]}         the array item or object key goes

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "conversation/app_state.hpp"

namespace zentaro {

using json = nlohmann::json;

// The records as the page sees them, under their stored field names.
void to_json(json& j, const Conversation& c);
void to_json(json& j, const Message& m);
void to_json(json& j, const ModelRecord& m);

json to_json(const AppState& state);
json to_json(const StateMessage& message);
json to_json(const UploadedDocument& document);

// Reads a whole state, or fields of one over the initial state.
Result<AppState> state_from_json(const json& fields);

// The patch operation for one change, read from the state after it.
json patch_operation(const Change& change, const AppState& state);

// An action by its type name and payload (null or absent when it has none).
Result<Action> action_from_json(const std::string& type, const json& payload);

}  // namespace zentaro
