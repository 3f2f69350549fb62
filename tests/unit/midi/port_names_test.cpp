// How backend port names become the names in the port tables, including the
// ALSA rules, which cannot run on machines without a sequencer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi/port_names.h"

namespace pyrlen::midi::names {
namespace {

struct NameCase {
  const char* description;
  std::string input;
  std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.description; }

class JackNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(JackNameTest, Shown) {
  const NameCase& c = GetParam();
  EXPECT_EQ(JackPortName(c.input), c.expected) << c.description;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JackNameTest,
    ::testing::Values(
        NameCase{"a device's capture port", "pyrlen-sim:Pyrlen Virtual Controller (capture)",
                 "Pyrlen Virtual Controller"},
        NameCase{"the same device's playback port", "pyrlen-sim:Pyrlen Virtual Controller (playback)",
                 "Pyrlen Virtual Controller"},
        NameCase{"a port without a direction mark", "system:midi_capture_1", "midi_capture_1"},
        NameCase{"a mark that is not at the end stays", "x:In (capture) 2", "In (capture) 2"},
        NameCase{"a2jmidid's form loses its mark", "a2j:Keys [20] (playback): Keys MIDI 1",
                 "Keys [20]: Keys MIDI 1"},
        NameCase{"only the client prefix goes; later colons stay", "Midi-Bridge:Dev at usb-0:1.2 (capture)",
                 "Dev at usb-0:1.2"},
        NameCase{"long names are cut to 31 after the mark is gone",
                 "pyrlen-sim:Pyrlen Series Controller Number 12 (capture)", "Pyrlen Series Controller Number"}),
    [](const auto& param) { return "Case" + std::to_string(param.index); });

class AlsaNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(AlsaNameTest, Shown) {
  const NameCase& c = GetParam();
  EXPECT_EQ(AlsaPortName(c.input), c.expected) << c.description;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlsaNameTest,
    ::testing::Values(NameCase{"a USB device's port", "Pyrlen P61:Pyrlen P61 MIDI 1 24:0", "Pyrlen P61 MIDI 1 24:0"},
                      NameCase{"the virtual controller's duplex port",
                               "pyrlen-sim:Pyrlen Virtual Controller 128:0", "Pyrlen Virtual Controller 128:0"},
                      NameCase{"the kernel's through port", "Midi Through:Midi Through Port-0 14:0",
                               "Midi Through Port-0 14:0"},
                      NameCase{"a colon inside the port name stays", "Client:Port A:B 130:2", "Port A:B 130:2"},
                      NameCase{"no address at the end", "Client:Port", "Port"},
                      NameCase{"an empty port name shows the client", "Client: 20:0", "Client 20:0"},
                      NameCase{"a long port name is cut, its address stays whole",
                               "c:abcdefghijklmnopqrstuvwxyz0123456789 20:0", "abcdefghijklmnopqrstuvwxyz 20:0"},
                      NameCase{"the cut never splits a character",
                               "c:" + std::string(24, 'a') + "\xC3\xA9" + "b 128:0", std::string(24, 'a') + " 128:0"}),
    [](const auto& param) { return "Case" + std::to_string(param.index); });

TEST(AlsaNames, ADuplexPortShowsUnderOneNameInBothLists) {
  // RtMidi lists a port that both sends and receives in both directions, the
  // same way; ports that only send or only receive appear in one list.
  const std::vector<std::string> inputs{"Midi Through:Midi Through Port-0 14:0",
                                        "pyrlen-sim:Pyrlen Virtual Controller 128:0", "Keyboard:Keyboard MIDI 1 20:0"};
  const std::vector<std::string> outputs{"Midi Through:Midi Through Port-0 14:0", "Synth:Synth In 24:0",
                                         "pyrlen-sim:Pyrlen Virtual Controller 128:0"};
  std::vector<std::string> paired;
  for (const auto& in : inputs)
    for (const auto& out : outputs)
      if (AlsaPortName(in) == AlsaPortName(out)) paired.push_back(AlsaPortName(in));
  EXPECT_THAT(paired, ::testing::ElementsAre("Midi Through Port-0 14:0", "Pyrlen Virtual Controller 128:0"));
}

TEST(AlsaNames, TwoIdenticalDevicesKeepApartAndEachPairsWithItself) {
  // Two controllers of one model: sequencer clients 24 and 28, each with a
  // duplex port "Pyrlen P1 MIDI 1".
  const std::vector<std::string> ports{"Pyrlen P1:Pyrlen P1 MIDI 1 24:0", "Pyrlen P1:Pyrlen P1 MIDI 1 28:0"};
  std::vector<std::string> paired;
  for (const auto& in : ports)
    for (const auto& out : ports)
      if (AlsaPortName(in) == AlsaPortName(out)) paired.push_back(AlsaPortName(in));
  EXPECT_THAT(paired, ::testing::ElementsAre("Pyrlen P1 MIDI 1 24:0", "Pyrlen P1 MIDI 1 28:0"));
}

TEST(PortNames, CutNeverSplitsAUtf8Character) {
  // 30 ASCII bytes, then a two-byte character that would straddle the limit.
  const std::string name = std::string(30, 'a') + "\xC3\xA9" + "b";
  EXPECT_EQ(CutToPortName(name), std::string(30, 'a'));
  EXPECT_EQ(CutToPortName(std::string(31, 'x')), std::string(31, 'x'));
  EXPECT_EQ(CutToPortName("short"), "short");
}

TEST(PortNames, OwnPortsAreRecognisedByTheClientPrefix) {
  EXPECT_TRUE(IsOwnPort("pyrlen-123-out:out", "pyrlen-123-"));
  EXPECT_TRUE(IsOwnPort("pyrlen-123-in-01:in", "pyrlen-123-"));
  EXPECT_FALSE(IsOwnPort("pyrlen-1234-out:out", "pyrlen-123-"));
  EXPECT_FALSE(IsOwnPort("pyrlen-sim:Pyrlen Virtual Controller (capture)", "pyrlen-123-"));
}

}  // namespace
}  // namespace pyrlen::midi::names
