#include <gtest/gtest.h>

#include <fstream>

#include "designer/designer_fixture.hpp"
#include "experts/designer/preview.hpp"
#include "experts/designer/prompts.hpp"
#include "experts/designer/restore.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"

namespace nuvra::ecommerce_designer {
namespace {

namespace stdfs = std::filesystem;
using json_record::Json;

Json capabilities(double points = 4.0) {
    Json items = Json::array();
    for (const char* intent : {"image_generate", "main_image", "detail_images", "image_edit"})
        items.push_back({{"intent", intent}, {"capability_version", "2026-06-01"}, {"available", true}, {"points_from", points}});
    return Json{{"capabilities", items}};
}

Json shot(const std::string& role, std::vector<std::string> facts = {}) {
    return {{"role", role}, {"title", role + " 标题"}, {"prompt", role + " 画面"}, {"acceptanceCriteria", role + " 验收"},
            {"factIds", facts}};
}

class DesignPreviewTest : public ::testing::Test {
  protected:
    DesignPreviewTest() {
        files_ = *FileToolService::create(dir_.path() / "config", dir_.path() / "workspaces");
        root_ = files_->workspace_root();
        test::write_png(root_ / "a.png", 40, 30, 10);
        test::write_png(root_ / "b.png", 40, 30, 20);
        test::write_png(root_ / "c.png", 40, 30, 30);
    }

    std::string at(const char* name) const { return (root_ / name).string(); }

    EcommerceDesignInput request(Json json) const {
        if (!json.contains("sourcePaths")) json["sourcePaths"] = Json::array();
        if (!json.contains("prompt")) json["prompt"] = "做图";
        auto read = json_record::from_value<EcommerceDesignInput>(json);
        EXPECT_TRUE(read) << read.error();
        return *read;
    }

    DesignerResult<EcommerceDesignPreview> preview(const Json& json, const Json& document = capabilities(),
                                                   std::string_view expert = "visual") {
        return service_.preview_for_expert(*files_, document, request(json), expert);
    }

    std::string refusal(const Json& json, std::string_view expert = "visual") {
        const auto made = preview(json, capabilities(), expert);
        return made ? std::string("(previewed)") : made.error().display();
    }

