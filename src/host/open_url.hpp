#pragma once
// open_url: hands an address to the desktop's default handler for it.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

inline constexpr std::string_view kOpenUrlFailed = "Failed to open URL: ";

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Returns once the hand-over is made; the handler is not waited for.
  virtual Result<void> open(const std::string& url) = 0;
};

// GIO's default-handler launch: the address is one argument of the handler's
// command line; no shell parses it.
class GioUrlOpener final : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override;
};

// The address's scheme in lower case, when it has one.
std::optional<std::string> url_scheme(std::string_view url);

// Whether open_url hands the address on: http, https and mailto addresses
// without NUL characters; otherwise why not.
Result<void> check_openable(std::string_view url);

// A mailto address with only the standard header fields of its query (to,
// cc, bcc, subject, body); any other, such as "attach", is dropped, so a link
// cannot have the mail program attach a file. Other addresses are unchanged.
std::string without_extra_mail_fields(std::string_view url);

// Hands a checked address to the opener (a mailto address without extra
// fields); fails with kOpenUrlFailed and the reason.
Result<void> open_checked(UrlOpener& opener, const std::string& url);

}  // namespace zentaro
