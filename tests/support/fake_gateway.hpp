// The fake gateway for gateway-command tests: a FakeHttpServer whose every request gets one JSON reply
// (written with unsorted keys and nested objects, so a test sees the command parse it and sort it), plus
// a helper that runs one command through the real dispatcher.
#pragma once

#include <chrono>
#include <string>

#include "lib/registry.hpp"
#include "support/fake_http_server.hpp"
#include "util/json.hpp"

namespace testing_support {

// The default reply body, as sent, and as the page must receive it (parsed, keys sorted, compact).
inline constexpr const char* kGatewayReply =
    R"({ "z": 1, "ok": true, "a": {"y": [ {"k": 2, "c": null} ], "b": "\u00e9"} })";
inline constexpr const char* kGatewayReplySorted =
    "{\"a\":{\"b\":\"\xC3\xA9\",\"y\":[{\"c\":null,\"k\":2}]},\"ok\":true,\"z\":1}";

class FakeGateway : public FakeHttpServer {
public:
    FakeGateway() { set_default(FakeReply::json(kGatewayReply)); }
};

// Runs `name` with `args` through lib::dispatch with a recording handle, pumping the main loop until it
// answers or `limit` passes (then the test fails and the answer is empty).
lib::Answer run_command(const std::string& name, const util::Json& args,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace testing_support
