// The engine's prompt templates and the one way they are filled.
//
// Templates name their places as %(name)s. Filling is a single left-to-right pass, so a value
// that itself contains "%(...)s" (code, a reply quoted back) is inserted verbatim and never
// substituted again.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::agents::prompts {

using Places = std::vector<std::pair<std::string_view, std::string>>;

// Throws std::logic_error for a place the template names but `places` lacks: a programming
// error that a test run finds at once.
std::string fill(std::string_view tmpl, const Places& places);

extern const char* const OBJECTIVES_USER;
extern const char* const BUILD_FILE_USER;
extern const char* const BUILD_FIX_USER;
extern const char* const PLAN_TARGETS_USER;
extern const char* const BUILD_CHANGESET_USER;
extern const char* const REVIEW_PRODUCT_USER;

}  // namespace tarvik::agents::prompts
