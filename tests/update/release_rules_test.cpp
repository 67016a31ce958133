#include <gtest/gtest.h>

#include "update/update_manager.hpp"
#include "update_test_support.hpp"

namespace nuvra {
namespace {

using update_manager::is_newer;
using update_manager::safe_relative;
using update_manager::verify_v2_item;
using update_manager::version;

std::string relative_error(std::string_view path) {
    auto checked = safe_relative(path);
    return checked ? "ok" : checked.error();
}

TEST(UpdatePaths, SafeRelativeTable) {
    const std::string bad_path = "更新路径无效。";
    const std::string bad_name = "更新路径包含非法文件名。";
    std::string long_ok = std::string(100, 'a') + "/" + std::string(119, 'b');
    ASSERT_EQ(long_ok.size(), 220u);
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {long_ok, "ok"},
        {long_ok + "c", bad_path},
        {"", bad_path},
        {"a\\b", bad_path},
        {"/a", bad_path},
        {"a//b", bad_name},
        {"a/", bad_name},
        {"a/./b", bad_name},
        {"..", bad_name},
        {"a/b.", bad_name},
        {"a/b ", bad_name},
        {"a\tb", bad_name},
        {"a\nb", bad_name},
        {"a\x7f", bad_name},
        {"a\xc2\x85", bad_name},
        {"C:", bad_name},
        {"a*b", bad_name},
        {".hidden/ x", "ok"},
        {"con", bad_name},
        {"Con.txt", bad_name},
        {"dir/aux.tar.gz", bad_name},
        {"COM1", bad_name},
        {"lpt9.log", bad_name},
        {"COM0", bad_name},
        {"COM10", "ok"},
        {"console", "ok"},
        {"LPT", "ok"},
        {"COM\xc2\xb9", "ok"},
        {"文档/说明.txt", "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(relative_error(c.path), c.expected) << c.path;
}

TEST(UpdateVersions, GrammarAndOrder) {
    const std::string shape = "版本必须是三段整数，例如 2.1.0。";
    for (std::string_view bad : {"2.1", "2.1.0.0", " 2.1.0", "2.1.0-beta", "2..0", "+2.1.0", ""}) {
        ASSERT_FALSE(version(bad)) << bad;
        EXPECT_EQ(version(bad).error(), shape) << bad;
    }
    EXPECT_EQ(version("18446744073709551616.0.0").error(), "版本过大");
    EXPECT_EQ(*version("02.010.3"), (Version{2, 10, 3}));
    EXPECT_TRUE(is_newer("2.0.0", "2.0.10"));
    EXPECT_FALSE(is_newer("2.0.10", "2.0.9"));
    EXPECT_FALSE(is_newer("2.0", "3.0.0"));
    EXPECT_FALSE(is_newer("2.0.0", "2.0.0"));
}

// A 63-byte signature: a short key must be refused before the signature length is looked at.
SignedUpdateItem short_signature_item(SignedUpdateItem item) {
    item.signature = crypto::base64_encode(std::string(63, 'x'));
    return item;
}

class SignedRelease : public ::testing::Test {
  protected:
    std::string verify(const SignedUpdateItem& item, const UpdateV2Query& query = test::client_query()) {
        auto verified = verify_v2_item(item, query, "dist-a", roots);
        return verified ? "ok" : verified.error();
    }
    std::string verify_release(const UpdateV2Release& release, const UpdateV2Query& query = test::client_query()) {
        return verify(key.envelope(test::payload_of(release)), query);
    }

    test::SigningKey key;
    std::map<std::string, std::string> roots{{"k1", key.public_base64()}};
};

TEST_F(SignedRelease, AcceptsAGoodEnvelope) {
    const std::string payload = test::payload_of(test::client_release());
    auto verified = verify_v2_item(key.envelope(payload), test::client_query(), "dist-a", roots);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->release.releaseId, "rel-2.1.0");
    EXPECT_EQ(verified->keyId, "k1");
    EXPECT_EQ(verified->payload, payload);
}

TEST_F(SignedRelease, RefusesEachStepWithItsText) {
    const std::string payload = test::payload_of(test::client_release());
    SignedUpdateItem good = key.envelope(payload);

    SignedUpdateItem unpadded = good;
    while (unpadded.payload.ends_with('=')) unpadded.payload.pop_back();
    if (unpadded.payload == good.payload) unpadded.payload += "A";
    EXPECT_EQ(verify(unpadded), "更新清单 payload不是合法 Base64。");

    SignedUpdateItem bad_signature = good;
    bad_signature.signature = "abc";
    EXPECT_EQ(verify(bad_signature), "更新清单签名不是合法 Base64。");

    SignedUpdateItem unknown = good;
    unknown.keyId = "k2";
    EXPECT_EQ(verify(unknown), "更新签名 keyId 不在本地信任根中。");
    roots["k1"] = "not base64";
    EXPECT_EQ(verify(good), "本地更新公钥不是合法 Base64。");
    roots["k1"] = crypto::base64_encode(std::string(31, 'x'));
    EXPECT_EQ(verify(short_signature_item(good)), "本地更新公钥长度无效。");
    roots["k1"] = key.public_base64();
    EXPECT_EQ(verify(short_signature_item(good)), "更新签名长度无效。");

    // y = 2 is no point of the curve.
    std::string not_a_point(32, '\0');
    not_a_point[0] = 2;
    roots["k1"] = crypto::base64_encode(not_a_point);
    EXPECT_EQ(verify(good), "本地更新公钥无效。");
    roots["k1"] = key.public_base64();

    // Signed without the domain tag, or over the Base64 text.
    SignedUpdateItem untagged = good;
    untagged.signature = crypto::base64_encode(key.sign(payload));
    EXPECT_EQ(verify(untagged), "更新清单签名验证失败。");
    SignedUpdateItem over_text = good;
    over_text.signature = crypto::base64_encode(key.sign(std::string(update_manager::kSignatureDomain) + good.payload));
    EXPECT_EQ(verify(over_text), "更新清单签名验证失败。");

    // Signed by another key under the trusted id.
    test::SigningKey foreign;
    EXPECT_EQ(verify(foreign.envelope(payload)), "更新清单签名验证失败。");

    EXPECT_EQ(verify(key.envelope(R"({"schemaVersion":2})")), "签名清单 payload JSON 无效。");
}

// R = identity, S = 0 verifies under the identity key for every message in OpenSSL 3.0's own check.
TEST_F(SignedRelease, RefusesTheIdentityKeyForgery) {
    std::string identity(32, '\0');
    identity[0] = 1;
    roots["k1"] = crypto::base64_encode(identity);
    std::string signature(64, '\0');
    signature[0] = 1;
    SignedUpdateItem forged{crypto::base64_encode(test::payload_of(test::client_release())), "k1",
                            crypto::base64_encode(signature)};
    EXPECT_EQ(verify(forged), "更新清单签名验证失败。");
}

TEST_F(SignedRelease, ReleaseRulesAtTheirBoundaries) {
    auto with = [](auto change) {
        UpdateV2Release release = test::client_release();
        change(release);
        return release;
    };
    EXPECT_EQ(verify_release(with([](auto& r) { r.size = 268'435'456; })), "ok");
    EXPECT_EQ(verify_release(with([](auto& r) { r.size = 268'435'457; })), "更新编号、文件名或包大小无效。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.size = 0; })), "v2 更新清单缺少合法版本、包大小或 SHA-256。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.sha256 = std::string(64, 'A'); })), "ok");
    EXPECT_EQ(verify_release(with([](auto& r) { r.sha256 = std::string(63, 'a'); })),
              "v2 更新清单缺少合法版本、包大小或 SHA-256。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.sha256 = std::string(65, 'a'); })),
              "v2 更新清单缺少合法版本、包大小或 SHA-256。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.version = "2.0.0"; })),
              "v2 更新版本不高于当前版本，禁止降级或重复安装。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.minimumVersion = "2.0.1"; })), "当前版本低于此更新所需的最低版本。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.migrationRequirements = {"db"}; })),
              "此更新需要尚未支持的数据迁移，请联系发行方。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.packageName = "pkg/app.zip"; })), "更新编号、文件名或包大小无效。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.packageName = "con.zip"; })), "更新路径包含非法文件名。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.channel = "Stable"; })), "v2 更新清单与请求范围不匹配。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.distributionId = "dist-b"; })), "v2 更新清单与请求范围不匹配。");
    EXPECT_EQ(verify_release(with([](auto& r) { r.version = "2.1"; })), "版本必须是三段整数，例如 2.1.0。");
}

TEST_F(SignedRelease, PayloadMembersAndDefaults) {
    auto value = json_record::to_value(test::client_release());
    value["extra"] = 1;
    value.erase("addedFeatures");
    EXPECT_EQ(verify(key.envelope(value.dump())), "ok");
    value.erase("restartRequired");
    EXPECT_EQ(verify(key.envelope(value.dump())), "签名清单 payload JSON 无效。");
}

}  // namespace
}  // namespace nuvra
