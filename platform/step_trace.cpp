#include "platform/step_trace.h"

#include <utility>

namespace pyrlen::platform {

namespace {
StepTraceHandler& Handler() {
  static StepTraceHandler handler;
  return handler;
}
}  // namespace

void SetStepTraceHandler(StepTraceHandler handler) { Handler() = std::move(handler); }

void TraceStep(std::string_view line) {
  if (const StepTraceHandler& handler = Handler()) handler(line);
}

}  // namespace pyrlen::platform
