// Linux sleeps to the microsecond without asking; only a test clock that
// plays Windows' timer hears of the request.
#include "platform/fine_timer.h"

#include "platform/clock.h"

CFineTimer::CFineTimer() { pyrlen::platform::TellClockOfFineTimer(true); }

CFineTimer::~CFineTimer() { pyrlen::platform::TellClockOfFineTimer(false); }
