// Arguments nested far past the JSON readers' limit, sent to the real program's commands through the
// headless host: every call is refused with an error, and the program keeps answering.

#include <gtest/gtest.h>

#include <string>

#include "cloud/cloud_fixture.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

constexpr int kDepth = 10'000;

std::string deep_array() { return std::string(kDepth, '[') + std::string(kDepth, ']'); }

std::string deep_object() {
    std::string text;
    for (int i = 0; i < kDepth; ++i) text += R"({"a":)";
    return text + "1" + std::string(kDepth, '}');
}

struct DeepCall {
    std::string_view name;
    std::string command;
    std::string key;  // the argument that carries the deep value
    std::string body;
};

TEST(DeepArgumentsProcess, EveryCommandRefusesThemAndTheProgramStaysUp) {
    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin());

    const DeepCall calls[] = {
        {"sync, only argument, array", "get_failed_channel_deliveries", "expertId",
         R"({"expertId":)" + deep_array() + "}"},
        {"sync, first argument, object", "resend_channel_delivery", "expertId",
         R"({"expertId":)" + deep_object() + R"(,"deliveryId":"d1"})"},
        {"sync, last argument, array", "resend_channel_delivery", "deliveryId",
         R"({"expertId":"e1","deliveryId":)" + deep_array() + "}"},
        {"sync, record argument, object", "save_visual_work_state", "state", R"({"state":)" + deep_object() + "}"},
        {"async, only argument, object", "delete_channel_binding", "expertId", R"({"expertId":)" + deep_object() + "}"},
        {"async, first argument, array", "get_legal_document_preview", "expertId",
         R"({"expertId":)" + deep_array() + R"(,"conversationId":"c1","attachmentId":"a1"})"},
        {"async, last argument, object", "get_legal_document_preview", "attachmentId",
         R"({"expertId":"e1","conversationId":"c1","attachmentId":)" + deep_object() + "}"},
        {"async, free-form argument, array", "create_canvas_assistant_plan", "payload",
         R"({"payload":)" + deep_array() + R"(,"idempotencyKey":"k1"})"},
    };
    for (const DeepCall& call : calls) {
        const Json reply = program.call_text(call.command, call.body);
        EXPECT_EQ(reply["ok"], false) << call.name;
        const std::string error = reply.value("error", "");
        // Refused by the argument's reader, naming the argument and the command, or by the host for the
        // whole body; either way because of the nesting.
        EXPECT_NE(error.find("recursion limit exceeded"), std::string::npos) << call.name << ": " << error;
        if (error.starts_with("invalid args")) {
            EXPECT_EQ(error, "invalid args `" + call.key + "` for command `" + call.command +
                                 "`: recursion limit exceeded")
                << call.name;
        }
        EXPECT_EQ(program.call("has_cloud_session"), Json({{"ok", true}, {"value", false}})) << call.name;
    }
}

}  // namespace
}  // namespace nuvra
