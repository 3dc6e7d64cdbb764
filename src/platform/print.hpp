// The one print function of the program. Every module writes its French lines through it; a line
// is written whole (no two threads' lines interleave) to standard output, which the output capture
// tees into the dated logs.
#pragma once

#include <string_view>

namespace zetrona::platform {

void print_line(std::string_view line);
// Same, to standard error (the streams of the modules that report through their own logger).
void eprint_line(std::string_view line);

}  // namespace zetrona::platform
