/*
 * Creates a conversation in the record store and only then puts it at the head of the in-memory
 * list, so a failed write dispatches nothing and reaches the caller as an error.
 */
#include "base/uuid.hpp"
#include "conversation/flows.hpp"

namespace zentaro {

asio::awaitable<Result<std::string>> new_conversation(FlowServices s, std::string title,
                                                      std::function<bool()> activate) {
  const auto& state = s.state.state();
  const std::string model =
      state.active_model_id && !state.active_model_id->empty() ? *state.active_model_id : std::string(kDefaultModelId);
  const std::string id = random_uuid();
  auto creating = s.records.create_conversation(id, title, model);
  auto created = co_await std::move(creating);
  if (!created) co_return make_error(created.error());

  // The list is read again after the await, because the state may have changed while the coroutine
  // was suspended.
  const auto& latest = s.state.state();
  std::vector<Conversation> conversations = latest.conversations;
  const std::int64_t now = s.now();
  conversations.insert(conversations.begin(), Conversation{id, title, model, now, now});
  if (activate()) s.state.dispatch(action::SetActiveConversation{id});
  s.state.dispatch(action::SetConversations{std::move(conversations)});
  co_return id;
}

}  // namespace zentaro