    nuvra::test::FakeClock clock_;
    nuvra::test::TempDir dir_;
    std::shared_ptr<FileToolService> files_;
    stdfs::path root_;
    EcommerceDesignerService service_;
};

TEST_F(DesignPreviewTest, ContractInOrder) {
    const std::string p = "invalid design request: ";
    const Json five_main = Json::array({shot("promotion"), shot("selling-point"), shot("detail"), shot("scene"),
                                        shot("white-background")});
    const Json four_main = Json::array({shot("promotion"), shot("selling-point"), shot("detail"), shot("scene")});
    Json reordered = five_main;
    std::swap(reordered[0], reordered[1]);
    const Json five_detail =
        Json::array({shot("hero"), shot("comparison"), shot("craft-detail"), shot("scene"), shot("spec-service")});
    const Json user_fact = {{"id", "f1"}, {"statement", "纯棉"}, {"sourceType", "user_text"}, {"sourceImageKey", nullptr},
                            {"requiredInImage", true}};
    Json keyed_user_fact = user_fact;
    keyed_user_fact["sourceImageKey"] = "k1";
    Json blank_attachment = user_fact;
    blank_attachment["sourceType"] = "attachment";
    blank_attachment["sourceImageKey"] = "  ";
    Json optional_fact = user_fact;
    optional_fact["requiredInImage"] = false;
    std::vector<std::string> thirty_three(33, "x.png");
    const struct {
        Json request;
        std::string expected;
        const char* expert = "visual";
    } cases[] = {
        {{{"intent", "image_generate"}}, p + "expert_id is required", " \u3000"},
        {{{"intent", "image_generate"}, {"skillId", "nuvra.visual.Poster"}}, p + "skill_id is not an installed visual skill"},
        {{{"intent", "image_generate"}, {"prompt", " \u3000 "}}, p + "prompt must not be empty"},
        {{{"intent", "image_edit"}, {"sourcePaths", {"1", "2", "3", "4"}}}, p + "at most 3 source images are supported"},
        {{{"intent", "image_edit"}, {"count", 2}, {"sourcePaths", thirty_three}}, p + "at most 32 source images are supported"},
        {{{"intent", "image_generate"}, {"sourcePaths", {"1", "2"}}, {"sourceImageKeys", {"k", " k "}}},
         p + "source_image_keys must contain one distinct validated key per selected source path"},
        {{{"intent", "image_generate"}, {"sourcePaths", {"1", "2", "3"}}, {"sourceImageKeys", {"k1", "k2"}}},
         p + "source_image_keys must contain one distinct validated key per selected source path"},
        {{{"intent", "image_generate"}, {"sourcePaths", {"1"}}, {"sourceImageKeys", {" "}}},
         p + "source_image_keys must contain one distinct validated key per selected source path"},
        {Json::object(), p + "semantic router must provide an explicit image intent"},
        {{{"intent", "detail_images"}}, p + "detail_images requires the description image skill"},
        {{{"intent", "main_image"}, {"editScope", "whole_image"}}, p + "局部编辑范围未确认或底图不唯一，未开始生成"},
        {{{"intent", "image_edit"}, {"editScope", "current_annotation"}, {"count", 1}, {"sourcePaths", {"1", "2"}}},
         p + "局部编辑范围未确认或底图不唯一，未开始生成"},
        {{{"intent", "image_edit"}, {"editScope", "region"}, {"sourcePaths", {"1"}}}, p + "局部编辑范围未确认或底图不唯一，未开始生成"},
        {{{"intent", "main_image"}, {"skillId", "nuvra.visual.description_images"}},
         p + "description image skill requires detail_images or image_edit intent"},
        {{{"intent", "image_edit"}}, p + "this image route requires at least one source image"},
        {{{"intent", "image_edit"}, {"count", 0}, {"sourcePaths", {"1"}}},
         p + "multi-image edit requires whole_image scope and one ordered source/shot pair per output"},
        {{{"intent", "image_edit"}, {"count", 2}, {"editScope", "whole_image"}, {"sourcePaths", {"1", "2"}},
          {"sourceImageKeys", {"k1", "k2"}}, {"shotPlan", {shot("a")}}},
         p + "multi-image edit requires whole_image scope and one ordered source/shot pair per output"},
        {{{"intent", "image_generate"}, {"factualEvidence", {user_fact, user_fact}}, {"shotPlan", {shot("a", {"f1"})}}},
         p + "factual_evidence must contain distinct facts with explicit valid provenance"},
        {{{"intent", "image_generate"}, {"factualEvidence", {keyed_user_fact}}},
         p + "factual_evidence must contain distinct facts with explicit valid provenance"},
        {{{"intent", "image_generate"}, {"factualEvidence", {blank_attachment}}},
         p + "factual_evidence must contain distinct facts with explicit valid provenance"},
        {{{"intent", "image_generate"}, {"shotPlan", {shot("a", {"f1"})}}},
         p + "shot_plan fact_ids must be distinct references to factual_evidence"},
        {{{"intent", "image_generate"}, {"factualEvidence", {user_fact}}, {"shotPlan", {shot("a", {"f1", " f1"})}}},
         p + "shot_plan fact_ids must be distinct references to factual_evidence"},
        {{{"intent", "image_generate"}, {"factualEvidence", {user_fact}}, {"shotPlan", {shot("a")}}},
         p + "every required_in_image fact must be referenced by at least one shot"},
        {{{"intent", "image_generate"}, {"factualEvidence", {user_fact}}},
         p + "every required_in_image fact must be referenced by at least one shot"},
        {{{"intent", "main_image"}, {"skillId", "nuvra.visual.product_image"}}, p + "main image skill requires set_type"},
        {{{"intent", "main_image"}, {"skillId", "nuvra.visual.product_image"}, {"setType", "custom"}},
         p + "custom main image set requires an explicit count"},
        {{{"intent", "main_image"}, {"skillId", "nuvra.visual.product_image"}, {"setType", "standard_full"}, {"count", 4},
          {"shotPlan", four_main}},
         p + "standard_full main image set requires the ordered five-role contract"},
        {{{"intent", "main_image"}, {"skillId", "nuvra.visual.product_image"}, {"setType", "standard_full"}, {"count", 4},
          {"shotPlan", five_main}},
         p + "main image skill requires one distinct valid shot per output"},
        {{{"intent", "main_image"}, {"skillId", "nuvra.visual.product_image"}, {"setType", "standard_full"},
          {"shotPlan", reordered}},
         p + "standard_full main image set requires the ordered five-role contract"},
        {{{"intent", "detail_images"}, {"skillId", "nuvra.visual.description_images"}},
         p + "description image skill requires set_type"},
        {{{"intent", "detail_images"}, {"skillId", "nuvra.visual.description_images"}, {"setType", "custom"}},
         p + "custom detail image set requires an explicit count"},
        {{{"intent", "detail_images"}, {"skillId", "nuvra.visual.description_images"}, {"setType", "standard_full"},
          {"shotPlan", five_main}},
         p + "standard_full detail image set requires the ordered five-role contract"},
        {{{"intent", "detail_images"}, {"skillId", "nuvra.visual.description_images"}, {"setType", "custom"},
          {"count", 2}, {"shotPlan", {shot("hero"), shot("hero")}}},
         p + "description image skill requires one distinct valid shot per output"},
        {{{"intent", "image_generate"}, {"count", 2}}, p + "multi-image production requires one shot per output"},
        {{{"intent", "image_generate"}, {"count", 2}, {"shotPlan", {shot("a"), shot("a")}}},
         p + "multi-image production requires one distinct valid shot per output"},
        {{{"intent", "image_generate"}, {"shotPlan", {shot(" ")}}},
         p + "multi-image production requires one distinct valid shot per output"},
        {{{"intent", "main_image"}, {"setType", "custom"}}, p + "set_type is only supported by product main or detail image skills"},
        {{{"intent", "image_generate"}, {"size", "1024X1024"}}, p + "unsupported image size"},
        {{{"intent", "image_generate"}, {"size", " 1024x1024"}}, p + "unsupported image size"},
        {{{"intent", "image_edit"}, {"sourcePaths", {"/nowhere/a.png"}}}, "path does not exist: /nowhere/a.png"},
        {{{"intent", "image_generate"}, {"factualEvidence", {optional_fact}}}, "(previewed)"},
        {{{"intent", "main_image"}, {"skillId", "nuvra.visual.product_image"}, {"setType", "standard_full"},
          {"shotPlan", five_main}},
         "(previewed)"},
        {{{"intent", "detail_images"}, {"skillId", "nuvra.visual.description_images"}, {"setType", "standard_full"},
          {"shotPlan", five_detail}},
         "(previewed)"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.request, c.expert), c.expected) << c.request.dump();
    // Nothing refused was stored.
    EXPECT_EQ(service_.previews.with_lock([](auto& map) { return map.size(); }).value(), 3u);
}

TEST_F(DesignPreviewTest, SourcesAreResolvedSnapshottedAndKeyed) {
    const stdfs::path link = root_ / "link.png";
    stdfs::create_symlink(root_ / "a.png", link);
    EXPECT_EQ(refusal({{"intent", "image_edit"}, {"sourcePaths", {at("a.png"), link.string()}}}),
              "invalid design request: duplicate source images are not allowed");
    const stdfs::path outside = dir_.path() / "outside.png";
    test::write_png(outside, 4, 4);
    EXPECT_EQ(refusal({{"intent", "image_edit"}, {"sourcePaths", {outside.string()}}}),
              "path is outside authorized directories: " + outside.string());

    // A multi-image edit: each source carries its key, and the scope, skill and name are kept as normalised.
    const auto made = preview({{"intent", "image_edit"},
                               {"count", 2},
                               {"editScope", "whole_image"},
                               {"skillId", "  nuvra.visual.poster "},
                               {"productName", "  "},
                               {"prompt", "  换背景 "},
                               {"sourcePaths", {at("a.png"), at("b.png")}},
                               {"sourceImageKeys", {" k1", "k2 "}},
                               {"shotPlan", {shot("a"), shot("b")}}});
    ASSERT_TRUE(made) << made.error().display();
    const NormalizedDesignInput& input = made->input;
    ASSERT_EQ(input.sources.size(), 2u);
    EXPECT_EQ(input.sources[0].source_image_key, "k1");
    EXPECT_EQ(input.sources[1].source_image_key, "k2");
    EXPECT_EQ(input.sources[1].path, at("b.png"));
    EXPECT_EQ(input.sources[1].width, 40u);
    EXPECT_EQ(input.skill_id, "nuvra.visual.poster");
    EXPECT_EQ(input.product_name, std::nullopt);
    EXPECT_EQ(input.prompt, "换背景");
    EXPECT_EQ(input.count, 2);
    EXPECT_EQ(input.size, "1024x1024");
    EXPECT_EQ(input.set_type, std::nullopt);
}

TEST_F(DesignPreviewTest, OutputCountAndSizeByIntent) {
    EXPECT_EQ(preview({{"intent", "image_generate"}, {"count", 0}})->input.count, 1);
    EXPECT_EQ(preview({{"intent", "main_image"}})->input.count, 1);
    EXPECT_EQ(preview({{"intent", "image_edit"}, {"sourcePaths", {at("a.png"), at("b.png"), at("c.png")}}})->input.count, 1);
    const auto detail = preview({{"intent", "detail_images"},
                                 {"skillId", "nuvra.visual.description_images"},
                                 {"setType", "custom"},
                                 {"count", 1},
                                 {"shotPlan", {shot("hero")}}});
    ASSERT_TRUE(detail) << detail.error().display();
    EXPECT_EQ(detail->input.size, "864x1536");
    EXPECT_EQ(detail->input.set_type, ImageSetType::Custom);
    EXPECT_EQ(refusal({{"intent", "image_edit"}, {"sourcePaths", {"1", "2", "3", "4"}}}),
              "invalid design request: at most 3 source images are supported");
}

TEST_F(DesignPreviewTest, PricingFromTheCapabilityDocument) {
    // The first main_image item is switched off; the second names its version and price in camelCase.
    const Json document = {{"capabilities",
                            {{{"intent", "main_image"}, {"available", false}, {"capability_version", "old"}, {"points_from", 1}},
                             {{"intent", "image_generate"}, {"capability_version", "g"}, {"points_from", 1}},
                             {{"intent", "main_image"}, {"capabilityVersion", " v2 "}, {"pointsFrom", " 2.5 "}}}}};
    const Json five_main = Json::array({shot("promotion"), shot("selling-point"), shot("detail"), shot("scene"),
                                        shot("white-background")});
    const auto main = preview({{"intent", "main_image"},
                               {"skillId", "nuvra.visual.product_image"},
                               {"setType", "standard_full"},
                               {"shotPlan", five_main}},
                              document);
    ASSERT_TRUE(main) << main.error().display();
    EXPECT_EQ(main->estimated_points, 12.5);
    EXPECT_EQ(main->capability_version, "v2");
    EXPECT_EQ(main->input.set_type, ImageSetType::StandardFull);

    const auto three = preview({{"intent", "image_generate"}, {"count", 3}, {"shotPlan", {shot("a"), shot("b"), shot("c")}}},
                               capabilities(0.123456));
    ASSERT_TRUE(three);
    EXPECT_EQ(three->estimated_points, 0.3704);

    const struct {
        Json item;
        bool available;
    } items[] = {
        {{{"intent", "image_generate"}, {"capability_version", "v"}, {"points_from", nullptr}, {"pointsFrom", 2}}, false},
        {{{"intent", "image_generate"}, {"capability_version", "v"}, {"estimate", {{"points_from", 2}}}}, true},
        {{{"intent", "image_generate"}, {"capability_version", "v"}, {"pricing", {{"points_from", "0"}}}}, true},
        {{{"intent", "image_generate"}, {"capability_version", " "}, {"points_from", 2}}, false},
        {{{"intent", "image_generate"}, {"capability_version", nullptr}, {"capabilityVersion", "v"}, {"points_from", 2}},
         false},
        {{{"intent", "image_generate"}, {"capability_version", "v"}, {"points_from", -1}}, false},
        {{{"intent", "image_generate"}, {"capability_version", "v"}, {"points_from", "2.5 points"}}, false},
        {{{"intent", "image_generate"}, {"capability_version", "v"}}, false},
        {{{"intent", "image_generate"}, {"available", "no"}, {"capability_version", "v"}, {"points_from", 1}}, true},
    };
    for (const auto& c : items) {
        const auto offer = capability_offer(Json{{"capabilities", {c.item}}}, DesignIntent::ImageGenerate);
        EXPECT_EQ(offer.has_value(), c.available) << c.item.dump();
        if (!offer) {
            EXPECT_EQ(offer.error().display(), "canvas capability is unavailable: image_generate");
        }
    }
    EXPECT_EQ(preview({{"intent", "image_generate"}}, Json::object()).error().display(),
              "canvas capability is unavailable: image_generate");
}

TEST_F(DesignPreviewTest, IdentityExpiryAndTheStoredCopy) {
    const auto first = preview({{"intent", "image_generate"}, {"sourcePaths", {at("a.png")}}});
    const auto second = preview({{"intent", "image_generate"}, {"sourcePaths", {at("a.png")}}});
    ASSERT_TRUE(first && second);
    const std::int64_t now = nuvra::test::FakeClock::kDefaultNowMs;
    EXPECT_TRUE(first->task_id.starts_with(fmt::format("design-{}-", now))) << first->task_id;
    EXPECT_NE(first->task_id, second->task_id);
    EXPECT_EQ(first->expires_at_ms, now + 1'800'000);
    EXPECT_EQ(first->expert_id, "visual");
    EXPECT_EQ(first->steps, sop_steps());
    const auto fingerprint = input_fingerprint(first->input, "2026-06-01", 4.0);
    EXPECT_EQ(first->preview_id, owned_preview_id(*fingerprint, "visual", first->task_id));
    EXPECT_EQ(first->acceptance_criteria,
              (std::vector<std::string>{"输出数量为 1 张", "请求尺寸为 1024x1024，最终文件保留模型原始画幅",
                                        "每个结果均可解码，且不执行裁切、补边或重采样", "下载结果通过文件大小和 SHA256 校验",
                                        "正式结果与任务报告保存到当前任务工作区"}));

    EXPECT_EQ(service_.stored_preview(first->preview_id), *first);
    EXPECT_EQ(service_.stored_preview("design-preview-none").error().display(), "design preview was not found");

    // Expiring exactly now survives the purge of a later preview; a millisecond later it is gone.
    clock_.advance(std::chrono::milliseconds(1'800'000));
    EXPECT_TRUE(service_.stored_preview(first->preview_id));
    ASSERT_TRUE(preview({{"intent", "image_generate"}}));
    EXPECT_TRUE(service_.stored_preview(first->preview_id));
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(service_.stored_preview(first->preview_id).error().display(), "design preview has expired");
    ASSERT_TRUE(preview({{"intent", "image_generate"}}));
    EXPECT_EQ(service_.stored_preview(first->preview_id).error().display(), "design preview was not found");
}

TEST_F(DesignPreviewTest, WithShotsTheCriteriaListEveryShot) {
    const auto made = preview({{"intent", "image_generate"}, {"count", 2}, {"shotPlan", {shot("a"), shot("b")}}});
    ASSERT_TRUE(made);
    const auto& criteria = made->acceptance_criteria;
    ASSERT_EQ(criteria.size(), 8u);
    EXPECT_EQ(criteria[5], "套图在一次 Image-2 批量请求中按 2 个独立职责生成，不拆分为逐张付费请求");
    EXPECT_EQ(criteria[6], "a 标题：a 验收");
    EXPECT_EQ(criteria[7], "b 标题：b 验收");
}

TEST_F(DesignPreviewTest, APoisonedLockFailsWithoutAPreview) {
    std::ignore = service_.previews.with_lock([](auto&) -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(refusal({{"intent", "image_generate"}}), "invalid design request: preview lock is poisoned");
    EXPECT_EQ(service_.stored_preview("x").error().display(), "invalid design request: preview lock is poisoned");
}

// ---------------------------------------------------------------------------------------- restore

class DesignRestoreTest : public DesignPreviewTest {
  protected:
    EcommerceDesignPreview made(double points = 4.0, const char* expert = "visual") {
        auto out = service_.preview_for_expert(
            *files_, capabilities(points),
            request({{"intent", "image_edit"}, {"count", 2}, {"editScope", "whole_image"},
                     {"sourcePaths", {at("a.png"), at("b.png")}}, {"sourceImageKeys", {"k1", "k2"}},
                     {"shotPlan", {shot("a"), shot("b")}}}),
            expert);
        EXPECT_TRUE(out) << out.error().display();
        return *out;
    }

    // The preview with its id made anew for its (changed) contents, as a page could compute it.
    static EcommerceDesignPreview reissued(EcommerceDesignPreview preview) {
        const double per_output = preview.estimated_points / std::max<double>(preview.input.count, 1);
        preview.preview_id = owned_preview_id(*input_fingerprint(preview.input, preview.capability_version, per_output),
                                              preview.expert_id, preview.task_id);
        return preview;
    }

    std::string restore(EcommerceDesignPreview preview) {
        const auto restored = restarted_.restore_preview(*files_, std::move(preview));
        return restored ? std::string("(restored)") : restored.error().display();
    }

    EcommerceDesignerService restarted_;
};

TEST_F(DesignRestoreTest, AnUnchangedPreviewComesBackAndIsStored) {
    const EcommerceDesignPreview preview = made(2.5);
    const auto restored = restarted_.restore_preview(*files_, preview);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(*restored, preview);
    EXPECT_EQ(restarted_.stored_preview(preview.preview_id), preview);
    const auto entry = restarted_.previews.with_lock([&](auto& map) { return map.at(preview.preview_id); });
    EXPECT_EQ(entry->fingerprint, *input_fingerprint(preview.input, preview.capability_version, 2.5));
    EXPECT_EQ(entry->points_per_output, 2.5);
    EXPECT_TRUE(verify_preview(*entry));
    EXPECT_EQ(restore(preview), "(restored)");  // twice is harmless
}

TEST_F(DesignRestoreTest, ChangedContentsAreRefused) {
    const EcommerceDesignPreview preview = made();
    const std::string foreign = "invalid design request: persisted preview fingerprint does not match its frozen input";
    EcommerceDesignPreview raised = preview;
    raised.estimated_points += 1;
    EcommerceDesignPreview other_task = preview;
    other_task.task_id = "design-1-1";
    EcommerceDesignPreview other_expert = preview;
    other_expert.expert_id = "copywriter";
    EcommerceDesignPreview other_prompt = preview;
    other_prompt.input.prompt = "改过";
    for (const auto& changed : {raised, other_task, other_expert, other_prompt}) EXPECT_EQ(restore(changed), foreign);

    // Priced at 1.00014 per output the estimate 2.0003 derives 1.00015 on restore, which rounds differently.
    EXPECT_EQ(restore(made(1.00014)), foreign);

    EcommerceDesignPreview expired = preview;
    clock_.advance(std::chrono::milliseconds(1'800'001));
    EXPECT_EQ(restore(expired), "design preview has expired");
}

TEST_F(DesignRestoreTest, TheShortIdServesTheVisualExpertOnly) {
    EcommerceDesignPreview preview = made();
    const std::string fingerprint = *input_fingerprint(preview.input, preview.capability_version, 4.0);
    preview.preview_id = "design-preview-" + fingerprint.substr(0, 24);
    EXPECT_EQ(restore(preview), "(restored)");

    EcommerceDesignPreview other = made(4.0, "copywriter");
    other.preview_id = "design-preview-" + fingerprint.substr(0, 24);
    EXPECT_EQ(restore(other), "invalid design request: persisted preview fingerprint does not match its frozen input");

    // The short id names no task: another task under it finds the entry and is refused, which stays.
    EcommerceDesignPreview another_task = preview;
    another_task.task_id = "design-5-5";
    EXPECT_EQ(restore(another_task), "invalid design request: persisted preview belongs to another task");
    EXPECT_EQ(restarted_.stored_preview(preview.preview_id)->task_id, preview.task_id);
}

TEST_F(DesignRestoreTest, SourcesMustBeUnchangedAndInsideTheRoots) {
    const EcommerceDesignPreview preview = made();
    test::write_png(root_ / "b.png", 40, 30, 21);
    EXPECT_EQ(restore(preview), "source image changed after preview: " + at("b.png"));
    stdfs::remove(root_ / "b.png");
    EXPECT_EQ(restore(preview), "path does not exist: " + at("b.png"));
    EXPECT_TRUE(restarted_.previews.with_lock([](auto& map) { return map.empty(); }).value());
}

TEST_F(DesignRestoreTest, PathsAndTaskIdsFromThePageAreHeldToTheirMintedForms) {
    const EcommerceDesignPreview preview = made();

    // A snapshot path that resolves elsewhere than it reads, or lies outside the roots.
    EcommerceDesignPreview dotted = preview;
    dotted.input.sources[0].path = (root_ / "." / "a.png").string();
    EXPECT_EQ(restore(reissued(dotted)),
              "invalid design request: persisted preview fingerprint does not match its frozen input");
    const stdfs::path outside = dir_.path() / "a.png";
    stdfs::copy_file(root_ / "a.png", outside);
    EcommerceDesignPreview escaped = preview;
    escaped.input.sources[0].path = outside.string();
    EXPECT_EQ(restore(reissued(escaped)), "path is outside authorized directories: " + outside.string());

    for (const char* task : {"task-1", "design-1", "design-1-x", "design--1", "design-1-2-3"}) {
        EcommerceDesignPreview foreign = preview;
        foreign.task_id = task;
        EXPECT_EQ(restore(reissued(foreign)), "invalid design request: persisted preview belongs to another task") << task;
    }
    EcommerceDesignPreview minted = preview;
    minted.task_id = "design-17-3";
    EXPECT_EQ(restore(reissued(minted)), "(restored)");
}

}  // namespace
}  // namespace nuvra::ecommerce_designer
