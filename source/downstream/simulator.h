// The built-in simulator target set: submissions routed to it are accepted
// locally, never sent upstream, and receive a local receipt when asked for.
#pragma once

#include <string>
#include <string_view>

#include "smpp/pdu_codec.h"

constexpr std::string_view kSimulatorTargetSet = "INTERNAL_SMSC_SIM";
constexpr size_t kSimulatorMessageIdLength = 64;

// 64 characters, each random() modulo 62 into digits, then a-z, then A-Z.
std::string makeSimulatorMessageId();

// Whether the local receipt generator is consulted at all: not when
// registered_delivery, replace_if_present_flag, data_coding and
// sm_default_msg_id are all 0.
bool simulatorConsultsReceipt(const SMPP::SMView& submit);
