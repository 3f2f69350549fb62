// The --api option of pyrlen-flash and pyrlen-sim: one MIDI service name,
// taken from PYRLEN_MIDI_API when the option is not given, and refused with
// the one text of midi/api_name.h when it names no service. It lives with the
// command line, so the port layer never needs the option library; header
// only, like api_name.h, so the simulator uses it without linking
// pyrlen-flash's code.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "midi/api_name.h"

namespace pyrlen::midi {

inline CLI::Option* AddApiOption(CLI::App& app, std::string& api, const std::string& description) {
  return app.add_option("--api", api, description)
      ->type_name("API")
      ->envname("PYRLEN_MIDI_API")
      ->check(CLI::Validator(
          [](std::string& value) { return ParseApiName(value) ? std::string() : ApiNameError(value); }, "", "API"));
}

}  // namespace pyrlen::midi
