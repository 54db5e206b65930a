/*
 * Builds random simulator message ids and tells whether a submission's fields call for a local
 * receipt.
 */
#include "downstream/simulator.h"

#include <cstdlib>

namespace {

constexpr char kIdAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(sizeof kIdAlphabet - 1 == 62);

}  // namespace

std::string makeSimulatorMessageId() {
  std::string id(kSimulatorMessageIdLength, '0');
  // random() % 62 lies in 0..61, so each character is one of the alphabet's digits or letters.
  for (char& c : id) c = kIdAlphabet[random() % 62];
  return id;
}

bool simulatorConsultsReceipt(const SMPP::SMView& submit) {
  return submit.registered_delivery != 0 || submit.replace_if_present_flag != 0 ||
         submit.data_coding != 0 || submit.sm_default_msg_id != 0;
}
