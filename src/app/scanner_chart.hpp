// Two direct requests of the manual scanner that `_call_claude` cannot make: the chart analysis
// (one or two screenshots with a question and the "chart-analyzer" skill) and the week's macro
// check (unlimited web search). Each is one request, no retry and no model switch, read the key
// from ANTHROPIC_API_KEY before anything, and answers JSON text, never throws. The chart analysis
// adds its cost to `cost_chart`; the macro check counts the searches it ran in its cost.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <string>

namespace zetrona::app {

inline constexpr const char* CHART_BUILTIN_SKILL =
    "Tu es un analyste technique senior. Analyse le ou les charts fournis de façon structurée : tendance, niveaux "
    "clés, figures, setup actionnable.";
inline constexpr const char* MACRO_CALM_SUMMARY = "Semaine calme — aucun catalyseur macro majeur identifié.";

// `images`: a list of {`b64`, `mime`}. Without any image the answer is a `chart_error` at once.
std::string run_chart_analysis(const Json& images, const std::string& question, const std::string& lang = "fr");

struct MacroOptions {
  platform::Clock* clock = nullptr;  // the local date of the message (null: system)
};
std::string run_macro_check(const std::string& lang = "fr", const MacroOptions& options = {});

}  // namespace zetrona::app
