/*
 * Keeps event lines as JSON objects under a lock and finds those holding given fields; WaitFor
 * pumps the GUI thread until Matching returns one, so lines added meanwhile are seen.
 */
#include "qorJsonEvents.h"

#include "qorTestPump.h"

#include <algorithm>

using nlohmann::json;

namespace {

// An empty pcWanted matches every event; extra fields in the event are ignored.
bool Holds(const json& pcEvent, const json& pcWanted) {
  return std::all_of(pcWanted.items().begin(), pcWanted.items().end(), [&](const auto& f) {
    return pcEvent.contains(f.key()) && pcEvent[f.key()] == f.value();
  });
}

}  // namespace

void TqorJsonEvents::Add(const std::string& ptLine) {
  // With exceptions off, bad text parses to a discarded value, which is no object and is dropped.
  json lEvent = json::parse(ptLine, nullptr, false);
  if (!lEvent.is_object()) return;
  const std::lock_guard lGuard(ccEventsLock);
  ccEvents.push_back(std::move(lEvent));
}

std::vector<json> TqorJsonEvents::Matching(const json& pcWanted) const {
  const std::lock_guard lGuard(ccEventsLock);
  std::vector<json> lFound;
  std::copy_if(ccEvents.begin(), ccEvents.end(), std::back_inserter(lFound),
               [&](const json& e) { return Holds(e, pcWanted); });
  return lFound;
}

json TqorJsonEvents::WaitFor(const json& pcWanted, std::chrono::milliseconds plPatience,
                             const std::function<void()>& pcPoll) {
  json lFound;
  // pcPoll runs before each check, so lines it reads match in that round; on timeout lFound stays
  // null.
  PumpUntil([&] {
    if (pcPoll) pcPoll();
    const std::vector<json> lMatching = Matching(pcWanted);
    if (lMatching.empty()) return false;
    lFound = lMatching.front();
    return true;
  }, plPatience);
  return lFound;
}
