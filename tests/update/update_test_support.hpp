#pragma once

// Ed25519 keys made at test time, and signed release envelopes.

#include <cstdint>
#include <memory>
#include <optional>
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

struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<std::uint64_t> declared;  // the uncompressed size claimed; the data's length by default
    std::uint32_t mode = 0100644;
};

inline std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

inline void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A ZIP archive of stored entries, made by Unix.
inline std::string zip_of(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string directory;
    for (const ZipEntry& entry : entries) {
        const std::uint64_t offset = out.size();
        const std::uint32_t crc = crc32(entry.data);
        const std::uint64_t declared = entry.declared.value_or(entry.data.size());
        auto common = [&](std::string& to) {
            put(to, 20, 2);  // version needed
            put(to, 0, 2);   // flags
            put(to, 0, 2);   // stored
            put(to, 0, 2);   // time
            put(to, 0x21, 2);  // date 1980-01-01
            put(to, crc, 4);
            put(to, entry.data.size(), 4);
            put(to, declared, 4);
            put(to, entry.name.size(), 2);
            put(to, 0, 2);  // extra
        };
        put(out, 0x04034b50, 4);
        common(out);
        out += entry.name;
        out += entry.data;

        put(directory, 0x02014b50, 4);
        put(directory, (3u << 8) | 20u, 2);  // made by Unix
        common(directory);
        put(directory, 0, 2);  // comment
        put(directory, 0, 2);  // disk
        put(directory, 0, 2);  // internal attributes
        put(directory, static_cast<std::uint64_t>(entry.mode) << 16, 4);
        put(directory, offset, 4);
        directory += entry.name;
    }
    const std::uint64_t directory_offset = out.size();
    out += directory;
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, entries.size(), 2);
    put(out, entries.size(), 2);
    put(out, directory.size(), 4);
    put(out, directory_offset, 4);
    put(out, 0, 2);
    return out;
}


}  // namespace nuvra::test
