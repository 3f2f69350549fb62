// Which MIDI service is chosen and the line that says why none is available.
// Runs against this machine's real state, made predictable by pointing JACK
// at a server name that nobody runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "midi/midi_service.h"
#include "midi/service_choice.h"
#include "midi/testing/service_control.h"

namespace pyrlen::midi {
namespace {

// The one reading of PYRLEN_MIDI_API and --api, shared with pyrlen-sim.
TEST(ServiceChoice, ApiNames) {
  struct Case {
    const char* text;
    std::optional<Api> api;
  };
  const Case cases[] = {
      {"alsa", Api::Alsa}, {"ALSA", Api::Alsa}, {"jack", Api::Jack}, {"JACK", Api::Jack}, {"Jack", Api::Jack},
      {"auto", Api::Auto}, {"AUTO", Api::Auto}, {"coremidi", std::nullopt}, {"", std::nullopt},
      {"jack ", std::nullopt}, {"alsa,jack", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseApiName(c.text), c.api) << "'" << c.text << "'";
  EXPECT_EQ(ApiNameError("coremidi"),
            "'coremidi' names no MIDI service; the values are auto, alsa and jack (in any case)");
}

TEST(ServiceChoice, NoServiceLines) {
  EXPECT_EQ(NoServiceLine(Api::Auto, {}, "no ALSA sequencer (/dev/snd/seq missing)", "no JACK server running"),
            "no MIDI service: no ALSA sequencer (/dev/snd/seq missing) and no JACK server running");
  EXPECT_EQ(NoServiceLine(Api::Jack, "PYRLEN_MIDI_API=jack", {}, "no JACK server 'x' running"),
            "no MIDI service: no JACK server 'x' running; JACK was chosen by PYRLEN_MIDI_API=jack");
  EXPECT_EQ(NoServiceLine(Api::Alsa, "the program", "no ALSA sequencer (/dev/snd/seq missing)", {}),
            "no MIDI service: no ALSA sequencer (/dev/snd/seq missing); the ALSA sequencer was chosen by the program");
}

class ServiceChoiceOnThisMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
    server_ = "pyrlen-nobody-" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
    ::unsetenv("PYRLEN_MIDI_API");
    SelectApi(Api::Auto);
    RestartService();
  }
  void TearDown() override {
    ::unsetenv("PYRLEN_MIDI_API");
    SelectApi(Api::Auto);
    RestartService();
  }
  std::string server_;
};

TEST_F(ServiceChoiceOnThisMachine, VariableIsReadWithTheSharedParser) {
  struct Case {
    const char* value;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"Auto", "no MIDI service: no ALSA sequencer (/dev/snd/seq missing) and no JACK server '" + server_ + "' running"},
      {"JACK", "no MIDI service: no JACK server '" + server_ + "' running; JACK was chosen by PYRLEN_MIDI_API=JACK"},
  };
  for (const auto& c : cases) {
    ::setenv("PYRLEN_MIDI_API", c.value, 1);
    RestartService();
    EXPECT_EQ(DescribeService(), c.line) << c.value;
  }
}

TEST_F(ServiceChoiceOnThisMachine, WithoutAnyServiceTheLineSaysWhy) {
  EXPECT_FALSE(ServiceAvailable());
  EXPECT_EQ(DescribeService(), "no MIDI service: no ALSA sequencer (/dev/snd/seq missing) and no JACK server '" +
                                   server_ + "' running");
  EXPECT_EQ(midiInGetNumDevs(), 0u);
  EXPECT_EQ(midiOutGetNumDevs(), 0u);
  HMIDIIN in = nullptr;
  EXPECT_NE(midiInOpen(&in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
}

TEST_F(ServiceChoiceOnThisMachine, TheEnvironmentChooses) {
  ::setenv("PYRLEN_MIDI_API", "jack", 1);
  RestartService();
  EXPECT_EQ(DescribeService(),
            "no MIDI service: no JACK server '" + server_ + "' running; JACK was chosen by PYRLEN_MIDI_API=jack");
  ::setenv("PYRLEN_MIDI_API", "winmm", 1);
  RestartService();
  EXPECT_EQ(DescribeService(), "no MIDI service: PYRLEN_MIDI_API='winmm' names no MIDI service; the values are auto, "
                               "alsa and jack (in any case)");
}

TEST_F(ServiceChoiceOnThisMachine, TheProgramsChoiceWinsOverTheEnvironment) {
  ::setenv("PYRLEN_MIDI_API", "jack", 1);
  SelectApi(Api::Alsa);
  EXPECT_EQ(DescribeService(),
            "no MIDI service: no ALSA sequencer (/dev/snd/seq missing); the ALSA sequencer was chosen by the program");
}

}  // namespace
}  // namespace pyrlen::midi
