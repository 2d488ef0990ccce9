#pragma once
// The Content-Security-Policy both shells send with every response of the
// page's origin. Scripts only from the page's own files (no inline script, no
// eval); styles and fonts only from its files (the views set styles through
// the style object, which the policy leaves alone); pictures from the page,
// from data: and blob: addresses (the diagram picture) and from the web (the
// sources panel, which itself keeps to the addresses a reply's own search
// returned); requests only to the page's own origin, the bridge; no frames,
// plugins, base address or form targets.

#include <string_view>

namespace zentaro {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self'; "
    "style-src 'self'; "
    "img-src 'self' data: blob: https: http:; "
    "font-src 'self'; "
    "connect-src 'self'; "
    "frame-ancestors 'none'; "
    "frame-src 'none'; "
    "object-src 'none'; "
    "base-uri 'none'; "
    "form-action 'none'";

}  // namespace zentaro
