/*
 * Picks ALSA or JACK by trying them in order and gathers the reason each one failed. OpenService
 * probes the sequencer's device file before it lets RtMidi open it, turns to JACK unless ALSA
 * alone was asked for, and gives the collected reasons to NoServiceLine when no backend opens.
 */
#include "midi/service_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "midi/jack/jack_backend.h"
#include "midi/rtmidi/rtmidi_backend.h"

namespace pyrlen::midi {

namespace {

// An empty reason when /dev/snd/seq can be opened, else what is wrong with it.
std::string AlsaProblem() {
  const int fd = ::open("/dev/snd/seq", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == ENOENT) return "no ALSA sequencer (/dev/snd/seq missing)";
  return std::string("no usable ALSA sequencer (/dev/snd/seq: ") + std::strerror(errno) + ")";
}

}  // namespace

std::string NoServiceLine(Api api, std::string_view chosen_by, std::string_view alsa_problem,
                          std::string_view jack_problem) {
  std::string line = "no MIDI service: ";
  switch (api) {
    case Api::Alsa:
      line += std::string(alsa_problem) + "; the ALSA sequencer was chosen";
      break;
    case Api::Jack:
      line += std::string(jack_problem) + "; JACK was chosen";
      break;
    case Api::Auto:
      // Auto returns here without chosen_by, as no single system was picked.
      return line + std::string(alsa_problem) + " and " + std::string(jack_problem);
  }
  if (!chosen_by.empty()) line += " by " + std::string(chosen_by);
  return line;
}

ServiceChoice OpenService(Api api, std::string_view chosen_by) {
  std::string alsa_problem;
  std::string jack_problem;
  if (api == Api::Alsa || api == Api::Auto) {
    alsa_problem = AlsaProblem();
    if (alsa_problem.empty()) {
      // A device file that opens is not enough: if RtMidi still fails, its reason goes into the
      // same alsa_problem, which the error lines below use.
      if (auto backend = rtmidi::OpenAlsaBackend(alsa_problem)) return {backend, {}};
    }
    if (api == Api::Alsa) return {nullptr, NoServiceLine(api, chosen_by, alsa_problem, {})};
  }
  if (auto backend = jack::OpenJackBackend(jack_problem)) return {backend, {}};
  return {nullptr, NoServiceLine(api, chosen_by, alsa_problem, jack_problem)};
}

}  // namespace pyrlen::midi
