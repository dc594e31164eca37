// An in-memory view that keeps what the bridge posts to it, parsed.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/web_view.h"

class FakeWebView : public WebView {
public:
    void PostWebMessageAsJson(std::string json_utf8) override {
        texts.push_back(json_utf8);
        messages.push_back(nlohmann::json::parse(json_utf8));
    }
    std::vector<std::string> texts;
    std::vector<nlohmann::json> messages;
};
