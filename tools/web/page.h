// The status page: one HTML document with its style and script inline, marked with a nonce that
// the Content-Security-Policy of the same response names, so that nothing else may run or load.
// The script polls /api/status and draws the server, the chart, the queues and the jobs.
#pragma once

#include <string>

namespace qweb {

// How often the page asks for new data, in milliseconds (never more often than every two
// seconds).
inline constexpr int kPollMilliseconds = 2000;

// A fresh nonce: 18 random bytes in base64 (24 characters).
std::string NewNonce();

// The page with `nonce` on its style and script elements.
std::string PageHtml(const std::string& nonce);

// The Content-Security-Policy for a page with `nonce`: no source outside this server, script and
// style only with the nonce, requests only to this server. Without a nonce (the JSON and error
// replies), nothing at all.
std::string ContentSecurityPolicy(const std::string& nonce);

}  // namespace qweb
