#include "common/crypto.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <array>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/c_handle.hpp"

namespace nuvra::crypto {

std::string CryptoError::display() const {
    switch (kind) {
        case Kind::InvalidEncoding:
            return "invalid encoding";
        case Kind::Io:
            return code.message();
        case Kind::Random:
            return "random number generator failed";
        case Kind::InvalidKey:
            return "invalid public key";
        case Kind::InvalidSignature:
            return "invalid signature";
        case Kind::SignatureMismatch:
            return "signature verification failed";
        case Kind::Internal:
            return "cryptographic library failure";
    }
    return "cryptographic library failure";
}

namespace {

// Failed OpenSSL calls leave entries in the thread's error queue, where later TLS code would find them.
CryptoError error(CryptoError::Kind kind) {
    ERR_clear_error();
    return {kind, {}};
}

using MdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using Pkey = CHandle<EVP_PKEY, EVP_PKEY_free>;

}  // namespace

// ---------------------------------------------------------------- SHA-256

struct Sha256::State {
    MdCtx ctx{EVP_MD_CTX_new()};
    bool ok = false;

    void restart() { ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->restart();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (state_->ok && !bytes.empty())
        state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // Digest initialisation and update cannot fail for SHA-256 short of memory exhaustion; an all-zero
    // digest then never matches a real one.
    if (state_->ok) EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length);
    state_->restart();
    return digest;
}

std::string Sha256::finish_hex() {
    return hex_encode(finish());
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) {
    return hex_encode(sha256(as_bytes(bytes)));
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(CryptoError{CryptoError::Kind::Io, {errno, std::system_category()}});

    Sha256 hasher;
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
        ssize_t const got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            int const read_error = errno;
            ::close(fd);
            return std::unexpected(CryptoError{CryptoError::Kind::Io, {read_error, std::system_category()}});
        }
        if (got == 0) break;
        hasher.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
    return hasher.finish_hex();
}

// ---------------------------------------------------------------- hex

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto const byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(error(CryptoError::Kind::InvalidEncoding));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int const high = hex_value(text[i]);
        int const low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::unexpected(error(CryptoError::Kind::InvalidEncoding));
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// ---------------------------------------------------------------- Base64

namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_url_safe(Base64 variant) {
    return variant == Base64::UrlSafe || variant == Base64::UrlSafeNoPad;
}
bool is_padded(Base64 variant) {
    return variant == Base64::Standard || variant == Base64::UrlSafe;
}

// Each character's 6-bit value, or -1 for one outside the alphabet.
using Base64Table = std::array<std::int8_t, 256>;

constexpr Base64Table base64_table(bool url_safe) {
    Base64Table table{};
    for (auto& value : table) value = -1;
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<std::int8_t>(i);
        table['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(52 + i);
    table[url_safe ? '-' : '+'] = 62;
    table[url_safe ? '_' : '/'] = 63;
    return table;
}

constexpr Base64Table kStandardValues = base64_table(false);
constexpr Base64Table kUrlSafeValues = base64_table(true);

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant) {
    auto const alphabet = is_url_safe(variant) ? kUrlSafeAlphabet : kStandardAlphabet;
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        text += alphabet[group >> 18 & 0x3F];
        text += alphabet[group >> 12 & 0x3F];
        text += alphabet[group >> 6 & 0x3F];
        text += alphabet[group & 0x3F];
    }
    std::size_t const rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = bytes[i] << 16;
        if (rest == 2) group |= bytes[i + 1] << 8;
        text += alphabet[group >> 18 & 0x3F];
        text += alphabet[group >> 12 & 0x3F];
        if (rest == 2) text += alphabet[group >> 6 & 0x3F];
        if (is_padded(variant)) text.append(3 - rest, '=');
    }
    return text;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 variant) {
    Base64Decoder decoder(variant);
    decoder.reserve_for(text.size());
    if (!decoder.feed(text)) return std::unexpected(error(CryptoError::Kind::InvalidEncoding));
    return std::move(decoder).finish();
}

namespace {

constexpr std::size_t kGroupsPerBlock = 64 * 1024;

}  // namespace

void Base64Decoder::reserve_for(std::size_t characters) {
    bytes_.reserve(bytes_.size() + characters / 4 * 3 + 2);
}

