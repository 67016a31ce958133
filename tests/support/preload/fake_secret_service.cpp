// A stand-in for the desktop's Secret Service, preloaded (LD_PRELOAD) into the real program by
// whole-process tests: the four libsecret calls the credential store makes are answered from a map in
// the program's own memory, so no session bus or keyring daemon is needed.
//
// With NUVRA_FAKE_KEYRING_DIR naming a folder, a clear that finds the file "hold-clear" there waits:
// it creates "clear-held" and carries on once "hold-clear" is gone (after a minute at the latest).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <libsecret/secret.h>

namespace {

std::mutex items_mutex;
std::map<std::string, std::string>& items() {
    static auto* map = new std::map<std::string, std::string>();
    return *map;
}

std::string key_of(GHashTable* attributes) {
    const auto* service = static_cast<const char*>(g_hash_table_lookup(attributes, "service"));
    const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
    return std::string(service != nullptr ? service : "") + '\n' + (account != nullptr ? account : "");
}

void wait_while_held() {
    const char* dir = std::getenv("NUVRA_FAKE_KEYRING_DIR");
    if (dir == nullptr) return;
    const std::string hold = std::string(dir) + "/hold-clear";
    if (::access(hold.c_str(), F_OK) != 0) return;
    const std::string held = std::string(dir) + "/clear-held";
    const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    for (int i = 0; i < 6000 && ::access(hold.c_str(), F_OK) == 0; ++i) ::usleep(10'000);
}

}  // namespace

extern "C" {

SecretService* secret_service_get_sync(SecretServiceFlags, GCancellable*, GError**) {
    return static_cast<SecretService*>(g_object_new(G_TYPE_OBJECT, nullptr));
}

SecretValue* secret_service_lookup_sync(SecretService*, const SecretSchema*, GHashTable* attributes, GCancellable*,
                                        GError**) {
    std::lock_guard lock(items_mutex);
    auto found = items().find(key_of(attributes));
    if (found == items().end()) return nullptr;
    return secret_value_new(found->second.data(), static_cast<gssize>(found->second.size()), "text/plain");
}

gboolean secret_service_store_sync(SecretService*, const SecretSchema*, GHashTable* attributes, const gchar*,
                                   const gchar*, SecretValue* value, GCancellable*, GError**) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::lock_guard lock(items_mutex);
    items()[key_of(attributes)] = std::string(bytes, length);
    return TRUE;
}

gboolean secret_service_clear_sync(SecretService*, const SecretSchema*, GHashTable* attributes, GCancellable*,
                                   GError**) {
    wait_while_held();
    std::lock_guard lock(items_mutex);
    return items().erase(key_of(attributes)) > 0 ? TRUE : FALSE;
}

}  // extern "C"
