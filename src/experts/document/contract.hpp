#pragma once

// The document decision contract: the model's text out of a cloud reply, and one checked and normalised
// decision out of that text, or one short English message that tells the model what to repair.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "experts/document/records.hpp"

namespace nuvra::document_agent {

// The model id every returned decision names as its `routerModel`.
inline constexpr std::string_view kRouterModel = "gemini-3.8-flash";
inline constexpr double kReadyConfidence = 0.65;

// The InvalidOutput error that carries `message`.
DocumentAgentError invalid(std::string message);

// The first of `output_text`, `text`, `content` and "/response/choices/0/message/content" that holds a
// non-blank string, trimmed; none otherwise.
std::optional<std::string> response_text(const nlohmann::json& reply);

// The contract's rules for a normalised decision, given the request's candidates in request order.
DocumentResult<void> validate_decision(const DocumentRouteDecision& decision,
                                       std::span<const DocumentAttachmentContext> attachments);

// Cuts the JSON object out of `text`, reads it, normalises it (router model, confidence clamped to 0..1,
// optional texts trimmed and blank ones dropped), checks the contract and finally holds the written
// decision to the route tool's output schema, so that every refusal reaches the repair call. Every
// refusal is InvalidOutput.
DocumentResult<DocumentRouteDecision> decode_decision(std::string_view text,
                                                      std::span<const DocumentAttachmentContext> attachments);

}  // namespace nuvra::document_agent
