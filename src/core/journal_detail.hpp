// Helpers shared by the journal's source files (not for other modules).
#pragma once

#include "platform/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zetrona::core::journal_detail {

// A finite number, or a text that reads whole as one; anything else is nothing.
std::optional<double> num(const Json& v);
// obj[key], or null when absent.
Json field(const Json& obj, std::string_view key);
// Present and not null.
bool is_set(const Json& obj, std::string_view key);
// A number as JSON, whole values as integers (quantities read back as 100, not 100.0).
Json qty_json(double v);
// The journal clock's local time in a strftime-like form.
std::string local_now(const char* fmt);
// JSON text of an answer (non-ASCII kept).
std::string answer(const Json& value);
std::string error_answer(const std::string& text);

// Reads the list. A file that does not parse (or holds no list) is moved aside and reads as empty;
// an I/O error answers nothing with `error` set.
std::optional<Json> read_journal(std::string* error);
// Locked read-change-write of the list: `change` gets the stored list (empty when missing or set
// aside) and answers whether to save. A failed write is tried once more; answers false, with
// `error`, when nothing could be saved. `change` may run twice and must start from what it gets.
bool change_journal(const std::function<bool(Json&)>& change, std::string* error = nullptr);
// The entry with this id in the list, or nothing.
Json* find_entry(Json& list, const std::string& id);
// Locked change of the entry with this id (`edit` may run twice). Answers {ok, id}, or the error:
// the failed write, else `missing` when no entry has that id.
std::string edit_entry(const std::string& id, const std::function<void(Json&)>& edit, const std::string& missing);
// Same for any list file (histories).
bool change_list_file(const std::string& path, const std::function<bool(Json&)>& change, std::string* error);

}  // namespace zetrona::core::journal_detail
