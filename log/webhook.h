// HTTP form posts of the chat-webhook outputs ("jianliao", "slack").
#pragma once

#include <map>
#include <string>

#include "err/err.h"

namespace zelvane {

// The form body: keys in ascending order, key=value pairs joined by "&", each escaped as a
// URL query component (space as "+").
std::string encodeForm(const std::map<std::string, std::string>& form);

// Posts the form to `url` (http or https, redirects followed, the peer's certificate checked
// against the system's trust anchors). Returns the transport failure, or "Post webhook failed
// <status text> <status number>" for an answer other than 200. The answer's body is dropped.
// Thread safety: any thread; each call has a client of its own.
error postWebhookForm(const std::string& url, const std::map<std::string, std::string>& form);

}  // namespace zelvane
