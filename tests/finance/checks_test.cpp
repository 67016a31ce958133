// The finance decision checks at their boundaries, the reply text's places and the decision's cut out of
// a reply.

#include <gtest/gtest.h>

#include "experts/finance/finance_agent.hpp"
#include "finance/decisions.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace fa = finance_agent;

using finance_test::chat;
using finance_test::consult;
using finance_test::with;
Json clarify() {
    return Json{{"route", "clarify"}, {"sourceType", "none"}, {"confidence", 0.2}, {"reply", "哪个月？"}};
}
Json analysis() {
    return Json{{"route", "finance_analysis"},
                {"sourceType", "attachments"},
                {"analysisAction", "reconcile"},
                {"confidence", 0.9}};
}
Json document(std::string action) {
    return Json{{"route", "finance_document"},
                {"sourceType", "none"},
                {"documentAction", std::move(action)},
                {"confidence", 0.9}};
}

// "ok" or the check's message.
std::string check(const Json& decision, bool confirmation = false) {
    auto read = fa::read_decision(decision.dump());
    if (!read) return "read: " + read.error();
    auto checked = fa::normalize_decision(*read, confirmation);
    if (checked) return "ok";
    EXPECT_EQ(checked.error().kind(), FinanceAgentError::Kind::InvalidOutput);
    return checked.error().message();
}

TEST(FinanceChecks, ContractRulesInOrder) {
    struct Case {
        const char* what;
        Json decision;
        std::string expected;
        bool confirmation = false;
    };
    const std::string low = "low-confidence decisions must request clarification";
    const std::string non_document = "non-document route cannot contain document actions or output";
    const std::vector<Case> cases = {
        {"context flag without scopes", with(consult(), {{"needsContext", true}}),
         "needsContext must agree with explicit contextScopes"},
        {"scopes without the flag", with(consult(), {{"contextScopes", {"tasks"}}}),
         "needsContext must agree with explicit contextScopes"},
        {"initial memory ask passes at once", with(consult(), {{"needsMemory", true}, {"confidence", 0.1}}),
         "ok"},
        {"initial context ask passes at once",
         with(analysis(),
              {{"needsContext", true}, {"contextScopes", {"conversation"}}, {"officeFormats", {"xlsx"}}}),
         "ok"},
        {"confirmation still asking for memory", with(consult(), {{"needsMemory", true}}),
         "context confirmation must return an executable route or clarify", true},
        {"0.65 passes", with(consult(), {{"confidence", 0.65}}), "ok"},
        {"0.6499 fails", with(consult(), {{"confidence", 0.6499}}), low},
        {"low clarify passes", clarify(), "ok"},
        {"analysis with a format", with(analysis(), {{"officeFormats", {"xlsx"}}}), non_document},
        {"chat with inventory", with(chat(), {{"needsFileInventory", true}}), non_document},
        {"consult may name a title",
         with(consult(), {{"documentTitle", "t"}, {"useReferencedContent", true}}), "ok"},
        {"vision without attachments", with(chat(), {{"needsVision", true}}),
         "vision requires attachment source"},
        {"web without query", with(consult(), {{"needsWeb", true}, {"searchQuery", "  "}}),
         "requested retrieval requires a model-authored searchQuery"},
        {"knowledge with query", with(consult(), {{"needsKnowledge", true}, {"searchQuery", "增值税"}}),
         "ok"},
        {"attachment name on consult", with(consult(), {{"sourceAttachmentName", "a.xlsx"}}),
         "selected attachment requires attachment source"},
        {"api url trimmed", with(consult(), {{"sourceType", "api"}, {"apiUrl", " https://api.example.com"}}),
         "ok"},
        {"api url in capitals",
         with(consult(), {{"sourceType", "api"}, {"apiUrl", "HTTPS://api.example.com"}}),
         "api source requires an explicit HTTPS apiUrl"},
        {"api url over http", with(consult(), {{"sourceType", "api"}, {"apiUrl", "http://api.example.com"}}),
         "api source requires an explicit HTTPS apiUrl"},
        {"browser over http", with(consult(), {{"sourceType", "browser"}, {"targetUrl", "http://a.cn"}}),
         "ok"},
        {"browser over ftp", with(consult(), {{"sourceType", "browser"}, {"targetUrl", "ftp://a.cn"}}),
         "browser source requires an explicit HTTP(S) targetUrl"},
        {"chat without reply", with(chat(), {{"reply", nullptr}}),
         "chat requires either a direct reply or an attachment-backed vision request"},
        {"chat reply from attachments", with(chat(), {{"sourceType", "attachments"}}),
         "chat requires either a direct reply or an attachment-backed vision request"},
        {"chat vision",
         with(chat(), {{"sourceType", "attachments"}, {"needsVision", true}, {"reply", nullptr}}), "ok"},
        {"analysis without action", with(analysis(), {{"analysisAction", nullptr}}),
         "finance_analysis requires analysisAction"},
        {"blank clarify", with(clarify(), {{"reply", "   "}}), "clarify route requires reply"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.decision, c.confirmation), c.expected) << c.what;
}

