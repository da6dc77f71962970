#pragma once
// Event lines (one JSON object each) that other threads or processes report,
// kept in order; the tests wait for the first that holds given fields while
// the GUI thread goes on serving the window.
//
// Threads: Add from any thread; WaitFor and Events on the GUI thread.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class TqorJsonEvents {
 public:
  // A line that is not a JSON object is dropped.
  void Add(const std::string& ptLine);

  // The first event holding every field of pcWanted, once it came; null when
  // none came in plPatience. pcPoll, when given, is called while waiting (to
  // read more lines).
  nlohmann::json WaitFor(const nlohmann::json& pcWanted, std::chrono::milliseconds plPatience,
                         const std::function<void()>& pcPoll = {});
  // Every event so far holding every field of pcWanted.
  std::vector<nlohmann::json> Matching(const nlohmann::json& pcWanted) const;

 private:
  mutable std::mutex ccEventsLock;  // leaf
  std::vector<nlohmann::json> ccEvents;
};
