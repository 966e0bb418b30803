// Names and other untrusted text made safe for each place a response puts
// them: JSON strings (read by the page, which shows them as text only),
// Content-Disposition's two forms, and the query of a request.
#pragma once

#include <string>

namespace velmoth_tool {

// `text` as a JSON string, quotes included: UTF-8 as it is (anything else
// as U+FFFD), with quotes, backslashes, controls, '<', '>', '&' and the
// line separators escaped, so that the string is inert even where a
// browser mistakes the document for HTML.
std::string JsonText(const std::string& text);

// A Content-Disposition header value for a download named `name` (UTF-8):
// an ASCII fallback (anything else, quotes, backslashes and controls as
// '_') and the exact name percent-encoded in the RFC 5987 form.
std::string AttachmentDisposition(const std::string& name);

// The value of `key` in the query of `target` ("/path?a=1&b=2"), as it
// stands (tokens are hex); empty when absent.
std::string QueryValue(const std::string& target, const std::string& key);

// `target` without its query.
std::string TargetPath(const std::string& target);

}  // namespace velmoth_tool
