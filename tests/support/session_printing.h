#pragma once
// How a failing assertion shows a CLI session: its reply's JSON on one line.
#include <ostream>

#include "engine/code_sessions/code_sessions.h"
#include "engine/common/json.h"

namespace engine::code_sessions {
inline void PrintTo(const SessionSummary& s, std::ostream* out) { *out << json::compact(to_json(s)); }
}  // namespace engine::code_sessions
