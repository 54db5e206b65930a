// Where the ESME sessions are found by id from the upstream side: the
// downstream loop enters each session as it is admitted and bound, and
// removes it when it closes; the submit_sm_resp relay looks it up. The
// downstream side sees only this interface, so it does not depend on the
// upstream side that implements it (the message tracker).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class SMPPSessionServer;

class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  // The handle does not keep the session alive.
  virtual void registerSession(uint64_t sessionid, const std::weak_ptr<SMPPSessionServer>& session) = 0;
  virtual void registerSessionSystemID(uint64_t sessionid, const std::string& systemId) = 0;
  // Forgets both entries of a session that has closed.
  virtual void removeSession(uint64_t sessionid) = 0;
};
