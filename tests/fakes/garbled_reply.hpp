// What reaches the client instead of a service's answer when the request was carried out but the
// answer went wrong on its way back: a gateway's 502 or 504 page, a 200 HTML page (a proxy or a
// maintenance page), or the service's JSON cut short. The fakes apply it to an answer they made.
#pragma once

#include "fakes/fake_http_server.hpp"

namespace zetrona::testing {

enum class Garbled { none, bad_gateway, gateway_timeout, html_page, cut_body };
inline constexpr Garbled GARBLED_REPLIES[] = {Garbled::bad_gateway, Garbled::gateway_timeout, Garbled::html_page,
                                              Garbled::cut_body};
const char* garbled_name(Garbled how);
// `answer` as the client receives it after `how`.
ScriptedAnswer garble(ScriptedAnswer answer, Garbled how);

}  // namespace zetrona::testing
