#pragma once
// The models folder on disk: list, download (with progress reports) and
// delete. Every call looks at the disk afresh.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "host/gguf_facts.hpp"

namespace zentaro {

// One model file in the models folder.
struct LocalModel {
  std::string name;  // the file name
  std::string path;  // the full path
  std::uint64_t size = 0;
  bool operator==(const LocalModel&) const = default;
};

// Reported while a download runs: whole percent of `total` bytes.
struct DownloadProgress {
  std::string model_id;
  std::uint64_t progress = 0;
  std::uint64_t total = 0;
};

inline constexpr std::string_view kDownloadRefused = "Refused to download: ";
inline constexpr std::string_view kServerModelRefused = "Refused to start the inference server: ";
// A download whose bytes do not hash to the SHA-256 its host announced (in
// X-Linked-Etag, on a redirect or on the file) is dropped with this reason.
inline constexpr std::string_view kHashMismatch = "the file's SHA-256 does not match the one the host announced";

// download_model_native fetches a model only from the catalog's own address
// for it (`catalog_url`, none when the id is no catalog model); fails with
// kDownloadRefused and the reason.
Result<void> check_catalog_address(std::string_view model_id, std::string_view url,
                                   const std::optional<std::string>& catalog_url);

inline constexpr std::string_view kImportRefused = "The model file was not imported: ";
inline constexpr std::string_view kImportedIdPrefix = "imported-";

// A model file of this machine, placed in the models folder.
struct ImportedModelFile {
  std::string id;    // "imported-" and the first 12 hex digits of the file's SHA-256
  std::string path;  // in the models folder
  GgufFacts facts;
  std::string sha256;
  bool linked = false;         // a hard link to the user's file, not a copy
  bool already_there = false;  // the same content was imported before: nothing was placed
};

struct ModelStoreOptions {
  // The application's local data folder; the models folder is "models" in it.
  std::function<Result<std::filesystem::path>()> data_dir;
  const Clock* clock = nullptr;
  // Called on the downloading worker thread; must not block for long.
  std::function<void(const DownloadProgress&)> on_progress;
  // Set when the program ends: running downloads stop at once.
  const std::atomic<bool>* cancel = nullptr;
};

class ModelStore {
 public:
  explicit ModelStore(ModelStoreOptions options);

  // Each runs on a worker thread and may block.
  Result<std::vector<LocalModel>> list_blocking() const;
  // The finished file's full path. Redirects to http and https addresses are
  // followed; the bytes are hashed as they arrive when a SHA-256 is announced.
  Result<std::string> download_blocking(const std::string& model_id, const std::string& url);
  // Whether there was a file to delete.
  Result<bool> remove_blocking(const std::string& model_id);

  // Imports a model file the user names: a full path to a readable regular
  // .gguf file the inference server could run, else refused with
  // kImportRefused and the reason (also while the same file is being
  // imported). It lands as "<id>.gguf": a hard link when `may_link` and the
  // file system allows, else a copy through "<id>.gguf.part" reporting
  // progress as a download does, `on_copy` told (on this thread) before the
  // copy begins. The user's file is never changed; nothing is left behind
  // when the import fails.
  Result<ImportedModelFile> import_blocking(const std::string& path, bool may_link = true,
                                            const std::function<void(const ImportedModelFile&)>& on_copy = {});

  // The real path (symbolic links resolved) of a ".gguf" file inside the
  // models folder, for the inference server to be started on. Refused, with
  // kServerModelRefused and the reason: a path that begins with "-" (the
  // server would read it as an option), is not absolute, does not resolve,
  // or resolves to anything but a .gguf file in the models folder.
  Result<std::string> server_model_file(std::string_view path) const;

 private:
  ModelStoreOptions options_;
  std::mutex active_mutex_;
  std::set<std::string> active_;  // ids being downloaded
};

}  // namespace zentaro
