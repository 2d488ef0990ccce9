/*
 * Turns an imported model into the general model record, its byte count written out by the size
 * formatter above it.
 */
#include "data/records.hpp"

#include <cstdio>

namespace zentaro {

std::string file_size_text(std::int64_t bytes) {
  // Decimal units, at most three figures: "512 B", "98.4 MB", "4.92 GB".
  constexpr struct {
    double size;
    const char* unit;
  } kUnits[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "kB"}};
  char text[32];
  // Largest unit first, because the first one that fits returns.
  for (const auto& u : kUnits) {
    const double value = static_cast<double>(bytes) / u.size;
    // 999,600 bytes gives 0.9996 for MB and prints "1 MB"; left to kB, 999.6 would print as "1e+03
    // kB".
    if (value >= 0.9995) {  // what rounds to 1 or more
      std::snprintf(text, sizeof text, "%.3g %s", value, u.unit);
      return text;
    }
  }
  // Counts up to 999 end here, zero and negative ones included.
  std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  return text;
}

ModelRecord imported_model_record(const ImportedModel& model) {
  // The initialisers must follow the field order of ModelRecord.
  return ModelRecord{.id = model.id,
                     .name = model.name,
                     .description = "Imported from " + model.facts.source_path,
                     .size = file_size_text(model.facts.file_size),
                     .url = "",
                     .local_path = model.local_path,
                     .downloaded = 1,
                     .download_progress = 100,
                     .created_at = model.created_at,
                     .imported = model.facts};
}

}  // namespace zentaro
