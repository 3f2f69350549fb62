// In the page there is one MIDI system, the browser's: the service is Web
// MIDI whenever the page was granted access, whatever a program might ask for.
#include "midi/service_choice.h"

#include "midi/web/web_midi_backend.h"

namespace pyrlen::midi {

ServiceChoice OpenService(Api /*api*/, std::string_view /*chosen_by*/) {
  const std::string problem = web::PageMidiProblem();
  if (!problem.empty()) return {nullptr, "no MIDI service: " + problem};
  return {std::make_shared<web::WebMidiBackend>(), {}};
}

}  // namespace pyrlen::midi
