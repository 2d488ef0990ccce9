#pragma once
// Random version-4 UUIDs in their text form, for ids the program makes.

#include <string>

namespace zentaro {

std::string random_uuid();

}  // namespace zentaro
