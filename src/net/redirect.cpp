// Redirects are followed here rather than inside libcurl, whose own policy
// (drop Authorization on another host, keep the body) would carry a login's
// password to wherever a server points.

#include "net/redirect.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "base/ascii.h"

namespace oxel {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool carriesSecrets(const HttpRequest& request) {
  return request.body.present() || request.headers.has("Authorization");
}

// A 303 turns PUT or DELETE into GET as well, while 301 and 302 rewrite only POST: a PUT answered
// by 302 goes out again as a PUT.
bool becomesGet(const HttpRequest& request, int status) {
  if (status == 303) return request.method != "HEAD";
  return (status == 301 || status == 302) && request.method == "POST";
}

}  // namespace

Origin originOf(const std::string& url) {
  Origin origin;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  // The flag lets a scheme that libcurl cannot transfer still parse, so that followRedirect can
  // name it in its refusal.
  if (handle == nullptr ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return origin;
  }
  // With CURLU_DEFAULT_PORT an https URL without a port yields "443" and so equals one that spells
  // it out. A part that cannot be read stays empty.
  auto take = [&handle](CURLUPart part, std::string& into) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, CURLU_DEFAULT_PORT) == CURLUE_OK) into = toLowerAscii(value);
    curl_free(value);
  };
  take(CURLUPART_SCHEME, origin.scheme);
  take(CURLUPART_HOST, origin.host);
  take(CURLUPART_PORT, origin.port);
  return origin;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<HttpRequest> followRedirect(const HttpRequest& request, int status, const std::string& target) {
  Origin from = originOf(request.url);
  Origin to = originOf(target);
  // Must come before the origins are compared: two unreadable URLs both give an empty Origin and
  // would count as equal.
  if (to.scheme != "http" && to.scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme \"{}\"", to.scheme));
  }
  std::string shown = withoutUserInfo(target);
  if (from.scheme == "https" && to.scheme != "https") {
    return fail(fmt::format("refused a redirect from https to http: \"{}\"", shown));
  }
  // Moving from http to https on the same host changes the origin too, so such a request is
  // refused there as well.
  if (from != to && carriesSecrets(request)) {
    return fail(fmt::format(
        "refused a redirect to another host, port or scheme: \"{}\" (the request carries credentials or a body "
        "meant for {}:{} only)",
        shown, from.host, from.port));
  }
  HttpRequest next = request;
  next.url = target;
  // Judged after the origin check, so a POST with a body answered by 303 to another host is
  // refused, although the GET would carry no body.
  if (becomesGet(request, status)) {
    next.method = "GET";
    next.body = RequestBody();
    next.reopenBody = nullptr;
    next.contentLength = -1;
    next.headers.remove("Content-Type");
    return next;
  }
  if (!request.body.present()) return next;
  if (!request.reopenBody) return fail("the request body cannot be sent a second time");
  auto body = request.reopenBody();
  if (!body) return fail(wrap("reopening", body.error()));
  next.body = std::move(*body);
  return next;
}

}  // namespace oxel
