// The send interface of Kannel (the open-source SMS gateway),
// GET|POST /cgi-bin/sendsms, read the way applications written for it send
// it, so that they move to Tandrel unchanged: the parameters, the answers
// and the delivery-report URL with its %-escapes.
//
// Parameters served: username, password, from, to (several numbers
// separated by blanks), text, charset (UTF-8 by default; ISO-8859-1 and
// UTF-16BE/UCS-2), coding (0 7-bit, 1 8-bit, 2 UCS-2; unset: the alphabet
// the text needs), udh, dlr-mask, dlr-url, validity and deferred (minutes).
// Others are ignored, as Kannel ignores what a service does not use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/text_encoding.h"

namespace messaging {

// Kannel's answers: the status and the body it sends.
struct SendsmsAnswer {
  int status;
  const char* body;
};
constexpr SendsmsAnswer kSendsmsAccepted{202, "0: Accepted for delivery"};
constexpr SendsmsAnswer kSendsmsAuthFailed{403, "Authorization failed for sendsms"};
constexpr SendsmsAnswer kSendsmsNoReceiver{400, "Missing receiver number, rejected"};
constexpr SendsmsAnswer kSendsmsNoSender{400, "Sender missing and no global set, rejected"};
constexpr SendsmsAnswer kSendsmsBadReceiver{400, "Invalid receiver number, rejected"};
constexpr SendsmsAnswer kSendsmsTooManyReceivers{400, "Number of receivers to single message exceeds max limit"};
constexpr SendsmsAnswer kSendsmsEmpty{400, "Text and UDH-less empty messages not allowed"};
constexpr SendsmsAnswer kSendsmsConversion{400, "Charset or body conversion failed"};
constexpr SendsmsAnswer kSendsmsBadParameter{400, "Invalid parameter value, rejected"};

struct SendsmsRequest {
  std::string username;
  std::string password;
  std::string from;
  std::vector<std::string> to;
  // UTF-8 text, or the octets when encoding is Binary.
  std::string content;
  TextEncoding encoding = TextEncoding::Auto;
  std::string udh;  // octets of a user data header the sender gave
  int dlrMask = 0;  // 1 delivered, 2 failed, 4 buffered, 8 SMSC accepted, 16 SMSC refused
  std::string dlrUrl;
  std::optional<uint32_t> validityMinutes;
  std::optional<uint32_t> deferredMinutes;
};

// The query of a GET or the form body of a POST (application/
// x-www-form-urlencoded: "+" is a blank, %XX an octet; a malformed escape
// stays as it stands). On refusal `answer` is what Kannel would answer.
bool parseSendsms(std::string_view query, SendsmsRequest& out, SendsmsAnswer& answer);

// One delivery report to tell the application about.
struct DlrEvent {
  int type = 0;               // %d: one of the dlr-mask bits
  std::string smscAnswer;     // %A: the SMSC's answer or receipt text
  std::string messageId;      // %I: Tandrel's id of the message
  std::string sender;         // %p
  std::string receiver;       // %P
  int64_t unixTime = 0;       // %T, and %t as "YYYY-MM-DD HH:MM:SS" UTC
  std::string smscMessageId;  // %F
  std::string smscName;       // %i
};

// The dlr-url with its escapes filled, each value percent-encoded: %d %A %I
// %p %P %q %Q (the numbers with a leading 00 written +) %T %t %F %i, and %%
// for "%". Any other escape stays as it is.
std::string fillDlrUrl(std::string_view url, const DlrEvent& event);

}  // namespace messaging