bool Base64Decoder::feed(std::string_view piece) {
    if (refused_) return false;
    Base64Table const& values = is_url_safe(variant_) ? kUrlSafeValues : kStandardValues;
    auto const* in = reinterpret_cast<unsigned char const*>(piece.data());
    std::size_t const size = piece.size();
    std::size_t i = 0;
    while (i < size) {
        // Whole groups of four straight from the piece, written in place (staging sends a file's worth), a
        // block at a time: text refused early has not made room for all of its bytes.
        while (held_ == 0 && padding_ == 0 && size - i >= 4) {
            std::size_t const at = bytes_.size();
            std::size_t const groups = std::min<std::size_t>((size - i) / 4, kGroupsPerBlock);
            bytes_.resize(at + groups * 3);
            std::uint8_t* out = bytes_.data() + at;
            std::size_t const stop = i + groups * 4;
            for (; i < stop; i += 4) {
                int const a = values[in[i]], b = values[in[i + 1]];
                int const c = values[in[i + 2]], d = values[in[i + 3]];
                if ((a | b | c | d) < 0) break;
                std::uint32_t const group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
                *out++ = static_cast<std::uint8_t>(group >> 16);
                *out++ = static_cast<std::uint8_t>(group >> 8);
                *out++ = static_cast<std::uint8_t>(group);
            }
            bytes_.resize(static_cast<std::size_t>(out - bytes_.data()));
            if (i < stop) break;
        }
        if (i == size) break;
        // A group split between pieces, the padding, or a character outside the alphabet.
        if (!feed_one(in[i++])) {
            refused_ = true;
            return false;
        }
    }
    return true;
}

