// Conversions between configuration JSON values and plain values, the secret
// mask for everything shown to a person, and the file serialisation.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// An integer setting: any JSON number (floating point truncated toward zero,
// clamped to the 64-bit range) or a boolean as 0/1. Any other type throws the
// JSON library's type_error, which the loader reports as "Exception %s".
int64_t jsonInteger(const nlohmann::json& value);

// The string elements of an array, in order; other elements are skipped.
// Anything but an array gives an empty list.
std::vector<std::string> jsonStringElements(const nlohmann::json& value);

// What a secret looks like wherever the configuration is shown.
inline constexpr const char* kSecretMask = "********";

// True for the member names that hold secrets: "password", "password_hash",
// "auth.client_secret", "auth_header", "auth_password", "http_auth_header",
// "auth.builtin_token", and the credentials of the token endpoint
// ("client_secret", "refresh_token", "access_token").
bool isSecretMember(const std::string& name);

// A copy of the value in which every secret member, at any depth, reads
// kSecretMask. An empty string stays empty: it reveals nothing and tells the
// reader that no secret is set.
nlohmann::json maskSecrets(const nlohmann::json& value);

// The configuration file text: 2-blank indentation, members in byte order,
// UTF-8 written as is, a newline at the end. Never throws (invalid UTF-8 is
// replaced rather than aborting a save).
std::string serialiseConfig(const nlohmann::json& document);

// The text of an exception from the JSON boundary, fit for a log line: a
// parse error gives its byte position only, never the input it read (a
// malformed document or request body may hold a password).
std::string jsonErrorText(const std::exception& e);
