// The debug console served at /debug to a browser on this machine: a live view of the shared output
// ring, polled every 2 s through /debug/stream, each line coloured by its kind and shown as text.
// Its script and style are files of their own, so the page runs under a strict content policy.
#pragma once

#include <string_view>

namespace zetrona::app {

std::string_view debug_console_html();
std::string_view debug_console_js();
std::string_view debug_console_css();

}  // namespace zetrona::app
