#pragma once
// Random version-4 UUIDs in their text form, for ids the program makes, and
// random secrets.

#include <string>

namespace zentaro {

std::string random_uuid();

// 32 bytes from the system's secure random source as 64 hex digits, for
// secrets such as access tokens and single-use addresses.
std::string random_secret();

}  // namespace zentaro
