#pragma once
// The request target of a parsed request, taken apart.

#include "shell/request.h"

namespace tally::shell {

// Fills request.path (percent-decoded), request.rawQuery and request.host from request.target,
// request.method and the Host field: an absolute target's authority wins over the field, and
// "*" and CONNECT's authority form are kept as they are. False for a target that names no
// resource or holds a bad percent escape.
bool splitTarget(requestContext& request);

// Whether `value` is a Host field value of RFC 9110 7.2: uri-host with an optional ":" port,
// or empty. Non-ASCII names must come percent-encoded; user information has no place.
bool isValidHost(std::string_view value);

// RFC 9112 3.2: no request has more than one Host field or an invalid one, and every HTTP/1.1
// request has one.
bool hasAcceptableHost(const requestContext& request);

}  // namespace tally::shell
