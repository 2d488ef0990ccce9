#include "host/api_key_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <libsecret/secret.h>

#include "base/log.hpp"

namespace zentaro {

namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.zentarogpt.app.ApiKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}
constexpr char kPurpose[] = "inference-server";
constexpr char kLabel[] = "ZentaroGPT: API key of the remote inference server";

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

Result<void> write_private_file(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path temp = file.string() + ".new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("cannot write " + temp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return make_error("cannot write " + temp.string() + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(temp.c_str(), file.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return make_error("cannot write " + file.string() + ": " + why);
  }
  return {};
}

}  // namespace

std::string_view key_place_name(KeyPlace place) { return place == KeyPlace::keyring ? "keyring" : "file"; }

ApiKeyStore::ApiKeyStore(std::filesystem::path file, bool use_keyring)
    : file_(std::move(file)), use_keyring_(use_keyring) {}

Result<std::optional<StoredKey>> ApiKeyStore::read_blocking() {
  if (use_keyring_) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (found) {
      StoredKey stored{found, KeyPlace::keyring};
      secret_password_free(found);
      return std::optional<StoredKey>(std::move(stored));
    }
    if (error) app_log()->info("The desktop keyring does not answer ({}); the API key file is read", take_error(error));
  }
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::optional<StoredKey>();
  std::string key{std::istreambuf_iterator<char>(in), {}};
  if (key.empty()) return std::optional<StoredKey>();
  return std::optional<StoredKey>(StoredKey{std::move(key), KeyPlace::file});
}

Result<KeyPlace> ApiKeyStore::write_blocking(const std::string& key) {
  if (use_keyring_) {
    GError* error = nullptr;
    if (secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, kLabel, key.c_str(), nullptr, &error,
                                   "purpose", kPurpose, nullptr)) {
      ::unlink(file_.c_str());  // kept in one place only
      return KeyPlace::keyring;
    }
    app_log()->info("The desktop keyring does not answer ({}); the API key goes to a file only you may read",
                    take_error(error));
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto written = write_private_file(file_, key); !written) return make_error(written.error());
  return KeyPlace::file;
}

Result<void> ApiKeyStore::clear_blocking() {
  if (use_keyring_) {
    GError* error = nullptr;
    secret_password_clear_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error) g_error_free(error);  // no keyring: nothing kept there
  }
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
    return make_error("cannot remove " + file_.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace zentaro
