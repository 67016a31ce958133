#pragma once

// Secrets of the application (bot secrets and the like), kept by the desktop's credential store and
// addressed by service and account. Secrets never leave this interface for a log, an error text or the
// database.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/lock.hpp"

namespace nuvra {

struct CredentialError {
    enum class Kind : std::uint8_t {
        Unavailable,  // the credential store could not be opened
        Failed,       // it was opened, and the operation failed
    };
    Kind kind = Kind::Failed;
    std::string message;  // the store's own text; never holds a secret

    std::string display() const { return message; }
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret, or nothing when no item exists.
    virtual CredentialResult<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the item.
    virtual CredentialResult<void> set(std::string_view service, std::string_view account,
                                       std::string_view secret) = 0;
    // True when an item was removed; a missing item is not an error.
    virtual CredentialResult<bool> remove(std::string_view service, std::string_view account) = 0;
    // Removes the item only while it holds exactly `secret`; true when it was removed, false when it is
    // missing or holds something else (left as it is).
    virtual CredentialResult<bool> remove_if_holds(std::string_view service, std::string_view account,
                                                   std::string_view secret) = 0;
};

// The Secret Service (GNOME Keyring, KWallet …) through libsecret: items carry the attributes
// "service" and "account" and are stored in the default collection. Any thread may call.
//
// The Secret Service has no compare-and-delete: remove_if_holds reads the item, then clears it when it
// matches, in two calls. A caller that must not let a write land between them serialises its own writes
// of that item (the cloud client does so for the session token).
class SecretServiceCredentialStore final : public CredentialStore {
public:
    CredentialResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
    CredentialResult<bool> remove(std::string_view service, std::string_view account) override;
    CredentialResult<bool> remove_if_holds(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
};

// Items that live as long as this object: for tests and for runs with "--credentials memory". Every
// operation, remove_if_holds included, is one step under the store's lock.
class MemoryCredentialStore final : public CredentialStore {
public:
    CredentialResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
    CredentialResult<bool> remove(std::string_view service, std::string_view account) override;
    CredentialResult<bool> remove_if_holds(std::string_view service, std::string_view account,
                                           std::string_view secret) override;

private:
    using Key = std::pair<std::string, std::string>;
    Guarded<std::map<Key, std::string>> items_;
};

}  // namespace nuvra
