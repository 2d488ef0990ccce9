/*
 * Builds the texts sent to the model by joining fixed instructions with the values of one
 * PromptFacts, and supplies two short strings, a date for a locale and a title. The system text
 * takes the date, the picture rules and the uploaded documents, while the user text takes the web
 * context and a note on pictures. No state is kept, so equal facts give equal prompt texts.
 */
#include "conversation/prompt.hpp"

#include <cstdlib>
#include <memory>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include "base/text.hpp"

namespace zentaro {

namespace {

constexpr std::string_view kImageRules =
    "\n\nIMAGE DISPLAY CAPABILITY: This app has a built-in image gallery that automatically fetches and displays "
    "real images from the internet in a panel shown ABOVE your text response whenever the user asks for images. "
    "IMPORTANT RULES: (1) NEVER write placeholder text like \"[Image 1: ...]\", \"[Image 2: ...]\", or describe "
    "images that you invented \u2014 you cannot see the actual images. (2) When images are requested, simply tell "
    "the user that images have been fetched and are displayed in the gallery above. (3) You can provide factual "
    "information about the topic alongside the images. (4) NEVER say you cannot show or provide images.";
constexpr std::string_view kDocumentRules =
    "\n\nThe user has uploaded documents. Use the uploaded document content as the PRIMARY source of information "
    "when answering questions. If the answer is present in the documents, answer from there and cite the source "
    "file name. If the answer is NOT in the documents, clearly state that and then provide general knowledge if "
    "appropriate.\n\nUploaded Document Context:\n";
// The wording says "above", so this has to follow the web context in the user message.
constexpr std::string_view kWebInstruction =
    "\n\nAct as a highly intelligent, human-like assistant. Use the above web search context to answer the user's "
    "question comprehensively and naturally. Synthesize the information to provide a detailed, rich, and "
    "conversational response. Do NOT output or repeat the raw context block itself.";
constexpr std::string_view kNoImagesNote =
    "\n\n[SYSTEM: Image search ran but returned no images for this topic. Tell the user you searched but couldn't "
    "find images, and provide useful factual information about the topic instead. Do NOT write placeholder image "
    "text.]";

// Delivered pictures decide first: with image_count 2 the note says 2 are shown, even if none were
// asked for. With no pictures, the note on an empty search needs both a request and a search.
std::string image_note(const PromptFacts& f) {
  if (f.image_count > 0)
    return "\n\n[SYSTEM: " + std::to_string(f.image_count) +
           " real image(s) from the web are now displayed in the gallery panel ABOVE this response. Tell the user "
           "the images are shown above. Do NOT write \"[Image 1:]\" or any placeholder text. Do NOT describe images "
           "you haven't seen.]";
  if (f.image_request && f.search) return std::string(kNoImagesNote);
  return {};
}

std::string image_rules(const PromptFacts& f) { return f.search ? std::string(kImageRules) : std::string(); }

}  // namespace

std::string date_locale_from_environment() {
  // A variable that is set but empty is passed over like an unset one: LC_ALL empty, LC_TIME unset
  // and LANG=de_DE.UTF-8 give de_DE.UTF-8.
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

std::string short_date(std::int64_t ms, std::string_view locale_name) {
  // Cuts off the encoding and modifier, so de_DE.UTF-8 becomes de_DE, and C.UTF-8 becomes C and
  // then en_US.
  std::string name(locale_name.substr(0, locale_name.find_first_of(".@")));
  if (name.empty() || name == "C" || name == "POSIX") name = "en_US";
  const icu::Locale locale(name.c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  icu::UnicodeString pattern;
  // The skeleton yMd only names the fields; ICU orders them and picks the separators for the
  // locale. Its short date style would give a two-digit year in en_US.
  if (U_SUCCESS(status)) pattern = generator->getBestPattern(icu::UnicodeString("yMd"), status);
  if (U_FAILURE(status)) {
    // ICU calls do nothing once status holds a failure, so it is cleared before the formatter gets
    // the fallback pattern.
    status = U_ZERO_ERROR;
    pattern = icu::UnicodeString("M/d/y");
  }
  icu::SimpleDateFormat format(pattern, locale, status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString text;
  format.format(static_cast<UDate>(ms), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string first_question_title(std::string_view question) {
  const std::string text = to_valid_utf8(question);
  // Exactly 50 units stay whole; 51 become the first 50 and three dots, so a title can reach 53
  // units.
  if (utf16_length(text) <= 50) return text;
  return utf16_prefix(text, 50) + "...";
}

std::string system_message_head(const PromptFacts& f, bool with_documents) {
  if (!with_documents)
    return "You are ZentaroGPT, a helpful AI assistant. Be concise and friendly. Today: " + f.date + "." +
           image_rules(f);
  // The document rules end with the heading of the context, so system_message can append the
  // passages with nothing between.
  return "You are ZentaroGPT, a helpful AI assistant. Today: " + f.date + "." + image_rules(f) +
         std::string(kDocumentRules);
}

std::string system_message(const PromptFacts& f) {
  if (f.document_context.empty()) return system_message_head(f, false);
  return system_message_head(f, true) + f.document_context;
}

std::string final_user_message(const PromptFacts& f, std::string_view question) {
  if (!f.web_context.empty())
    return f.web_context + std::string(kWebInstruction) + image_note(f) + "\n\nQuestion: " + std::string(question);
  return std::string(question) + image_note(f);
}

}  // namespace zentaro
