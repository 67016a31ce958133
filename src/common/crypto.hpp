#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nuvra::crypto {

struct CryptoError {
    enum class Kind {
        InvalidEncoding,    // malformed hex or Base64 text
        Io,                 // a file could not be read; `code` says why
        Random,             // the operating system gave no random bytes
        InvalidKey,         // not a 32-byte Ed25519 public key
        InvalidSignature,   // not a 64-byte Ed25519 signature
        SignatureMismatch,  // a well-formed signature that does not verify
        Internal,           // OpenSSL failed unexpectedly
    };
    Kind kind = Kind::Internal;
    std::error_code code;

    std::string display() const;
};

template <typename T>
using Result = std::expected<T, CryptoError>;

using Sha256Digest = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Incremental SHA-256 for data that arrives in chunks.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes) { update(as_bytes(bytes)); }
    // Ends the computation; the object starts over afterwards.
    Sha256Digest finish();
    std::string finish_hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// Lower-case hex, 64 characters.
std::string sha256_hex(std::string_view bytes);
// Reads the file in chunks; never holds it whole.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Lower-case hex.
std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
    return hex_encode(as_bytes(bytes));
}
// Exactly 64 characters, each 0-9, a-f or A-F: the text form of a SHA-256 digest.
bool is_sha256_hex(std::string_view text);

// Accepts either letter case; refuses odd lengths and other characters.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

enum class Base64 {
    Standard,  // "+/" with "=" padding
    StandardNoPad,
    UrlSafe,  // "-_" with "=" padding
    UrlSafeNoPad,
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant = Base64::Standard);
inline std::string base64_encode(std::string_view bytes, Base64 variant = Base64::Standard) {
    return base64_encode(as_bytes(bytes), variant);
}
// Strict: only the variant's alphabet, padding exactly as the variant requires, no white space, and the
// unused bits of the last character must be zero.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 variant = Base64::Standard);

// Base64 text decoded as it arrives, in pieces split anywhere (a long text read out of a larger one):
// base64_decode's rules, applied to the pieces as one text.
class Base64Decoder {
public:
    explicit Base64Decoder(Base64 variant = Base64::Standard) : variant_(variant) {}

    // Makes room for the bytes of `characters` more characters.
    void reserve_for(std::size_t characters);
    // The next piece of the text. False once the text so far begins no Base64 text (a character outside
    // the alphabet, or one after the padding); every later piece is then refused as well.
    bool feed(std::string_view piece);
    // The bytes of the whole text fed, or InvalidEncoding where base64_decode refuses the text.
    Result<std::vector<std::uint8_t>> finish() &&;

private:
    bool feed_one(unsigned char c);

    Base64 variant_;
    std::vector<std::uint8_t> bytes_;
    std::uint32_t group_ = 0;  // the values of the characters of the group of four under way
    int held_ = 0;             // how many characters of that group have come
    int padding_ = 0;          // how many "=" have come
    bool refused_ = false;
};

// From the operating system's generator.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);
// `byte_count` random bytes as lower-case hex (twice as many characters).
Result<std::string> random_hex(std::size_t byte_count);

// Compares two secrets in time that depends on their lengths only, never on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Whether 32 bytes are the canonical compressed encoding of a point of the Ed25519 curve (y below p, no
// x = 0 with the sign bit set, and the point decompresses). Points of small order pass here.
Result<void> check_ed25519_public_key(std::span<const std::uint8_t> public_key);

// Verifies an Ed25519 signature (RFC 8032) with a raw 32-byte public key, in the strict form: the key
// and R are canonical points of large order (none of the eight small-order encodings), S is below the
// group order, and the recomputed R equals the signature's R byte for byte. A key that is no point is
// InvalidKey; every other refusal of a well-formed signature is SignatureMismatch.
Result<void> verify_ed25519(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature);

}  // namespace nuvra::crypto
