// The scanner facade: the one header the bridge and the engine's scan loop read the scan services
// from, under their own names: the scan cache and folders, the journal and histories, the skill
// and model helpers, the manual scan and the research record, and the pre-market readings of the
// engine. It adds no logic of its own.
#pragma once

#include "app/bridge_engine.hpp"
#include "app/research_engine.hpp"
#include "app/scanner_chart.hpp"
#include "app/scanner_commands.hpp"
#include "app/scanner_funcs.hpp"
#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/cost_counter.hpp"
#include "core/journal.hpp"
#include "core/scan_cache.hpp"
#include "selection/jorvane_scan.hpp"

namespace zetrona::app::scanner {

using core::_accumulate_cost;
using core::_add_to_journal;
using core::_cache_get;
using core::_cache_set;
using core::_call_claude;
using core::_extract_json;
using core::_load_history_raw;
using core::_load_journal_raw;
using core::_load_skill_file;
using core::_save_to_history;
using core::_skill_cache;
using core::clear_scan_cache;
using core::DATA_ROOT;
using core::delete_journal_entry;
using core::export_journal_csv;
using core::get_history;
using core::get_journal;
using core::get_journal_stats;
using core::update_journal_entry;

using app::get_jv_status_pm_fields;
using app::get_premarket_status;
using app::run_chart_analysis;
using app::run_command;
using app::run_full_scan;
using app::run_macro_check;
using app::run_research;

}  // namespace zetrona::app::scanner
