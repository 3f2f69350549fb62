// What the platform layer did for an update, as lines for pyrlen-flash's -v
// trace: how Windows answered what the process asked of it (the timer
// throttling of fine_timer_windows.cpp). Nothing is traced while no handler is
// installed; the update's own thread installs it and traces.
#pragma once

#include <functional>
#include <string_view>

namespace pyrlen::platform {

using StepTraceHandler = std::function<void(std::string_view line)>;
// Replaces the handler; an empty one traces nothing.
void SetStepTraceHandler(StepTraceHandler handler);
void TraceStep(std::string_view line);

}  // namespace pyrlen::platform
