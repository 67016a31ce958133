#pragma once

// Ed25519 keys made at test time, and signed release envelopes.

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "update/update_manager.hpp"

namespace nuvra::test {

class SigningKey {
  public:
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

    std::string public_key() const {
        std::string raw(32, '\0');
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
        return raw;
    }
    std::string public_base64() const { return crypto::base64_encode(public_key()); }

    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return signature;
    }

    // An envelope over `payload` with the domain tag, as the publisher signs it.
    SignedUpdateItem envelope(const std::string& payload, std::string key_id = "k1") const {
        std::string message(update_manager::kSignatureDomain);
        message += payload;
        return {crypto::base64_encode(payload), std::move(key_id), crypto::base64_encode(sign(message))};
    }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

inline UpdateV2Query client_query(std::string current = "2.0.0") {
    return {"nuvra-ai-assistant", "client", "stable", "windows", "x64", std::move(current), "dist-a"};
}

inline UpdateV2Release client_release() {
    UpdateV2Release release;
    release.releaseId = "rel-2.1.0";
    release.distributionId = "dist-a";
    release.product = "nuvra-ai-assistant";
    release.packageType = "client";
    release.channel = "stable";
    release.platform = "windows";
    release.arch = "x64";
    release.version = "2.1.0";
    release.minimumVersion = "2.0.0";
    release.packageName = "client.zip";
    release.size = 1024;
    release.sha256 = std::string(64, 'a');
    return release;
}

inline std::string payload_of(const UpdateV2Release& release) { return json_record::to_text(release); }

}  // namespace nuvra::test
