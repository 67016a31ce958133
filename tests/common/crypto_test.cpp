#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace nuvra::crypto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}
std::vector<std::uint8_t> unhex(std::string_view hex) {
    return hex_decode(hex).value();
}

TEST(CryptoSha256, KnownDigests) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(CryptoSha256, IncrementalMatchesOneShotAndRestartsAfterFinish) {
    Sha256 hasher;
    hasher.update("ab");
    hasher.update("");
    hasher.update("c");
    EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
    hasher.update("abc");
    EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
}

TEST(CryptoSha256, FileDigestIsStreamedOverChunks) {
    test::TempDir dir;
    std::string content;
    for (int i = 0; i < 100'000; ++i) content += static_cast<char>(i * 7 % 251);  // spans several read chunks
    std::ofstream(dir.path() / "blob", std::ios::binary) << content;
    EXPECT_EQ(sha256_file_hex(dir.path() / "blob"), sha256_hex(content));

    auto const missing = sha256_file_hex(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CryptoError::Kind::Io);
    EXPECT_EQ(missing.error().display(), "No such file or directory");
}

TEST(CryptoHex, EncodesLowerCaseAndDecodesStrictly) {
    EXPECT_EQ(hex_encode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
    EXPECT_EQ(hex_decode("0001ABff"), bytes_of(std::string_view("\x00\x01\xab\xff", 4)));
    EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
    for (auto const bad : {"abc", "0g", " 00", "0x00"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(CryptoBase64, Rfc4648Vectors) {
    struct Case {
        std::string_view plain, padded, unpadded;
    } const cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(base64_encode(c.plain, Base64::Standard), c.padded);
        EXPECT_EQ(base64_encode(c.plain, Base64::UrlSafeNoPad), c.unpadded);
        EXPECT_EQ(base64_decode(c.padded, Base64::Standard), bytes_of(c.plain)) << c.padded;
        EXPECT_EQ(base64_decode(c.unpadded, Base64::StandardNoPad), bytes_of(c.plain)) << c.unpadded;
    }
}

TEST(CryptoBase64, AlphabetsDifferInTheLastTwoCharacters) {
    std::string_view const bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(base64_encode(bytes, Base64::Standard), "+/+/");
    EXPECT_EQ(base64_encode(bytes, Base64::UrlSafe), "-_-_");
    EXPECT_EQ(base64_encode(bytes.substr(0, 2), Base64::UrlSafe), "-_8=");
    EXPECT_EQ(base64_encode(bytes.substr(0, 2), Base64::StandardNoPad), "+/8");
    EXPECT_EQ(base64_decode("-_8=", Base64::UrlSafe), bytes_of(bytes.substr(0, 2)));
}

TEST(CryptoBase64, DecodingRefusesAnythingNonCanonical) {
    struct Case {
        std::string_view text;
        Base64 variant;
    } const cases[] = {
        {"Zg", Base64::Standard},                                          // padding required
        {"Zg=", Base64::Standard},                                         // short padding
        {"Z===", Base64::Standard},                                        // too much padding
        {"====", Base64::Standard},      {"Zg==Zg==", Base64::Standard},   // padding inside
        {"Zh==", Base64::Standard},                                        // leftover bits set
        {"Zm9=", Base64::Standard},                                        // leftover bits set
        {"Zm9v\n", Base64::Standard},                                      // white space
        {"-_8=", Base64::Standard},                                        // other alphabet
        {"+/8=", Base64::UrlSafe},       {"Zg==", Base64::StandardNoPad},  // padding refused
        {"Z", Base64::StandardNoPad},                                      // one character carries no byte
        {"Zm9vY", Base64::UrlSafeNoPad},
    };
    for (auto const& c : cases) {
        auto const decoded = base64_decode(c.text, c.variant);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().kind, CryptoError::Kind::InvalidEncoding);
    }
}

TEST(CryptoBase64, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    for (auto const variant :
         {Base64::Standard, Base64::StandardNoPad, Base64::UrlSafe, Base64::UrlSafeNoPad}) {
        for (std::size_t length : {254u, 255u, 256u}) {
            std::span const input(all.data(), length);
            EXPECT_EQ(base64_decode(base64_encode(input, variant), variant),
                      std::vector<std::uint8_t>(input.begin(), input.end()));
        }
    }
}

// The decoder takes the text in pieces split anywhere and answers as base64_decode does for the whole.
TEST(CryptoBase64, DecoderTakesPiecesSplitAnywhere) {
    struct Case {
        std::string_view text;
        Base64 variant;
    } const cases[] = {
        {"Zm9vYmFy", Base64::Standard},    {"Zm9vYg==", Base64::Standard},  {"Zm9vYmE=", Base64::Standard},
        {"-_8=", Base64::UrlSafe},         {"Zm9vYmE", Base64::StandardNoPad},
        {"Zm9vYg", Base64::UrlSafeNoPad},  {"Zg=", Base64::Standard},       {"Zg==Zg==", Base64::Standard},
        {"Zm9vY===", Base64::Standard},    {"Zh==", Base64::Standard},      {"Zm9v\nYmFy", Base64::Standard},
        {"Zm9vYmFy=", Base64::Standard},   {"Zg==", Base64::StandardNoPad}, {"Zm9vY", Base64::UrlSafeNoPad},
    };
    for (auto const& c : cases) {
        auto const whole = base64_decode(c.text, c.variant);
        for (std::size_t first = 0; first <= c.text.size(); ++first) {
            for (std::size_t second = first; second <= c.text.size(); ++second) {
                Base64Decoder decoder(c.variant);
                bool const fed = decoder.feed(c.text.substr(0, first)) &&
                                 decoder.feed(c.text.substr(first, second - first)) &&
                                 decoder.feed(c.text.substr(second));
                auto const decoded = std::move(decoder).finish();
                SCOPED_TRACE(::testing::Message() << c.text << " split at " << first << ", " << second);
                ASSERT_EQ(decoded.has_value(), whole.has_value());
                if (whole) {
                    EXPECT_EQ(*decoded, *whole);
                }
                // A piece refused on the way refuses the whole text.
                EXPECT_TRUE(fed || !whole);
            }
        }
    }

    // Past a block of groups, and a text refused partway: refused as a whole, and it stays refused.
    std::string content(1 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
    std::string const text = base64_encode(content);
    Base64Decoder decoder;
    for (std::size_t at = 0; at < text.size(); at += 100'003)
        EXPECT_TRUE(decoder.feed(std::string_view(text).substr(at, 100'003)));
    EXPECT_EQ(std::move(decoder).finish(), bytes_of(content));
    Base64Decoder refusing;
    EXPECT_FALSE(refusing.feed(text.substr(0, 700'000) + "!" + text.substr(700'001)));
    EXPECT_FALSE(refusing.feed("Zm9v"));
    EXPECT_FALSE(std::move(refusing).finish());
}

TEST(CryptoRandom, GivesFreshBytesOfTheRequestedLength) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto const hex = random_hex(16);
        ASSERT_TRUE(hex);
        EXPECT_EQ(hex->size(), 32u);
        EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*hex);
    }
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(random_bytes(0)->size(), 0u);
    EXPECT_EQ(random_bytes(1000)->size(), 1000u);
}

TEST(CryptoConstantTimeEqual, EqualOnlyForTheSameBytesAndLength) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("a1b2", "a1b2"));
    for (auto [a, b] : {std::pair<std::string_view, std::string_view>{"a1b2", "a1b3"},
                        {"a1b2", "a1b"}, {"a1b", "a1b2"}, {"", "a"}, {std::string_view("a\0c", 3), "a"}}) {
        EXPECT_FALSE(constant_time_equal(a, b)) << a << " / " << b;
    }
}

struct Ed25519Vector {
    std::string_view public_key, message, signature;
};

// RFC 8032, section 7.1, tests 1 and 2.
constexpr Ed25519Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595"
     "bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302"
     "aeeb00d291612bb0c00"},
};

TEST(CryptoEd25519, AcceptsTheRfcVectors) {
    for (auto const& v : kRfc8032) {
        EXPECT_TRUE(verify_ed25519(unhex(v.public_key), unhex(v.message), unhex(v.signature))) << v.message;
    }
}

TEST(CryptoEd25519, RefusesTamperingAndMalformedInput) {
    auto const& v = kRfc8032[1];
    auto const key = unhex(v.public_key);
    auto const signature = unhex(v.signature);

    auto other_message = unhex("73");
    EXPECT_EQ(verify_ed25519(key, other_message, signature).error().kind,
              CryptoError::Kind::SignatureMismatch);
    auto flipped = signature;
    flipped[10] ^= 0x01;
    EXPECT_EQ(verify_ed25519(key, unhex(v.message), flipped).error().kind,
              CryptoError::Kind::SignatureMismatch);
    auto const other_key = unhex(kRfc8032[0].public_key);
    EXPECT_EQ(verify_ed25519(other_key, unhex(v.message), signature).error().kind,
              CryptoError::Kind::SignatureMismatch);

    EXPECT_EQ(verify_ed25519(std::span(key).first(31), unhex(v.message), signature).error().kind,
              CryptoError::Kind::InvalidKey);
    EXPECT_EQ(verify_ed25519(key, unhex(v.message), std::span(signature).first(63)).error().kind,
              CryptoError::Kind::InvalidSignature);
}

}  // namespace
}  // namespace nuvra::crypto

