// Blocking work started from the GUI thread: the thread keeps serving its
// events, and the work's result or error comes back as if it ran in place.
#include "qorServingWait.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

TEST(ServingWait, TheCallerServesItsEventsUntilTheWorkEnds) {
  // The work can only end after an event of the waiting thread has run: a
  // wait that blocked the thread would never return.
  std::promise<void> lServed;
  std::shared_future<void> lWasServed = lServed.get_future().share();
  QTimer::singleShot(0, [&lServed] { lServed.set_value(); });
  const int lResult = RunServingEvents([lWasServed] {
    lWasServed.wait();
    return 42;
  });
  EXPECT_EQ(lResult, 42);
}

TEST(ServingWait, ResultsAndErrorsComeBackAsIfTheWorkRanInPlace) {
  EXPECT_EQ(RunServingEvents([] { return std::string("Server"); }), "Server");
  EXPECT_THROW(RunServingEvents([]() -> int { throw std::runtime_error("Dispatcher antwortet nicht"); }),
               std::runtime_error);
  bool lRan = false;
  RunServingEvents([&lRan] { lRan = true; });
  EXPECT_TRUE(lRan);
}
