// The operations behind the management API's resource routes: list, view,
// add, change and remove ESMEs, target sets and the targets of a set. Each
// change edits the live tables and the document together under configLock,
// moves the configuration generation forward and saves the file.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "config/configuration.h"

struct RestResult {
  bool ok = true;              // 200 when true, 400 otherwise
  std::string message = "OK";  // becomes the HTTP reason phrase
  nlohmann::json body;         // reading routes only
  // 500: the change could not be saved and was undone; message says why.
  bool saveFailed = false;
};

// A member of a request body with the wrong JSON type throws the JSON
// library's type_error out of these calls, after configLock is released; the
// server turns it into its default reply. Views never show secrets in clear.
// A change that is refused, throws, or cannot be saved leaves the document
// and the tables as they were: memory and file agree after every request.
class RestHandlers {
 public:
  explicit RestHandlers(ZorbelConfiguration& config);

  RestResult esmeList();
  RestResult esmeView(const std::string& systemId);
  RestResult esmeAdd(const nlohmann::json& body);
  RestResult esmeModify(const std::string& systemId, const nlohmann::json& body);
  RestResult esmeRemove(const std::string& systemId);

  RestResult targetSetList();
  RestResult targetSetView(const std::string& id);
  RestResult targetSetAdd(const nlohmann::json& body);
  RestResult targetSetModify(const std::string& id, const nlohmann::json& body);
  RestResult targetSetRemove(const std::string& id);

  RestResult targetList(const std::string& setId);
  RestResult targetView(const std::string& setId, const std::string& name);
  RestResult targetAdd(const std::string& setId, const nlohmann::json& body);
  RestResult targetModify(const std::string& setId, const std::string& name,
                          const nlohmann::json& body);
  RestResult targetRemove(const std::string& setId, const std::string& name);

 private:
  // The state before a change, put back when the guard goes unless the
  // change was kept (saved). Lives inside the handler's configLock.
  class Change {
   public:
    explicit Change(ZorbelConfiguration& config);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    void keep() { kept_ = true; }

   private:
    ZorbelConfiguration& config_;
    ZorbelConfiguration::State before_;
    bool kept_ = false;
  };

  // Caller holds configLock. Saves; then moves the generation and reports
  // success, or, when the save failed, leaves the change to be undone and
  // reports the reason (500).
  void commit(Change& change, RestResult& result, std::string message);
  void reindexNumbers(const std::string& systemId, const std::vector<std::string>& numbers);
  std::string webhookProblem(const nlohmann::json& body, const ESMEEntry& entry);

  const char* const componentName_ = "ZorbelConfiguration";
  ZorbelConfiguration& config_;
};