namespace nuvra::crypto {
namespace {

// Points OpenSSL's own check lets through: small-order keys and R values, non-canonical encodings.
TEST(CryptoEd25519, StrictFormRefusesSmallOrderAndNonCanonicalPoints) {
    const auto& v = kRfc8032[1];
    const auto key = unhex(v.public_key);
    const auto message = unhex(v.message);
    const auto signature = unhex(v.signature);
    ASSERT_TRUE(verify_ed25519(key, message, signature));

    const char* small_order[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    };
    for (const char* point : small_order) {
        EXPECT_TRUE(check_ed25519_public_key(unhex(point))) << point;
        EXPECT_EQ(verify_ed25519(unhex(point), message, signature).error().kind,
                  CryptoError::Kind::SignatureMismatch)
            << point;
        auto with_r = signature;
        const auto r = unhex(point);
        std::copy(r.begin(), r.end(), with_r.begin());
        EXPECT_FALSE(verify_ed25519(key, message, with_r)) << point;
    }
    // y = p (non-canonical 0), y = p + 1 (non-canonical 1), and x = 0 with the sign bit (identity, order 2).
    for (const char* bad : {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "0100000000000000000000000000000000000000000000000000000000000080",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
        EXPECT_EQ(check_ed25519_public_key(unhex(bad)).error().kind, CryptoError::Kind::InvalidKey) << bad;
    }
    // S + L is the same signature to a lax verifier.
    auto high_s = signature;
    const auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = high_s[32 + i] + order[i] + carry;
        high_s[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_EQ(verify_ed25519(key, message, high_s).error().kind, CryptoError::Kind::SignatureMismatch);
}

}  // namespace
}  // namespace nuvra::crypto
