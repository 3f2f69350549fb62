// The --api option of pyrlen-flash and pyrlen-sim: one MIDI service name,
// taken from PYRLEN_MIDI_API when the option is not given, and refused with
// the one text of api_name.h when it names no service. Header only, like
// api_name.h: the simulator uses it without linking the updater's own code.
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
