#include "host/credential_store.hpp"

#include <memory>

#include <libsecret/secret.h>

#include "common/c_handle.hpp"

namespace nuvra {
namespace {

// Items match on their attributes alone, so items written by other tools under the same service and
// account are found as well.
const SecretSchema kSchema = {
    "com.orvane.ecommerce.assistant.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

using ErrorPtr = CHandle<GError, g_error_free>;
using AttributesPtr = CHandle<GHashTable, g_hash_table_unref>;
using ServicePtr = CHandle<SecretService, g_object_unref>;
using ValuePtr = CHandle<SecretValue, secret_value_unref>;

std::string error_text(GError* error) {
    return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string("unknown error");
}

CredentialError unavailable(GError* error) { return {CredentialError::Kind::Unavailable, error_text(error)}; }
CredentialError failed(GError* error) { return {CredentialError::Kind::Failed, error_text(error)}; }

CredentialResult<ServicePtr> open_service() {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (service == nullptr) return std::unexpected(unavailable(error.get()));
    return ServicePtr(service);
}

AttributesPtr attributes(std::string_view service, std::string_view account) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
    return AttributesPtr(table);
}

}  // namespace

CredentialResult<std::optional<std::string>> SecretServiceCredentialStore::get(std::string_view service,
                                                                                std::string_view account) {
    auto opened = open_service();
    if (!opened) return std::unexpected(std::move(opened.error()));
    GError* raw = nullptr;
    ValuePtr value(
        secret_service_lookup_sync(opened->get(), &kSchema, attributes(service, account).get(), nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return std::unexpected(failed(error.get()));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

CredentialResult<void> SecretServiceCredentialStore::set(std::string_view service, std::string_view account,
                                                         std::string_view secret) {
    auto opened = open_service();
    if (!opened) return std::unexpected(std::move(opened.error()));
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = std::string(service) + " (" + std::string(account) + ")";
    GError* raw = nullptr;
    const gboolean stored = secret_service_store_sync(opened->get(), &kSchema, attributes(service, account).get(),
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                      nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored) return std::unexpected(failed(error.get()));
    return {};
}

CredentialResult<bool> SecretServiceCredentialStore::remove(std::string_view service, std::string_view account) {
    auto opened = open_service();
    if (!opened) return std::unexpected(std::move(opened.error()));
    GError* raw = nullptr;
    const gboolean removed =
        secret_service_clear_sync(opened->get(), &kSchema, attributes(service, account).get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(failed(error.get()));
    return removed != FALSE;
}

CredentialResult<bool> SecretServiceCredentialStore::remove_if_holds(std::string_view service,
                                                                    std::string_view account,
                                                                    std::string_view secret) {
    auto stored = get(service, account);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored || **stored != secret) return false;
    return remove(service, account);
}

namespace {

CredentialError poisoned() { return {CredentialError::Kind::Unavailable, "credential store lock is poisoned"}; }

}  // namespace

CredentialResult<std::optional<std::string>> MemoryCredentialStore::get(std::string_view service,
                                                                         std::string_view account) {
    Key key{std::string(service), std::string(account)};
    auto found = items_.with_lock([&](auto& items) -> std::optional<std::string> {
        auto it = items.find(key);
        if (it == items.end()) return std::nullopt;
        return it->second;
    });
    if (!found) return std::unexpected(poisoned());
    return std::move(*found);
}

CredentialResult<void> MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                                  std::string_view secret) {
    Key key{std::string(service), std::string(account)};
    auto stored = items_.with_lock([&](auto& items) { items.insert_or_assign(std::move(key), std::string(secret)); });
    if (!stored) return std::unexpected(poisoned());
    return {};
}

CredentialResult<bool> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
    Key key{std::string(service), std::string(account)};
    auto removed = items_.with_lock([&](auto& items) { return items.erase(key) > 0; });
    if (!removed) return std::unexpected(poisoned());
    return *removed;
}

CredentialResult<bool> MemoryCredentialStore::remove_if_holds(std::string_view service, std::string_view account,
                                                              std::string_view secret) {
    Key key{std::string(service), std::string(account)};
    auto removed = items_.with_lock([&](auto& items) {
        auto it = items.find(key);
        if (it == items.end() || it->second != secret) return false;
        items.erase(it);
        return true;
    });
    if (!removed) return std::unexpected(poisoned());
    return *removed;
}

}  // namespace nuvra