bool Base64Decoder::feed_one(unsigned char c) {
    if (c == '=' && is_padded(variant_)) return ++padding_ <= 2;
    if (padding_ > 0) return false;
    int const value = (is_url_safe(variant_) ? kUrlSafeValues : kStandardValues)[c];
    if (value < 0) return false;
    group_ = group_ << 6 | static_cast<std::uint32_t>(value);
    if (++held_ < 4) return true;
    bytes_.push_back(static_cast<std::uint8_t>(group_ >> 16));
    bytes_.push_back(static_cast<std::uint8_t>(group_ >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(group_));
    group_ = 0;
    held_ = 0;
    return true;
}

Result<std::vector<std::uint8_t>> Base64Decoder::finish() && {
    auto const invalid = std::unexpected(error(CryptoError::Kind::InvalidEncoding));
    // Padded text comes in whole groups of four; a final group of two or three characters carries one
    // or two bytes, one character none, and the leftover bits must be zero (canonical form).
    if (refused_ || (is_padded(variant_) && (held_ + padding_) % 4 != 0) || held_ == 1) return invalid;
    if (held_ > 1) {
        int const spare = held_ == 2 ? 4 : 2;
        if ((group_ & ((1u << spare) - 1)) != 0) return invalid;
        group_ >>= spare;
        if (held_ == 3) bytes_.push_back(static_cast<std::uint8_t>(group_ >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(group_));
    }
    return std::move(bytes_);
}

// ---------------------------------------------------------------- random

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (count == 0) return bytes;
    if (count <= static_cast<std::size_t>(INT32_MAX) &&
        RAND_bytes(bytes.data(), static_cast<int>(count)) == 1) {
        return bytes;
    }
    ERR_clear_error();
    for (std::size_t filled = 0; filled < count;) {
        ssize_t const got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CryptoError{CryptoError::Kind::Random, {errno, std::system_category()}});
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

Result<std::string> random_hex(std::size_t byte_count) {
    auto bytes = random_bytes(byte_count);
    if (!bytes) return std::unexpected(bytes.error());
    return hex_encode(*bytes);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------- Ed25519

namespace {

// Strict Ed25519 rules that OpenSSL's verifier leaves out: canonical point encodings, no small-order
// points, a canonical scalar. The arithmetic is done with BIGNUMs; speed does not matter here.
using Bn = CHandle<BIGNUM, BN_free>;

Bn bn_new() { return Bn(BN_new()); }

Bn bn_hex(const char* hex) {
    BIGNUM* raw = nullptr;
    BN_hex2bn(&raw, hex);
    return Bn(raw);
}

// Little-endian bytes as a number.
Bn bn_le(std::span<const std::uint8_t> bytes) { return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

enum class PointCheck { Valid, NotAPoint, SmallOrder, Internal };

// The y coordinates (sign bit cleared) of the eight points of small order: 0 (order 4), 1 (identity),
// p - 1 (order 2) and the two of order 8. With x = 0 and the sign bit refused, these are all eight encodings.
constexpr const char* kSmallOrderY[] = {
    "0",
    "1",
    "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEC",
    "05FC536D880238B13933C6D305ACDFD5F098EFF289F4C345B027B2C28F95E826",
    "7A03AC9277FDC74EC6CC392CFA53202A0F67100D760B3CBA4FD84D3D706A17C7",
};

PointCheck check_point(std::span<const std::uint8_t> encoding) {
    CHandle<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    if (!ctx) return PointCheck::Internal;
    std::array<std::uint8_t, 32> y_bytes{};
    std::copy(encoding.begin(), encoding.end(), y_bytes.begin());
    const bool sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;

    Bn p = bn_hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
    // d = -121665 / 121666 mod p
    Bn d = bn_hex("52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
    // sqrt(-1) = 2^((p-1)/4) mod p
    Bn sqrt_m1 = bn_hex("2B8324804FC1DF0B2B4D00993DFBD7A72F431806AD2FE478C4EE1B274A0EA0B0");
    Bn y = bn_le(y_bytes);
    Bn one = bn_hex("1");
    if (!p || !d || !sqrt_m1 || !y || !one) return PointCheck::Internal;
    if (BN_cmp(y.get(), p.get()) >= 0) return PointCheck::NotAPoint;

    // x^2 = (y^2 - 1) / (d y^2 + 1)
    Bn y2 = bn_new(), u = bn_new(), v = bn_new(), v_inv = bn_new(), x2 = bn_new(), x = bn_new(), check = bn_new();
    if (!y2 || !u || !v || !v_inv || !x2 || !x || !check) return PointCheck::Internal;
    BN_CTX* c = ctx.get();
    if (!BN_mod_sqr(y2.get(), y.get(), p.get(), c) || !BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), c) ||
        !BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c) || !BN_mod_add(v.get(), v.get(), one.get(), p.get(), c) ||
        !BN_mod_inverse(v_inv.get(), v.get(), p.get(), c) || !BN_mod_mul(x2.get(), u.get(), v_inv.get(), p.get(), c)) {
        return PointCheck::Internal;
    }
    // A candidate root: x2^((p+3)/8); if its square is -x2 instead, multiply by sqrt(-1).
    Bn exponent = bn_hex("0FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE");
    if (!exponent || !BN_mod_exp(x.get(), x2.get(), exponent.get(), p.get(), c) ||
        !BN_mod_sqr(check.get(), x.get(), p.get(), c)) {
        return PointCheck::Internal;
    }
    if (BN_cmp(check.get(), x2.get()) != 0) {
        if (!BN_mod_mul(x.get(), x.get(), sqrt_m1.get(), p.get(), c) || !BN_mod_sqr(check.get(), x.get(), p.get(), c))
            return PointCheck::Internal;
        if (BN_cmp(check.get(), x2.get()) != 0) return PointCheck::NotAPoint;
    }
    if (BN_is_zero(x.get()) && sign) return PointCheck::NotAPoint;

    for (const char* small : kSmallOrderY) {
        Bn value = bn_hex(small);
        if (!value) return PointCheck::Internal;
        if (BN_cmp(value.get(), y.get()) == 0) return PointCheck::SmallOrder;
    }
    return PointCheck::Valid;
}

// The point of a 32-byte public key, Valid or SmallOrder; a key that is no point is InvalidKey.
Result<PointCheck> public_key_point(std::span<const std::uint8_t> public_key) {
    const PointCheck point = check_point(public_key);
    if (point == PointCheck::NotAPoint) return std::unexpected(error(CryptoError::Kind::InvalidKey));
    if (point == PointCheck::Internal) return std::unexpected(error(CryptoError::Kind::Internal));
    return point;
}

}  // namespace

Result<void> check_ed25519_public_key(std::span<const std::uint8_t> public_key) {
    if (public_key.size() != 32) return std::unexpected(error(CryptoError::Kind::InvalidKey));
    // A key of small order is still a key; only a signature check refuses it.
    auto point = public_key_point(public_key);
    if (!point) return std::unexpected(std::move(point.error()));
    return {};
}

Result<void> verify_ed25519(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature) {
    if (public_key.size() != 32) return std::unexpected(error(CryptoError::Kind::InvalidKey));
    if (signature.size() != 64) return std::unexpected(error(CryptoError::Kind::InvalidSignature));

    // The strict form: both points canonical and of large order, S below the group order L.
    auto key_point = public_key_point(public_key);
    if (!key_point) return std::unexpected(std::move(key_point.error()));
    if (*key_point == PointCheck::SmallOrder)
        return std::unexpected(error(CryptoError::Kind::SignatureMismatch));
    switch (check_point(signature.first(32))) {
        case PointCheck::Internal:
            return std::unexpected(error(CryptoError::Kind::Internal));
        case PointCheck::NotAPoint:
        case PointCheck::SmallOrder:
            return std::unexpected(error(CryptoError::Kind::SignatureMismatch));
        case PointCheck::Valid:
            break;
    }
    Bn order = bn_hex("1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED");
    Bn s = bn_le(signature.subspan(32));
    if (!order || !s) return std::unexpected(error(CryptoError::Kind::Internal));
    if (BN_cmp(s.get(), order.get()) >= 0) return std::unexpected(error(CryptoError::Kind::SignatureMismatch));

    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return std::unexpected(error(CryptoError::Kind::InvalidKey));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return std::unexpected(error(CryptoError::Kind::Internal));
    }
    // OpenSSL wants a non-null pointer even for an empty message.
    static constexpr std::uint8_t kEmpty = 0;
    auto const* message_data = message.empty() ? &kEmpty : message.data();
    int const verdict =
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message_data, message.size());
    if (verdict != 1) return std::unexpected(error(CryptoError::Kind::SignatureMismatch));
    return {};
}

}  // namespace nuvra::crypto
