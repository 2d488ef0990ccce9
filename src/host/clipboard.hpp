#pragma once
// copyToClipboard: puts a text on the desktop's clipboard, for a page whose
// view denies it the clipboard of its own.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

inline constexpr std::string_view kNoClipboardText = "The clipboard cannot be reached from this window.";

class ClipboardWriter {
 public:
  virtual ~ClipboardWriter() = default;
  // Returns once the text is handed over, without waiting for it to be set;
  // any thread.
  virtual Result<void> write(const std::string& text) = 0;
};

}  // namespace zentaro
