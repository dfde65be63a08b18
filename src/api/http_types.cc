/*
 * Reads requests and writes answers for the handlers: headers are looked up by a linear
 * case-insensitive scan, query parameters by splitting on "&", each answer writer sets status,
 * content type and body together, and routes are matched by the longest path.
 */
#include "api/http_types.h"

#include "base/strings.h"

namespace meshkeep::api {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query text decoding: "+" is a blank, "%XX" a byte; a malformed escape is
// kept as it is.
std::string DecodeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::string Request::QueryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    // The name is decoded before comparing, so "a%62=1" matches "ab"; the first matching pair
    // wins, and a pair with no "=" returns "".
    if (DecodeQueryComponent(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? "" : DecodeQueryComponent(pair.substr(eq + 1));
  }
  return "";
}

void ReplyError(Response& res, int status, std::string_view message) {
  res.status = status;
  res.content_type = kTextPlain;
  res.body.assign(message);
}

void ReplyJson(Response& res, std::string json, int status) {
  res.status = status;
  // A success ends in a newline, as the answer conventions require.
  json.push_back('\n');
  res.content_type = "application/json";
  res.body = std::move(json);
}

void ReplyEmpty(Response& res, int status) {
  res.status = status;
  res.content_type.clear();
  res.body.clear();
}

const Route* MatchRoute(const std::vector<Route>& routes, std::string_view path) {
  const Route* best = nullptr;
  for (const Route& r : routes) {
    const bool subtree = !r.path.empty() && r.path.back() == '/';
    const bool match = subtree ? path.starts_with(r.path) : path == r.path;
    // Only a strictly longer path replaces the current best, so for "/v1/state" the route
    // "/v1/state" beats "/v1/", and among equal lengths the earlier route stays.
    if (match && (!best || r.path.size() > best->path.size())) best = &r;
  }
  return best;
}

}  // namespace meshkeep::api
