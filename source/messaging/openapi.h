// The OpenAPI 3.1 description of the messaging listener, served at
// GET /v1/openapi.json: its routes, their answers and the webhook calls the
// daemon makes, so that a customer generates a client (or checks one)
// against what this build actually answers instead of against prose.
//
// The document says what the request readers enforce (message_request.h,
// kannel_sendsms.h) and takes their limits and Kannel's answer texts from
// them where they are shared constants, so that the two cannot drift apart
// unnoticed; the node tests check every answer of a running daemon against
// it.
#pragma once

#include <string>

namespace messaging {

// The document as compact JSON. Built and serialised on first use (safe from
// any thread), then the same string for the life of the process: it depends
// on nothing configured, so every answer can share it.
const std::string& openApiDocument();

}  // namespace messaging
