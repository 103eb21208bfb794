#pragma once
// The request target of a parsed request, taken apart.

#include "shell/request.h"

namespace tally::shell {

// Fills request.path (percent-decoded), request.rawQuery and request.host from request.target,
// request.method and the Host field: an absolute target's authority wins over the field, and
// "*" and CONNECT's authority form are kept as they are. False for a target that names no
// resource or holds a bad percent escape.
bool splitTarget(requestContext& request);

}  // namespace tally::shell
