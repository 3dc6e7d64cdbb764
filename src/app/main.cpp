// Zetrona AI: the desktop program (no command-line arguments).
#include "app/startup.hpp"

int main() { return zetrona::app::run_program(zetrona::platform::make_webview_host); }
