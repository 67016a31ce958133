#include "common/sidecar_reply.hpp"

#include <gtest/gtest.h>

#include "common/json_record.hpp"

namespace nuvra {
namespace {

using Kind = sidecar_reply::Kind;

// A reply whose result nests `depth` arrays deep inside the reply object.
std::string reply_line(int depth) {
    return R"({"id":7,"ok":true,"result":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
}

TEST(SidecarReply, NestingPastTheLimitIsAProtocolFault) {
    // The reply object is the first level.
    const auto at_limit = sidecar_reply::read(reply_line(json_record::kRecursionLimit - 2), 7);
    EXPECT_EQ(at_limit.kind, Kind::Result) << at_limit.what;
    for (const int depth : {json_record::kRecursionLimit - 1, 10'000}) {
        const auto deep = sidecar_reply::read(reply_line(depth), 7);
        EXPECT_EQ(deep.kind, Kind::Protocol) << depth;
        EXPECT_EQ(deep.what, "recursion limit exceeded at line 1 column 154") << depth;
        EXPECT_TRUE(deep.result.is_null());
    }
    EXPECT_TRUE(sidecar_reply::read("{", 7).what.starts_with("[json.exception.parse_error.101]"));
}

}  // namespace
}  // namespace nuvra
