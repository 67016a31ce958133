#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/credential_store.hpp"

namespace nuvra::test {

// The in-memory credential store, with failures that `set` and `remove` can be told to report.
class ScriptedCredentialStore final : public CredentialStore {
public:
    CredentialResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        return memory.get(service, account);
    }
    CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        if (set_failure) return std::unexpected(*set_failure);
        return memory.set(service, account, secret);
    }
    CredentialResult<bool> remove(std::string_view service, std::string_view account) override {
        ++removals;
        if (remove_failure) return std::unexpected(*remove_failure);
        return memory.remove(service, account);
    }
    CredentialResult<bool> remove_if_holds(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
        ++removals;
        if (remove_failure) return std::unexpected(*remove_failure);
        return memory.remove_if_holds(service, account, secret);
    }

    MemoryCredentialStore memory;
    std::optional<CredentialError> set_failure;
    std::optional<CredentialError> remove_failure;
    int removals = 0;
};

}  // namespace nuvra::test
