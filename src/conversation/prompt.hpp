#pragma once
// The texts a question is sent to the model with.

#include <cstdint>
#include <string>
#include <string_view>

namespace zentaro {

// The user's locale for dates: LC_ALL, else LC_TIME, else LANG, read by the
// program; the C or POSIX locale, or none, counts as en_US.
std::string date_locale_from_environment();

// The short numeric date of the locale with a four-digit year, for the local
// day of a time in ms since the Unix epoch (en_US: 3/7/2026; de_DE: 7.3.2026).
std::string short_date(std::int64_t ms_since_epoch, std::string_view locale);

// The first 50 UTF-16 units of the first question, and "..." when it is longer.
std::string first_question_title(std::string_view question);

struct PromptFacts {
  std::string date;
  bool search = false;           // the web is consulted for this question
  bool image_request = false;
  std::size_t image_count = 0;   // images delivered when the prompt is built
  std::string document_context;  // empty: none
  std::string web_context;       // empty: none
};

std::string system_message(const PromptFacts& facts);
// The system message up to where the document context follows (its
// document form), or the whole form without documents.
std::string system_message_head(const PromptFacts& facts, bool with_documents);
// The question as the model gets it: with the web context and the
// instruction to use it, and the note on pictures.
std::string final_user_message(const PromptFacts& facts, std::string_view question);

}  // namespace zentaro
