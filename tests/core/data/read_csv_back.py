"""Reads an exported journal CSV with Python's csv module and checks it holds the journal's rows."""
import csv
import json
import sys

COLUMNS = ("id date time ticker mode company price verdict_class verdict_title verdict_sub stars score_detail "
           "squeeze_score sizing trade_taken result outcome_manual pnl pnl_r entry_real exit_real intended_entry "
           "posted_limit fill_entry entry_slippage entry_slippage_pct spread_cost fill_vs_limit_cost latency_ms "
           "fill_status filled_qty intended_qty intended_target intended_stop fill_exit exit_slippage "
           "exit_slippage_pct slippage_cost_total commission pnl_broker pnl_zetrona pnl_source fills_source "
           "notes").split()


def cell(v):
    return "" if v is None else str(v)


def main(csv_path, journal_path):
    with open(journal_path, encoding="utf-8") as f:
        entries = json.load(f)
    with open(csv_path, encoding="utf-8-sig", newline="") as f:
        rows = list(csv.reader(f))
    want = [COLUMNS] + [[cell(e.get(c)) for c in COLUMNS] for e in entries]
    if rows != want:
        for i, (got, exp) in enumerate(zip(rows, want)):
            if got != exp:
                print("row", i, "got", got, "want", exp)
        print("rows", len(rows), "want", len(want))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