TEST(FinanceChecks, DocumentRulesInOrder) {
    struct Case {
        const char* what;
        Json decision;
        std::string expected;
    };
    const std::string exactly_one =
        "delete requires exactly one of inventory, exact target keys, or no matches";
    const std::vector<Case> cases = {
        {"no action", with(document("create"), {{"documentAction", nullptr}}),
         "document route requires documentAction"},
        {"summarize with docx before its source", with(document("summarize"), {{"officeFormats", {"docx"}}}),
         "non-output document action cannot request an Office file"},
        {"read to the desktop",
         with(document("read"), {{"saveToDesktop", true}, {"sourceAttachmentName", "a"}}),
         "non-output document action cannot request an Office file"},
        {"read without source", document("read"), "document source action requires sourceAttachmentName"},
        {"read of a named file", with(document("read"), {{"sourceAttachmentName", "a.xlsx"}}), "ok"},
        {"modify without source", with(document("modify"), {{"officeFormats", {"docx"}}}),
         "modify/export requires an attachment or referenced content"},
        {"export of referenced content",
         with(document("export"), {{"useReferencedContent", true}, {"officeFormats", {"xlsx"}}}), "ok"},
        {"delete of referenced content",
         with(document("delete"), {{"useReferencedContent", true}, {"deleteTargetKeys", {"k"}}}),
         "delete requires a real attachment, not referenced chat content"},
        {"delete of keys", with(document("delete"), {{"deleteTargetKeys", {"file-1"}}}), "ok"},
        {"delete asking the inventory", with(document("delete"), {{"needsFileInventory", true}}), "ok"},
        {"delete with nothing", document("delete"), exactly_one},
        {"delete with keys and inventory",
         with(document("delete"), {{"deleteTargetKeys", {"k"}}, {"needsFileInventory", true}}), exactly_one},
        {"delete naming a source",
         with(document("delete"), {{"deleteTargetKeys", {"k"}}, {"sourceAttachmentName", "a"}}), exactly_one},
        {"extract without fragment", with(document("extract"), {{"sourceAttachmentName", "a"}}),
         "extract requires fragmentQuery"},
        {"create with delete keys",
         with(document("create"), {{"deleteTargetKeys", {"k"}}, {"officeFormats", {"docx"}}}),
         "delete target fields are reserved for delete"},
        {"create without format", document("create"),
         "file-producing document action requires officeFormats"},
        {"create of a sheet", with(document("create"), {{"officeFormats", {"xlsx"}}}), "ok"},
        {"document clarify", with(document("clarify"), {{"reply", "哪个文件？"}}), "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.decision), c.expected) << c.what;
}

TEST(FinanceChecks, OptionalTextsAreTrimmedInPlace) {
    auto decision = fa::read_decision(
        with(consult(), {{"reply", "  答复 "}, {"searchQuery", "\u3000 "}, {"documentTitle", " 标题"}})
            .dump());
    ASSERT_TRUE(decision);
    ASSERT_TRUE(fa::normalize_decision(*decision, false));
    EXPECT_EQ(decision->reply, "答复");
    EXPECT_EQ(decision->search_query, std::nullopt);
    EXPECT_EQ(decision->document_title, "标题");
}

TEST(FinanceReplyText, PlacesInOrder) {
    struct Case {
        const char* what;
        Json reply;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"output_text first", Json::parse(R"({"output_text":" a ","text":"b"})"), "a"},
        {"blank text falls through to the choice",
         Json::parse(R"({"text":"  ","choices":[{"message":{"content":" c "}}]})"), "c"},
        {"parts joined with nothing between",
         Json::parse(R"({"output":[{"content":[{"text":"{\"a\""},{"type":"x"},"y",{"text":":1}"}]}]})"),
         "{\"a\":1}"},
        {"only the first existing pointer counts",
         Json::parse(
             R"({"response":{"choices":[{"message":{"content":5}}]},"choices":[{"message":{"content":"x"}}]})"),
         std::nullopt},
        {"nothing", Json::parse(R"({"other":"x"})"), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(fa::response_text(c.reply), c.expected) << c.what;
}

TEST(FinanceDecode, CutAndRead) {
    const std::string decision = chat().dump();
    EXPECT_TRUE(fa::decode_model_decision("```json\n" + decision + "\n```"));
    const auto twice = fa::decode_model_decision(decision + " 以及 " + decision);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().message().starts_with("trailing characters")) << twice.error().message();
    const std::vector<std::pair<std::string, std::string>> cut = {
        {"没有", "JSON object start is missing"},
        {"{", "JSON object end is missing"},
        {"} 然后 {", "JSON object delimiters are reversed"},
    };
    for (const auto& [text, message] : cut) {
        const auto decoded = fa::decode_model_decision(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().display(), "finance router returned invalid output: " + message);
    }
}

}  // namespace
}  // namespace nuvra
