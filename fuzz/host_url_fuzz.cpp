// Building an XRPC request URL from the host setting (--server, a PDS
// endpoint from a DID document). The whole input is the host text.
//
// Beside not crashing: an accepted host gives a URL made of a lower-case
// scheme, the host's own authority (taken verbatim, with a non-empty host
// and no path, query or fragment in it), "/xrpc/", the method and the encoded
// parameters, and nothing else.

#include "fuzz_support.h"
#include "net/http.h"
#include "net/http_client.h"
#include "net/xrpc.h"

namespace oxel::fuzz {
namespace {

constexpr std::string_view kTail = "/xrpc/dev.oxel.repo.uploadFile?tag=a+b&tag=%3C%26%3E";

void checkUrl(std::string_view host, std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  require(schemeEnd != std::string_view::npos && schemeEnd > 0, "the URL has a scheme");
  std::string_view scheme = url.substr(0, schemeEnd);
  require(scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string_view::npos,
          "the scheme is in lower case");
  require(url.ends_with(kTail), "the URL ends with the method and its parameters");
  std::string_view authority = url.substr(schemeEnd + 3, url.size() - schemeEnd - 3 - kTail.size());
  require(authority.find_first_of("/?#") == std::string_view::npos, "the authority holds no path, query or fragment");
  require(host.find(authority) != std::string_view::npos, "the authority is the host's own");
  std::size_t at = authority.rfind('@');
  require(authority.size() > (at == std::string_view::npos ? 0 : at + 1), "the host is not empty");
  for (char c : url) require(static_cast<unsigned char>(c) > 0x1F && c != 0x7F, "the URL holds no control character");
}

}  // namespace
}  // namespace oxel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel;
  std::string host(fuzz::asText(data, size));
  // Building a request sends nothing: one client, with no settings from the
  // environment, serves every input.
  static HttpClient http{HttpClientOptions{}};
  XrpcClient client(host, http);
  XrpcRequest request{.method = "POST", .nsid = "dev.oxel.repo.uploadFile", .params = {{"tag", {"a b", "<&>"}}}};
  Result<HttpRequest> built = client.buildRequest(request);
  if (built) fuzz::checkUrl(host, built->url);
  return 0;
}
