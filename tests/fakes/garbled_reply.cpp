#include "fakes/garbled_reply.hpp"

namespace zetrona::testing {

const char* garbled_name(Garbled how) {
  switch (how) {
    case Garbled::none: return "none";
    case Garbled::bad_gateway: return "502";
    case Garbled::gateway_timeout: return "504";
    case Garbled::html_page: return "200 HTML";
    case Garbled::cut_body: return "200 cut body";
  }
  return "?";
}

ScriptedAnswer garble(ScriptedAnswer answer, Garbled how) {
  auto page = [&](int status, const std::string& title) {
    answer.status = status;
    answer.content_type = "text/html";
    answer.body = "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>";
  };
  switch (how) {
    case Garbled::none: break;
    case Garbled::bad_gateway: page(502, "502 Bad Gateway"); break;
    case Garbled::gateway_timeout: page(504, "504 Gateway Time-out"); break;
    case Garbled::html_page: page(200, "Maintenance"); break;
    case Garbled::cut_body:
      answer.status = 200;
      answer.body = answer.body.substr(0, answer.body.size() / 2);
      break;
  }
  return answer;
}

}  // namespace zetrona::testing
